// The status record /__lan answers with.
#pragma once

#include <string>
#include <string_view>

#include "launcher/lan/lan.h"

namespace qel {

// "http://IP:PORT/pair?t=TOKEN".
std::string pairingLink(std::string_view ip, int port, std::string_view token);
// The status as sent by /__lan, without its line feed.
std::string statusJson(const lanStatusRecord& s);

}  // namespace qel
