// The integer rule must never crash or overflow, and must agree with a
// plain reading of decimal numbers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/env_int.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::int64_t sentinel = 47900;
    std::int64_t v = qel::parseEnvInt(text, sentinel);
    // A text of plain decimal digits (no leading zero) reads as itself.
    if (!text.empty() && text.size() < 18 && text[0] != '0' &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        if (v != std::strtoll(text.c_str(), nullptr, 10)) std::abort();
    }
    return 0;
}
