// The reverse proxy's header rules as small pure functions: what goes to
// the backend, what comes back, and which requests may be sent twice.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace qel::http {

// Removes the fields that concern only one hop: Connection and every field
// it names, and the fixed hop-by-hop set. "Te: trailers" is end-to-end in
// effect (it says the client takes trailers) and is kept when keepTe.
void removeHopByHop(Headers& h, bool keepTeTrailers = false);

// The protocol the request asks to switch to ("websocket"), or "".
std::string upgradeType(const Headers& h);

// The IP of a peer text "a.b.c.d:port" / "[v6]:port", without brackets.
std::string clientIp(std::string_view peer);

// The header block of the outgoing copy of a request: end-to-end fields,
// the upgrade it asks for, X-Forwarded-For, the director's changes, and the
// framing of the body the request now holds. upstreamHostPort fills in a
// missing Host.
Headers outgoingHeaders(const Request& r, std::string_view upstreamHostPort,
                        const std::function<void(const Request&, Headers&)>& director);

// The request line and header block as the backend receives them.
std::string requestHead(const Request& r, const Headers& out);

// Whether a request may go again on a new connection after a reused one
// failed before any reply: only what a client may replay on its own, and
// never one whose body was already (partly) streamed away.
bool replayable(const Request& r);

}  // namespace qel::http
