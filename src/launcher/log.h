// The launcher's log: jurnal.txt in the user folder, one generation kept.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qel {

inline constexpr std::uint64_t kLogRotateBytes = 307200;

// Appends "YYYY-MM-DD HH:MM:SS [1.0] message\n". Never fails loudly: a log
// that cannot be written loses the line.
void logLine(std::string_view message);
// The line as written, for a given moment (local time).
std::string formatLogLine(std::time_t when, std::string_view message);
// Appends the text as one write, after renaming a file of more than limit
// bytes over older. Writers take turns, in this process and in others
// alike: two that both found the file too large would both rename it, the
// second moving the fresh file, one line long, over the whole previous
// generation.
Result<void> appendRotating(const std::string& path, const std::string& text, std::uint64_t limit,
                            const std::string& older);

}  // namespace qel
