// Refuses requests from this computer that name a host other than a local
// one. A web page on some other site can point its own DNS name at
// 127.0.0.1 and then talk to the launcher as if it were same-origin; the
// Host header it sends still carries that foreign name, so only literal
// addresses and localhost names are let through.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace qel {

// True for an IPv4 literal, a bracketed IPv6 literal, "localhost" or a name
// ending in ".localhost", each with or without a port; letter case aside.
bool isLocalHostHeader(std::string_view host);

// Answers 403 "Forbidden" to a loopback peer whose Host header is present
// and not local; everything else goes to next.
http::Handler guardHost(http::Handler next);

}  // namespace qel
