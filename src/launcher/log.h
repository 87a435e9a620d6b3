// The launcher's log: jurnal.txt in the user folder, one generation kept.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::uint64_t kLogRotateBytes = 307200;

// Appends "YYYY-MM-DD HH:MM:SS [1.0] message\n". Never fails loudly: a log
// that cannot be written loses the line.
void logLine(std::string_view message);
// The line as written, for a given moment (local time).
std::string formatLogLine(std::time_t when, std::string_view message);

}  // namespace qel
