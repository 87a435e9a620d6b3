// Key normalisation sees whatever a page posts: it must keep only A-Z and
// 0-9, and the comparison must be symmetric and reflexive on real keys.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/reset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string norm = qel::normaliseKey(text);
    for (char c : norm)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
    if (qel::normaliseKey(norm) != norm) std::abort();
    const std::size_t half = size / 2;
    std::string_view a = text.substr(0, half), b = text.substr(half);
    if (qel::keysMatch(a, b) != qel::keysMatch(b, a)) std::abort();
    if (!a.empty() && !qel::normaliseKey(a).empty() && !qel::keysMatch(a, a)) std::abort();
    return 0;
}
