// Random tokens and their comparison.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// 32 lowercase hexadecimal characters from 16 secure random bytes.
std::string newToken();
// The same shape from given bytes (what newToken formats).
std::string hexToken(const unsigned char* bytes, std::size_t n);
// The per-run launch token, made before main runs and never changed.
const std::string& launchToken();
// Equal only when both have the same length and every byte matches; the
// time taken does not depend on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qel
