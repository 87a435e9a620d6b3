#include <mutex>
#include <thread>

#include "core/env_int.h"
#include "core/log.h"
#include "launcher/host_guard.h"
#include "launcher/lan_state.h"

namespace qel {
namespace {

constexpr std::int64_t defaultLanPort = 47901;

}  // namespace

void startLAN() {
    std::lock_guard lock(lanMu);
    if (lanListener || !lanCfg.Enabled) return;

    const std::int64_t port = envInt("QEL_LAN_PORT", defaultLanPort);
    // A taken or impossible port falls back to one the system picks; the
    // pairing links carry whichever port it is.
    auto bound = http::listenTcp("0.0.0.0:" + std::to_string(port));
    if (!bound.listener) bound = http::listenTcp("0.0.0.0:0");
    if (!bound.listener) {
        lanErr = bound.error;
        logLine("network access: " + bound.error);
        return;
    }

    lanListener = bound.listener;
    lanPort = bound.listener->port();
    lanErr.clear();
    // Each opening gets a server of its own that nobody shuts down: closing
    // the listener stops new connections, while those already accepted stay
    // served and meet the gate, which then turns them away.
    http::Handler handler = guardHost(lanGate(lanHandler));
    std::thread([listener = bound.listener, handler = std::move(handler)] {
        http::ServerOptions options;
        options.readHeaderTimeout = std::chrono::seconds(20);
        http::serve(listener, handler, options);
    }).detach();
    logLine("acces din rețea pornit pe portul " + std::to_string(lanPort));
}

void stopLAN() {
    std::lock_guard lock(lanMu);
    if (!lanListener) return;
    lanListener->close();
    lanListener.reset();
    lanPort = 0;
    logLine("network access stopped");
}

}  // namespace qel
