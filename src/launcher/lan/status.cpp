#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.h"
#include "launcher/lan/state.h"
#include "launcher/lan/status.h"
#include "launcher/lan/addresses.h"

namespace qel {

std::string pairingLink(std::string_view ip, int port, std::string_view token) {
    std::string link = "http://";
    link += ip;
    link += ':';
    link += std::to_string(port);
    link += "/pair?t=";
    link += token;
    return link;
}

std::string statusJson(const lanStatusRecord& s) {
    // Members in sorted order, as the window's settings page expects them.
    boost::json::object o;
    o["enabled"] = s.enabled;
    o["error"] = s.error;
    o["machine"] = s.machine;
    o["port"] = s.port;
    if (s.urls.empty()) {
        o["urls"] = nullptr;
    } else {
        boost::json::array urls;
        for (const auto& u : s.urls) urls.emplace_back(u);
        o["urls"] = std::move(urls);
    }
    return toJson(o);
}

lanStatusRecord lanStatus() {
    // Nothing is cached: addresses come and go with Wi-Fi, so every status
    // looks again, under the lock so the port and token belong together.
    std::lock_guard lock(lanMu);
    lanStatusRecord s;
    if (lanPort != 0)
        for (const auto& ip : lanIPs()) s.urls.push_back(pairingLink(ip, lanPort, lanCfg.Token));
    s.enabled = lanCfg.Enabled;
    s.port = lanPort;
    s.error = lanErr;
    s.machine = machineName();
    return s;
}

}  // namespace qel
