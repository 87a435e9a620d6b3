// Fresh random tokens: the per-run launch token and pairing tokens.
#pragma once

#include <string>

namespace qel {

// 32 lowercase hexadecimal characters from 16 secure random bytes.
std::string newToken();
// The per-run launch token, made before main runs and never changed.
const std::string& launchToken();

}  // namespace qel
