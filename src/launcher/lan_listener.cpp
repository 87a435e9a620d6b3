#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/env_int.h"
#include "core/log.h"
#include "launcher/host_guard.h"
#include "launcher/lan_state.h"

namespace qel {
namespace {

constexpr std::int64_t defaultLanPort = 47901;

// Ready once the serving thread of the open listener has returned, that is,
// once its socket is really closed. Guarded by lanMu; never destroyed, like
// the rest of the network-access state.
std::future<void>& servingDone = *new std::future<void>;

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
    auto done = std::make_shared<std::promise<void>>();
    servingDone = done->get_future();
    std::thread([listener = bound.listener, handler = std::move(handler), done] {
        http::ServerOptions options;
        options.readHeaderTimeout = std::chrono::seconds(20);
        http::serve(listener, handler, options);
        done->set_value();
    }).detach();
    logLine("acces din rețea pornit pe portul " + std::to_string(lanPort));
}

void stopLAN() {
    std::lock_guard lock(lanMu);
    // The settings are read afresh, as startLAN does: a switch-on that came
    // in after the switch-off this call follows has opened the listener the
    // user now wants, and closing it would leave access on with no port.
    if (!lanListener || lanCfg.Enabled) return;
    lanListener->close();
    // The socket closes on the serving thread. Waiting for it means that once
    // the window hears access is off, the port refuses new connections.
    if (servingDone.valid()) servingDone.wait_for(std::chrono::seconds(5));
    lanListener.reset();
    lanPort = 0;
    logLine("network access stopped");
}

}  // namespace qel
