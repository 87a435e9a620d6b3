// The network-access state shared by the settings, the control endpoint, the
// listener and the pairing gate. Every variable here is guarded by lanMu,
// which is not recursive: whoever calls startLAN, stopLAN or lanStatus must
// not hold it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/handler.h"
#include "http/server.h"
#include "launcher/lan/config.h"

namespace qel {

// Never destroyed: connection threads may still read them while the process
// runs its exit handlers.
extern std::mutex& lanMu;
extern lanConfig& lanCfg;
// Present exactly when lanPort is not 0.
extern std::shared_ptr<http::Listener>& lanListener;
extern int lanPort;
// Why the listener last failed to open; cleared only when one opens.
extern std::string& lanErr;
// The front handler, kept for the gate of every listener opened later.
extern http::Handler& lanHandler;

// The switch and token as the pairing gate reads them on every request: a
// copy of lanCfg, published (by whoever changes lanCfg, holding lanMu) and
// read without lanMu, under a lock of its own held only for the pointer's
// copy. The gate runs on the server's event loops, which must never wait
// for lanMu: a switch-off holds it until the port is closed, and closing
// the port is itself done on a loop.
void publishGateView();
std::shared_ptr<const lanConfig> gateView();

// Ends the upgraded connections (tunnels) that devices on the network hold
// through any network listener of this run, and those still to open for
// requests the gate let through before; this computer's own stay. Called
// once the change that revokes their access is published to the gate.
void endNetworkTunnels();

}  // namespace qel
