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

    if (const std::string existing = loopbackURL(configuredPort); isOurServer(existing)) {
        showExisting(existing + "/");
        return 0;
    }

    auto bound = http::listenTcp("127.0.0.1:" + std::to_string(configuredPort));
    if (!bound) bound = http::listenTcp("127.0.0.1:0");
    if (!bound) {
        showError(formatOne(tr("no_start"), userFile("jurnal.txt")));
        return 0;
    }
    const int publicPort = (*bound)->port();

    const int backendPort = internalPort();
    const std::string backendURL = loopbackURL(backendPort);

    if (const Result<void> started = startServer(backendPort, publicPort); !started) {
        logLine("eroare pornire: " + started.error());
        showError(started.error());
        return 0;
    }
    if (!appReady(backendURL, std::chrono::seconds(40))) {
        stopServer();
        showError(formatOne(tr("no_start"), userFile("server.log")));
        return 0;
    }

    http::ServerOptions frontOptions;
    frontOptions.readHeaderTimeout = std::chrono::seconds(20);
    http::serve(*bound, guardHost(gate(backendURL)), frontOptions);

    const std::string publicURL = loopbackURL(publicPort);
    logLine("app started on " + publicURL);

    StopBackendAtExit stopAtExit;

    if (!platform::envOr("QEL_NOUI").empty()) {
        std::string line = "QEL Invoice is running at " + publicURL + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        platform::blockForever();
    }

    runUI(publicURL + "/");
    return 0;
}

}  // namespace qel
