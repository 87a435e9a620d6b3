// Network access for phones and other devices on the local network: the
// persisted switch and pairing token, the /__lan control endpoint, the second
// listener and the pairing gate in front of the front handler.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "http/handler.h"

namespace qel {

// What the window reads from /__lan.
struct lanStatusRecord {
    bool enabled = false;
    std::string error;
    std::string machine;
    int port = 0;
    std::vector<std::string> urls;   // pairing links; empty is written as null
};

// Called once by the gateway while it builds the front handler: loads
// retea.json, opens the network listener when access is on, and registers
// /__lan on mux. `handler` is the front handler the pairing gate guards.
void setupLAN(http::ServeMux& mux, http::Handler handler);

// Opens the network listener when access is on and none is open; a failure
// is kept for the status. Closes it when one is open and access is off.
// Both take the network-access lock themselves: callers must not hold it.
void startLAN();
void stopLAN();

// The current status; takes the network-access lock itself.
lanStatusRecord lanStatus();

// Full path of retea.json in the user folder.
std::string lanPath();
// The computer's private IPv4 addresses, "192.168." ones first.
std::vector<std::string> lanIPs();
// COMPUTERNAME when set, else the host name; "" when neither is known.
std::string machineName();

// The handler that admits only paired devices (and loopback peers) to next.
http::Handler lanGate(http::Handler next);

}  // namespace qel
