#include "launcher/window.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/folders.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/paths.h"

namespace qel {
namespace {

// A browser that ends sooner than this after being started most likely
// handed the window to a browser already running on the profile.
constexpr auto handOverWindow = std::chrono::seconds(5);
constexpr auto lockPollInterval = std::chrono::seconds(5);

std::vector<std::string> browserArguments(const std::string& url, const std::string& profile) {
    return {
        "--app=" + url,
        "--user-data-dir=" + profile,
        "--no-first-run",
        "--no-default-browser-check",
        "--window-size=1440,920",
        "--disable-features=Translate,CalculateNativeWinOcclusion",
        "--lang=" + sysLang(),
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
    };
}

}  // namespace

std::string profileDir() {
    const std::string dir = joinPath({userDir(), "fereastra"});
    platform::makeDirs(dir);
    return dir;
}

std::optional<platform::Process> openUI(const std::string& url) {
    for (const std::string& candidate : platform::browserCandidates()) {
        if (!platform::exists(candidate)) continue;
        // A visible, ordinary start: the browser keeps the launcher's
        // environment and folder, and its streams go to the null device.
        platform::LaunchSpec launch;
        launch.program = candidate;
        launch.args = browserArguments(url, profileDir());
        platform::SpawnResult started = platform::spawn(launch);
        if (!started.process) continue;
        logLine("window opened with " + candidate);
        return started.process;
    }
    logLine("Edge/Chrome not found: opening the default browser");
    platform::openDefaultBrowser(url);
    return std::nullopt;
}

void runUI(const std::string& url) {
    std::optional<platform::Process> window = openUI(url);
    if (!window) platform::blockForever();
    const auto started = std::chrono::steady_clock::now();
    platform::waitForExit(*window);
    if (std::chrono::steady_clock::now() - started < handOverWindow) {
        // The window may live on in another browser process on the same
        // profile; it is closed once that process lets go of the profile.
        while (profileInUse()) std::this_thread::sleep_for(lockPollInterval);
    }
    logLine("window closed");
}

bool profileInUse() { return platform::profileLocked(profileDir()); }

void showExisting(const std::string& url) { (void)openUI(url); }

}  // namespace qel
