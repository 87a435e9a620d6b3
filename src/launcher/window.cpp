#include "launcher/window.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "launcher/folders.h"
#include "launcher/log.h"

namespace qel {
namespace {

// A browser that ends sooner than this after being started most likely
// handed the window to a browser already running on the profile.
constexpr auto kHandOverWindow = std::chrono::seconds(5);
constexpr auto kLockPollInterval = std::chrono::seconds(5);

// Windows: the browsers in their standard installation folders, each below
// every base folder in turn (a per-user installation lives below
// LOCALAPPDATA).
constexpr std::string_view kBrowserBases[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
constexpr std::string_view kBrowserInstallPaths[] = {
    "Microsoft\\Edge\\Application\\msedge.exe",
    "Google\\Chrome\\Application\\chrome.exe",
    "BraveSoftware\\Brave-Browser\\Application\\brave.exe",
};
// POSIX: the browsers by the names their packages put on PATH.
constexpr std::string_view kBrowserPrograms[] = {"microsoft-edge", "google-chrome", "brave-browser", "chromium"};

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

std::vector<std::string> browserCandidates() {
    std::vector<std::string> out;
    if constexpr (platform::kSystem == platform::System::windows) {
        for (std::string_view base : kBrowserBases) {
            const std::string dir = platform::envOr(std::string(base));
            if (dir.empty()) continue;
            for (std::string_view install : kBrowserInstallPaths) out.push_back(platform::joinPath({dir, install}));
        }
    } else {
        for (std::string_view name : kBrowserPrograms)
            if (Result<std::string> found = platform::findOnPath(std::string(name))) out.push_back(std::move(*found));
    }
    return out;
}

std::string profileDir() {
    const std::string dir = platform::joinPath({userDir(), "fereastra"});
    // A folder that cannot be made is the browser's to report.
    (void)platform::makeDirs(dir);
    return dir;
}

std::optional<platform::Process> openUI(const std::string& url) {
    for (const std::string& candidate : browserCandidates()) {
        if (!platform::exists(candidate)) continue;
        // A visible, ordinary start: the browser keeps the launcher's
        // environment and folder, and its streams go to the null device.
        Result<platform::Process> started =
            platform::spawn({.program = candidate, .args = browserArguments(url, profileDir())});
        if (!started) continue;
        logLine("window opened with " + candidate);
        return std::move(*started);
    }
    logLine("Edge/Chrome not found: opening the default browser");
    // Nothing else is left to try; the launcher serves on regardless.
    (void)platform::openDefaultBrowser(url);
    return std::nullopt;
}

void runUI(const std::string& url) {
    std::optional<platform::Process> window = openUI(url);
    if (!window) platform::blockForever();
    const auto started = std::chrono::steady_clock::now();
    // How the browser ended says nothing about the window: only when.
    (void)platform::waitForExit(*window);
    if (std::chrono::steady_clock::now() - started < kHandOverWindow) {
        // The window may live on in another browser process on the same
        // profile; it is closed once that process lets go of the profile.
        while (profileInUse()) std::this_thread::sleep_for(kLockPollInterval);
    }
    logLine("window closed");
}

bool profileInUse() { return platform::profileLocked(profileDir()); }

void showExisting(const std::string& url) { (void)openUI(url); }

}  // namespace qel
