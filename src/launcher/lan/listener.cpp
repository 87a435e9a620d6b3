#include <memory>
#include <mutex>

#include "core/env_int.h"
#include "launcher/host_guard.h"
#include "launcher/lan/lan.h"
#include "launcher/lan/state.h"
#include "launcher/log.h"
#include "launcher/loopback.h"
#include "platform/platform.h"

namespace qel {
namespace {

constexpr std::int64_t kDefaultLanPort = 47901;

// The upgraded connections of every network server opened in this run;
// never destroyed, like the rest of the network-access state. Revoking
// ends the devices' tunnels; this computer's own need no pairing.
const std::shared_ptr<http::TunnelSet>& lanTunnels = *new std::shared_ptr<http::TunnelSet>(
    std::make_shared<http::TunnelSet>([](std::string_view peer) { return !isLoopbackPeer(peer); }));

}  // namespace

void startLAN() {
    std::lock_guard lock(lanMu);
    if (lanListener || !lanCfg.Enabled) return;

    const std::int64_t port = parseEnvInt(platform::envOr("QEL_LAN_PORT"), kDefaultLanPort);
    // A taken or impossible port falls back to one the system picks; the
    // pairing links carry whichever port it is.
    auto bound = http::listenTcp("0.0.0.0:" + std::to_string(port));
    if (!bound) bound = http::listenTcp("0.0.0.0:0");
    if (!bound) {
        lanErr = bound.error();
        logLine("network access: " + bound.error());
        return;
    }

    lanListener = *bound;
    lanPort = lanListener->port();
    lanErr.clear();
    // Each opening gets a server of its own that nobody shuts down: closing
    // the listener stops new connections, while those already accepted stay
    // served and meet the gate, which then turns them away.
    http::ServerOptions options;
    options.readHeaderTimeout = std::chrono::seconds(20);
    options.tunnels = lanTunnels;
    options.errorLog = logLine;
    http::serve(lanListener, guardHost(lanGate(lanHandler)), options);
    logLine("acces din rețea pornit pe portul " + std::to_string(lanPort));
}

void stopLAN() {
    std::lock_guard lock(lanMu);
    // The settings are read afresh, as startLAN does: a switch-on that came
    // in after the switch-off this call follows has opened the listener the
    // user now wants, and closing it would leave access on with no port.
    if (!lanListener || lanCfg.Enabled) return;
    // Returns once the socket is closed, so once the window hears access is
    // off, the port refuses new connections.
    lanListener->close();
    lanListener.reset();
    lanPort = 0;
    logLine("network access stopped");
}

void endNetworkTunnels() {
    lanTunnels->revoke();
}

}  // namespace qel
