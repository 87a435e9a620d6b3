// Network facts on POSIX.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace qel::platform {

// Yields one entry per address, so an interface with an IPv4 and an IPv6 address appears twice.
// When the system gives no list the result is empty, not an error.
std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may leave either pointer null.
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        InterfaceAddress ia;
        ia.up = (a->ifa_flags & IFF_UP) != 0;
        ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            ia.address.assign(b, b + 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
            ia.address.assign(b, b + 16);
        } else {
            // Other families, such as link-layer entries, are left out.
            continue;
        }
        out.push_back(std::move(ia));
    }
    ::freeifaddrs(list);
    return out;
}

std::pair<int, int> ephemeralPortRange() {
    // Linux says so in /proc; elsewhere, and when it cannot be read, the
    // Linux default.
    std::pair<int, int> range{32768, 60999};
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        int low = 0, high = 0;
        // Taken only as a whole: "40000 30000" fails low <= high and leaves the default.
        if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 0 && low <= high && high <= 65535) range = {low, high};
        std::fclose(f);
    }
    return range;
}

std::string hostName() {
    char buf[256] = {0};
    // Holding back one byte of the zeroed buffer keeps the name terminated even when it is cut
    // short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace qel::platform
