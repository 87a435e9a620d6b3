// What the pairing gate sends a device: the cookie that pairs it, the web
// app manifest, and the page an unpaired device gets.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kPairCookieName = "qel_pair";
// The Set-Cookie value that pairs a device for a calendar year from `now`.
std::string pairingCookie(std::string_view token, std::time_t now);
// The web app manifest for paired devices; its start address carries the
// token so an installed home-screen app pairs itself on every start.
std::string lanManifest(std::string_view token);
// The page an unpaired device gets.
std::string_view notPairedPage();

}  // namespace qel
