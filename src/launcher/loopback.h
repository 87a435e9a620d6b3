// Whether a request came from this computer. Decided by the TCP peer
// address alone: a header can be typed by anyone, the peer address cannot.
#pragma once

#include <optional>
#include <string_view>

#include "http/handler.h"

namespace qel {

// Host and port of "host:port" or "[v6]:port"; nullopt when the text does
// not split that way.
struct HostPort {
    std::string_view host;
    std::string_view port;
};
std::optional<HostPort> splitHostPort(std::string_view hostPort);

// True when the text is a literal IPv4 address (dotted) or IPv6 address
// (textual, without a zone); names are never resolved.
bool isIpLiteral(std::string_view host);

// True for a peer "host:port" whose host is in 127.0.0.0/8 (also in its
// IPv4-mapped IPv6 form) or is ::1.
bool isLoopbackPeer(std::string_view peer);
// The same for a request's peer, as its server read it from the socket.
bool isLoopback(const http::Request& r);

}  // namespace qel
