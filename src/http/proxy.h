// A streaming reverse proxy to one upstream HTTP server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace qel::http {

struct ProxyOptions {
    // "http://127.0.0.1:PORT": scheme and authority only.
    std::string upstream;
    // Rewrites the headers of the outgoing copy of each request, after the
    // standard rewrite (hop-by-hop fields removed, X-Forwarded-For added).
    std::function<void(const Request& in, Headers& out)> director;
    // Whether the director removes or sets fields of this name. A request's
    // trailers never pass through the director, so such fields are dropped
    // from them: what the director decides holds for the whole message.
    std::function<bool(std::string_view name)> directorField;
    // Connections open to the upstream at once, across all loops (0: no
    // limit). A request finding all of them in use waits, in order of
    // arrival, up to connectionWait, then gets a 503.
    std::size_t maxConnections = 0;
    std::chrono::milliseconds connectionWait{10000};
};

// The proxy as a handler. The forwarded body follows the request's own
// framing fields (contentLength / chunked), so a handler before it may
// replace the body it already read (Request::replaceBody).
Handler reverseProxy(ProxyOptions options);

}  // namespace qel::http
