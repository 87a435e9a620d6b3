// Product constants, the user-facing texts and the message box.
#pragma once

#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view appName = "QEL Invoice";
inline constexpr std::string_view appVersion = "1.0";

// Message-box styles the launcher uses.
inline constexpr unsigned mbIconError = 16;
inline constexpr unsigned mbYesNoQuestion = 36;
inline constexpr unsigned mbIconInformation = 64;
inline constexpr int idYes = 6;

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
// Shows a box captioned with the product name; the pressed button's id, or
// 0 when no box could be shown.
int msgBox(const std::string& text, unsigned flags);

}  // namespace qel
