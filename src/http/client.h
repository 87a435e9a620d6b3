// The small HTTP client of the start-up probes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/handler.h"

namespace qel::http {

struct ProbeReply {
    int status = 0;
    Headers headers;
    std::string firstRead;   // what one read of the body delivered
};

struct ProbeRequest {
    std::string url;                       // "http://host:port/path"
    std::vector<Field> headers;
    std::chrono::milliseconds timeout{1500};   // whole request, redirects included
    int maxRedirects = 10;
    std::size_t readLimit = 16;            // size of the single body read
};

// GET with an overall deadline. Fails when refused, timed out, on a
// malformed address or reply, or after too many redirects.
Result<ProbeReply> probeGet(const ProbeRequest& req);

}  // namespace qel::http
