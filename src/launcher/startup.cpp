/*
 * Runs the launcher from start to exit: it hands over to an instance that already answers, or
 * binds the public loopback port, starts the backend on an internal port, waits until it is ready
 * and serves the gateway in front of it. The public port is bound first because startServer is
 * told its number. Control then stays in runUI, or blocks for good when QEL_NOUI is set.
 */
#include "launcher/startup.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/env_int.h"
#include "core/messages.h"
#include "http/server.h"
#include "launcher/backend.h"
#include "launcher/folders.h"
#include "launcher/gateway.h"
#include "launcher/host_guard.h"
#include "launcher/log.h"
#include "launcher/message_box.h"
#include "launcher/uninstall.h"
#include "launcher/window.h"
#include "platform/platform.h"

namespace qel {
namespace {

constexpr std::int64_t kDefaultPublicPort = 47900;
// Starts of the backend on another port after its own was taken.
constexpr int kMaxRestarts = 2;

std::string loopbackURL(long long port) { return "http://127.0.0.1:" + std::to_string(port); }

// Stops the backend however the window code leaves.
struct StopBackendAtExit {
    ~StopBackendAtExit() { stopServer(); }
};

}  // namespace

void showError(const std::string& text) { msgBox(text, platform::BoxKind::error); }

int launcherMain(int argc, char** argv) {
    // Only the exact word in first place: anything else is a normal start.
    if (argc >= 2 && std::string_view(argv[1]) == "--uninstall") {
        uninstall();
        return 0;
    }
    platform::raiseOpenFileLimit();

    const std::int64_t configuredPort = parseEnvInt(platform::envOr("QEL_PORT"), kDefaultPublicPort);

    // Checked before binding: otherwise a second start would find the port taken, fall back to
    // another and run a second backend.
    if (const std::string existing = loopbackURL(configuredPort); isOurServer(existing)) {
        showExisting(existing + "/");
        return 0;
    }

    auto bound = http::listenTcp("127.0.0.1:" + std::to_string(configuredPort));
    // Port 0 lets the system pick a free port, so the code below uses publicPort, not
    // configuredPort.
    if (!bound) bound = http::listenTcp("127.0.0.1:0");
    if (!bound) {
        showError(formatOne(tr("no_start"), userFile("jurnal.txt")));
        return 0;
    }
    const int publicPort = (*bound)->port();

    int backendPort = internalPort();
    Readiness readiness = Readiness::timedOut;
    // With kMaxRestarts at 2 the backend starts at most three times: passes 0 and 1 may choose a
    // new port, pass 2 always leaves the loop.
    for (int restarts = 0;; ++restarts) {
        if (const Result<void> started = startServer(backendPort, publicPort); !started) {
            logLine("eroare pornire: " + started.error());
            showError(started.error());
            return 0;
        }
        readiness = appReady(loopbackURL(backendPort), std::chrono::seconds(40));
        // Another program took the port between its choice and the
        // backend's own bind, and the backend gave up on it.
        if (readiness != Readiness::exited || restarts == kMaxRestarts || !portTaken(backendPort)) break;
        logLine("server port " + std::to_string(backendPort) + " taken, choosing another");
        backendPort = internalPort();
    }
    // Also reached on a timeout, when the backend may still be running, so it is stopped before
    // the error shows.
    if (readiness != Readiness::ready) {
        stopServer();
        showError(formatOne(tr("no_start"), userFile("server.log")));
        return 0;
    }
    watchServer();
    const std::string backendURL = loopbackURL(backendPort);

    http::ServerOptions frontOptions;
    frontOptions.readHeaderTimeout = std::chrono::seconds(20);
    frontOptions.errorLog = logLine;
    http::serve(*bound, guardHost(gate(backendURL)), frontOptions);

    const std::string publicURL = loopbackURL(publicPort);
    logLine("app started on " + publicURL);

    // Covers the return after runUI; the failure path above calls stopServer itself.
    StopBackendAtExit stopAtExit;

    if (!platform::envOr("QEL_NOUI").empty()) {
        std::string line = "QEL Invoice is running at " + publicURL + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed here because the blocking call below leaves no normal exit to do it.
        std::fflush(stdout);
        platform::blockForever();
    }

    runUI(publicURL + "/");
    return 0;
}

}  // namespace qel
