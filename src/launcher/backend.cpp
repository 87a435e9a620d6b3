#include "launcher/backend.h"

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

std::mutex serverMu;
std::optional<platform::Process> serverProc;   // guarded by serverMu

}  // namespace

int internalPort() {
    auto listener = http::listenTcp("127.0.0.1:0");
    if (!listener) return 47901;
    const int port = (*listener)->port();
    listener->reset();   // the port is free again for the backend
    return port;
}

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
        serverProc = std::move(*started);
    }
    logLine("server pornit pe portul " + std::to_string(port) + " (" + platform::osArch() + ")");
    return {};
}

bool appReady(const std::string& baseURL, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    http::ProbeRequest req;
    req.url = baseURL + "/api/state";
    req.headers = {{"X-QEL-Launch", launchToken()}};
    req.readLimit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto reply = http::probeGet(req)) {
            const std::string_view serverHeader = reply->headers.get("Server");
            if (serverHeader.size() >= 10 && serverHeader.substr(0, 10) == "QELInvoice") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return false;
}

void stopServer() {
    std::lock_guard lock(serverMu);
    if (!serverProc) return;
    // Whether it was still running changes nothing: the record goes.
    (void)platform::terminate(*serverProc);
    serverProc.reset();
    logLine("server oprit");
}

bool isOurServer(const std::string& baseURL) {
    http::ProbeRequest req;
    req.url = baseURL + "/__ping";
    auto reply = http::probeGet(req);
    return reply && reply->firstRead == "qel-invoice";
}

}  // namespace qel
