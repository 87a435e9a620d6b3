#include "launcher/backend.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "core/messages.h"
#include "http/client.h"
#include "http/server.h"
#include "launcher/folders.h"
#include "launcher/log.h"
#include "launcher/tokens.h"

namespace qel {
namespace {

// The started backend. Never destroyed: the exit watcher's thread may still
// look at it while the process ends.
struct Server {
    std::mutex mu;
    std::optional<platform::Process> proc;   // guarded by mu
    // It ended by itself and that was logged; on POSIX it has been reaped
    // too, so its id must not be signalled any more. Guarded by mu.
    bool ended = false;
};
Server& server = *new Server;
std::mutex& serverMu = server.mu;

constexpr int kLowestPort = 1024;
// The launcher's own default public and network-access ports.
constexpr int kOwnPorts[] = {47900, 47901};

std::string exitText(const platform::ExitStatus& status) {
    if (status.signal != 0) return "signal " + std::to_string(status.signal);
    const auto code = static_cast<unsigned>(status.code);
    if (code <= 255) return "exit status " + std::to_string(code);
    // A Windows status code (0xC0000005 and the like) reads best in hex.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return std::string("exit status ") + hex;
}

bool canListen(int port) { return http::probeLoopbackPort(port) != 0; }

}  // namespace

int internalPort() {
    // Outside the ephemeral range, since outgoing connections take their
    // ports from it: one of them could take the backend's port between
    // this choice and the backend's own bind, which a port bound here and
    // released cannot prevent.
    const auto [low, high] = platform::ephemeralPortRange();
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::uint16_t random = 0;
        platform::secureRandom(&random, sizeof random);
        const int port = random;
        if (port < kLowestPort || (port >= low && port <= high) || std::ranges::count(kOwnPorts, port) != 0) continue;
        if (canListen(port)) return port;
    }
    // The system's choice then, inside its range.
    const int port = http::probeLoopbackPort(0);
    return port != 0 ? port : 47901;
}

bool portTaken(int port) { return !canListen(port); }

std::string pythonPath(const std::string& resources) {
    if constexpr (platform::kSystem == platform::System::windows)
        return platform::joinPath({resources, "python", "pythonw.exe"});
    else
        return platform::joinPath({resources, "python", "bin", "python3"});
}

platform::LaunchSpec hideConsole(platform::LaunchSpec launch) {
    launch.hidden = true;
    return launch;
}

platform::LaunchSpec backendLaunchSpec(const std::string& resources, int port, int publicPort) {
    const std::string appDir = platform::joinPath({resources, "app"});
    return hideConsole({
        .program = pythonPath(resources),
        .args = {"-B", "-E", "-s", platform::joinPath({appDir, "run.py"}), "--host", "127.0.0.1", "--port",
                 std::to_string(port)},
        .workDir = appDir,
        .env =
            {
                // The backend runs in app/, so a relative user folder would
                // put the database somewhere else entirely.
                {"QEL_DB", platform::absolutePath(userFile("facturare.db"))},
                {"QEL_PARENT_PID", std::to_string(platform::processId())},
                {"QEL_LAUNCH_TOKEN", launchToken()},
                {"QEL_COOKIE_PORT", std::to_string(publicPort)},
                {"QEL_BASE_URL", "http://localhost:" + std::to_string(publicPort)},
                {"PYTHONDONTWRITEBYTECODE", "1"},
                {"PYTHONUTF8", "1"},
                {"PYTHONIOENCODING", "utf-8"},
            },
        .outputFile = userFile("server.log"),
    });
}

Result<void> startServer(int port, int publicPort) {
    // Absolute, because the child resolves its paths from app/, not from
    // where the launcher was started.
    const std::string resources = platform::absolutePath(resourcesDir());
    const platform::LaunchSpec launch = backendLaunchSpec(resources, port, publicPort);
    // Nothing is started and server.log keeps the last run's output.
    if (!platform::exists(launch.program) || !platform::exists(launch.args[3])) return Failure{tr("no_python")};
    Result<platform::Process> started = platform::spawn(launch);
    if (!started) return Failure{started.error()};
    {
        std::lock_guard lock(serverMu);
        server.proc = std::move(*started);
        server.ended = false;
    }
    logLine("server pornit pe portul " + std::to_string(port) + " (" + platform::osArch() + ")");
    return {};
}

namespace {

// Whether the started backend has ended, looked at without waiting; its end
// is logged the first time it is seen.
bool endedDuringStart() {
    std::lock_guard lock(serverMu);
    if (!server.proc || server.ended) return server.ended;
    const std::optional<platform::ExitStatus> status = platform::exitedYet(*server.proc);
    if (!status) return false;
    server.ended = true;
    logLine("server exited during start: " + exitText(*status));
    return true;
}

}  // namespace

Readiness appReady(const std::string& baseURL, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    http::ProbeRequest req;
    req.url = baseURL + "/api/state";
    req.headers = {{"X-QEL-Launch", launchToken()}};
    req.readLimit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto reply = http::probeGet(req)) {
            const std::string_view serverHeader = reply->headers.get("Server");
            if (serverHeader.size() >= 10 && serverHeader.substr(0, 10) == "QELInvoice") return Readiness::ready;
        }
        // A backend that is gone will never answer: no reason to wait on.
        if (endedDuringStart()) return Readiness::exited;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return Readiness::timedOut;
}

void watchServer() {
    std::lock_guard lock(serverMu);
    if (!server.proc || server.ended) return;
    const long long pid = server.proc->pid();
    // A thread that waits on the process, so nothing polls while serving.
    const Result<void> watching = platform::watchExit(*server.proc, [pid](platform::ExitStatus status) {
        std::lock_guard held(serverMu);
        // Gone from the record: stopServer ended it, which it logs itself.
        if (!server.proc || server.proc->pid() != pid || server.ended) return;
        server.ended = true;
        logLine("server exited: " + exitText(status));
    });
    if (!watching) logLine("server not watched: " + watching.error());
}

void stopServer() {
    std::lock_guard lock(serverMu);
    if (!server.proc) return;
    // Whether it was still running changes nothing: the record goes. One
    // that ended by itself is not signalled: on POSIX its id may already
    // belong to another process.
    if (!server.ended) (void)platform::terminate(*server.proc);
    server.proc.reset();
    server.ended = false;
    logLine("server oprit");
}

bool isOurServer(const std::string& baseURL) {
    http::ProbeRequest req;
    req.url = baseURL + "/__ping";
    auto reply = http::probeGet(req);
    return reply && reply->firstRead == "qel-invoice";
}

}  // namespace qel
