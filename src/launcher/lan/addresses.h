// Which of this computer's addresses a phone can reach it on.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace qel {

// The dotted-decimal private IPv4 addresses of up, non-loopback interfaces
// (IPv4-mapped IPv6 included), those in 192.168.0.0/16 first.
std::vector<std::string> privateIPv4s(const std::vector<platform::InterfaceAddress>& addrs);

}  // namespace qel
