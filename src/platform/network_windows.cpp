// Network facts on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "platform/internal_windows.h"
#include "platform/platform.h"

namespace qel::platform {

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // A first guess. When it is too small the call puts the needed size here and the loop retries
    // with it; the list can grow between calls, hence several tries, but a bounded number.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                    &size);
    }
    // Also reached when the buffer was still too small after the fourth try; the caller gets an
    // empty list.
    if (rc != NO_ERROR) return out;
    // The adapters and their addresses are linked by pointers into buf, which must stay alive and
    // unresized during the walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        // Status and type belong to the adapter, so all its addresses share them.
        const bool up = a->OperStatus == IfOperStatusUp;
        const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            InterfaceAddress ia;
            ia.up = up;
            ia.loopback = loopback;
            if (sa->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                ia.address.assign(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* b =
                    reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                ia.address.assign(b, b + 16);
            } else {
                continue;
            }
            out.push_back(std::move(ia));
        }
    }
    return out;
}

// The system's default since Vista. An administrator can move it (netsh
// int ipv4 set dynamicport), which only makes a collision likelier again.
std::pair<int, int> ephemeralPortRange() { return {49152, 65535}; }

std::string hostName() {
    // The DNS host name is preferred; the NetBIOS name, at most 15 characters, is the fallback.
    wchar_t buf[256];
    DWORD n = sizeof buf / sizeof buf[0];
    // On success n is the length without the terminating zero, as narrow needs it.
    if (::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return detail::narrow(buf, n);
    // The failed call may have changed n, so the capacity is set again.
    n = sizeof buf / sizeof buf[0];
    if (::GetComputerNameW(buf, &n)) return detail::narrow(buf, n);
    return {};
}

}  // namespace qel::platform
