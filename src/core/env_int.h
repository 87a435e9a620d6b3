// How port numbers are read from environment values.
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
// An unset or empty variable, read as "", gives the default too.
std::int64_t parseEnvInt(std::string_view text, std::int64_t fallback);

}  // namespace qel
