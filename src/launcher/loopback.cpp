#include "launcher/loopback.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace qel {

namespace {

// string_view::find_first_of looks for each character of its set in turn:
// slow enough on every request to show.
bool hasAnyOf(std::string_view s, std::string_view set) {
    for (const char ch : s)
        for (const char x : set)
            if (ch == x) return true;
    return false;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Exactly "]:" must follow the bracketed host.
        if (close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        std::string_view host = s.substr(1, close - 1);
        std::string_view port = s.substr(close + 2);
        if (hasAnyOf(port, "[]:")) return std::nullopt;
        return HostPort{host, port};
    }
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;   // no port
    std::string_view host = s.substr(0, colon);
    // A bare IPv6 address has colons of its own and must be bracketed.
    if (hasAnyOf(host, "[]:")) return std::nullopt;
    std::string_view port = s.substr(colon + 1);
    if (hasAnyOf(port, "[]")) return std::nullopt;
    return HostPort{host, port};
}

bool isIpLiteral(std::string_view host) {
    return boost::urls::parse_ipv4_address(host).has_value() || boost::urls::parse_ipv6_address(host).has_value();
}

bool isLoopbackPeer(std::string_view peer) {
    auto hp = splitHostPort(peer);
    if (!hp) return false;
    if (auto v4 = boost::urls::parse_ipv4_address(hp->host)) return v4->to_bytes()[0] == 127;
    auto v6 = boost::urls::parse_ipv6_address(hp->host);
    if (!v6) return false;   // a name, or an address with a zone suffix
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
    return v6->is_loopback();
}

bool isLoopback(const http::Request& r) { return r.loopbackPeer; }

}  // namespace qel
