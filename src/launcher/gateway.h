// The front handler: the one HTTP handler in front of the backend, with the
// launcher's own "/__" routes beside it.
#pragma once

#include <string>

#include "http/handler.h"

namespace qel {

// Builds the front handler for the backend at backendURL
// ("http://127.0.0.1:PORT"). Called once, after the backend is ready.
http::Handler gate(const std::string& backendURL);

// What the proxy's outgoing copy of a request learns from the launcher: the
// launch token, whether the peer is on this computer and whether a reset in
// it was verified. Whatever the client sent under those names is dropped.
void stampHeaders(const http::Request& in, http::Headers& out);

}  // namespace qel
