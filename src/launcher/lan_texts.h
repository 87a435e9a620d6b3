// The texts network access reads and writes, as pure functions: retea.json,
// the /__lan request and status, the address filter, the pairing cookie, the
// web app manifest and the not-paired page.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/lan.h"
#include "platform/platform.h"

namespace qel {

// The persisted settings (retea.json).
struct lanConfig {
    bool Enabled = false;
    std::string Token;   // a device is paired while it presents exactly this
};

// The body of a POST to /__lan.
struct lanRequest {
    std::optional<bool> Enabled;   // absent or null: leave the switch alone
    bool Regenerate = false;
};

// {"enabled":…,"token":"…"}, compact, no line feed.
std::string encodeLanConfig(const lanConfig& c);
// Decodes the first JSON value of text over `into`: member names match in any
// letter case, null or a member of the wrong type leaves its field alone, and
// a text that does not begin with a whole JSON object changes nothing.
void decodeLanConfig(std::string_view text, lanConfig& into);
lanRequest decodeLanRequest(std::string_view text);

// The dotted-decimal private IPv4 addresses of up, non-loopback interfaces
// (IPv4-mapped IPv6 included), those in 192.168.0.0/16 first.
std::vector<std::string> privateIPv4s(const std::vector<platform::InterfaceAddress>& addrs);

// "http://IP:PORT/pair?t=TOKEN".
std::string pairingLink(std::string_view ip, int port, std::string_view token);
// The status as sent by /__lan, without its line feed.
std::string statusJson(const lanStatusRecord& s);

inline constexpr std::string_view pairCookieName = "qel_pair";
// The Set-Cookie value that pairs a device for a calendar year from `now`.
std::string pairingCookie(std::string_view token, std::time_t now);
// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(std::time_t t);
// The web app manifest for paired devices; its start address carries the
// token so an installed home-screen app pairs itself on every start.
std::string lanManifest(std::string_view token);
// The page an unpaired device gets.
std::string_view notPairedPage();

}  // namespace qel
