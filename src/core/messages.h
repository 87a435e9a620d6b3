// Product constants and the user-facing texts.
#pragma once

#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view appName = "QEL Invoice";
inline constexpr std::string_view appVersion = "1.0";

struct MessageText {
    std::string_view en;
    std::string_view ro;   // empty where there is none
};

// The edition language; the browser's --lang too.
std::string sysLang();
// The text of a catalogue key in the edition language; "" for an unknown key.
std::string tr(std::string_view key);
// printf-style "%s" filled with one text.
std::string formatOne(std::string_view format, std::string_view arg);

}  // namespace qel
