#include "launcher/host_guard.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "core/text.h"
#include "launcher/loopback.h"

namespace qel {
namespace {

bool isLocalhostName(std::string_view name) {
    constexpr std::string_view kLocalhost = "localhost";
    constexpr std::string_view kDotLocalhost = ".localhost";
    if (iequals(name, kLocalhost)) return true;
    return name.size() > kDotLocalhost.size() &&
           iequals(name.substr(name.size() - kDotLocalhost.size()), kDotLocalhost);
}

}  // namespace

bool isLocalHostHeader(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return boost::urls::parse_ipv6_address(host.substr(1, close - 1)).has_value();
    }
    std::string_view name = host.substr(0, host.find(':'));
    if (name.size() != host.size() && host.find(':', name.size() + 1) != std::string_view::npos)
        return false;   // more than one colon outside brackets
    // The launcher's own address, which nearly every request names, needs
    // no general parse.
    if (name == "127.0.0.1") return true;
    return boost::urls::parse_ipv4_address(name).has_value() || isLocalhostName(name);
}

http::Handler guardHost(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (isLoopback(r)) {
            // Walked in place: this runs for every request, and a list of
            // the values would cost an allocation each time.
            for (const http::FieldView f : r.headers) {
                // An empty Host names nothing a foreign page could have used.
                if (iequals(f.name, "Host") && !f.value.empty() && !isLocalHostHeader(f.value)) {
                    http::plainError(w, 403, "Forbidden");
                    return;
                }
            }
        }
        next(w, r);
    };
}

}  // namespace qel
