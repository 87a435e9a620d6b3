// Tokens as text, and their comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// Two lowercase hexadecimal characters per byte, high nibble first.
std::string hexToken(const unsigned char* bytes, std::size_t n);
// Equal only when both have the same length and every byte matches; the
// time taken does not depend on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qel
