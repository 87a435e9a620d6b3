// How port numbers are read from the environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// Reads one integer token from the start of text (Unicode white space,
// UTF-8 encoded, skipped; an optional sign; decimal or 0x/0o/0b/leading-0
// octal digits; single underscores between digits); anything after the
// token is ignored. When no valid number within the signed 64-bit range
// starts the text, the default is returned.
std::int64_t parseEnvInt(std::string_view text, std::int64_t fallback);
// The variable's value by that rule; unset or empty gives the default.
std::int64_t envInt(const std::string& name, std::int64_t fallback);

}  // namespace qel
