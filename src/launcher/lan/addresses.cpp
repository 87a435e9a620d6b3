#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include "launcher/lan/addresses.h"
#include "launcher/lan/lan.h"


namespace qel {
namespace {

using ipv4 = std::array<std::uint8_t, 4>;

// The IPv4 form of an address: itself, or the tail of an IPv4-mapped IPv6
// address (ten zero bytes, two 0xFF bytes); nothing for any other.
std::optional<ipv4> asIPv4(const std::vector<std::uint8_t>& a) {
    if (a.size() == 4) return ipv4{a[0], a[1], a[2], a[3]};
    if (a.size() != 16) return std::nullopt;
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return std::nullopt;
    if (a[10] != 0xFF || a[11] != 0xFF) return std::nullopt;
    return ipv4{a[12], a[13], a[14], a[15]};
}

bool isPrivate(const ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string dotted(const ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

}  // namespace

std::vector<std::string> privateIPv4s(const std::vector<platform::InterfaceAddress>& addrs) {
    std::vector<std::string> out;
    for (const auto& ia : addrs) {
        if (!ia.up || ia.loopback) continue;
        auto v4 = asIPv4(ia.address);
        if (v4 && isPrivate(*v4)) out.push_back(dotted(*v4));
    }
    // Home networks are nearly always 192.168.x.x; a phone is most likely to
    // reach the computer there, so those links come first.
    std::stable_partition(out.begin(), out.end(), [](const std::string& s) { return s.starts_with("192.168."); });
    return out;
}

std::vector<std::string> lanIPs() { return privateIPv4s(platform::interfaceAddresses()); }

std::string machineName() {
    std::string name = platform::envOr("COMPUTERNAME");
    if (!name.empty()) return name;
    return platform::hostName();
}

}  // namespace qel
