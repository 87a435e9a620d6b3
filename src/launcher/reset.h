// The local password reset: a reset post reaches the backend only from this
// computer and only with a key that matches the owner key.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace qel {

// Checks a reset post; answers it itself, or hands it on marked as verified.
void resetLocal(http::ResponseWriter& w, http::Request& r, const http::Handler& next);

// True when the posted key matches the owner key held now.
bool keyMatches(std::string_view posted);
// The comparison itself, for a given owner key.
bool keysMatch(std::string_view posted, std::string_view owner);
// Upper case, then only A-Z and 0-9 kept.
std::string normaliseKey(std::string_view key);

// The owner key: the first line of cheie.txt in the user folder, trimmed,
// read afresh at each attempt; "" when there is none.
std::string ownerKey();

// Content-Type application/json, the status and {"error":text} plus a line
// feed.
void jsonError(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace qel
