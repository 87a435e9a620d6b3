#include "core/token.h"

#include "platform/platform.h"

namespace qel {

std::string hexToken(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string newToken() {
    unsigned char bytes[16];
    platform::secureRandom(bytes, sizeof bytes);
    return hexToken(bytes, sizeof bytes);
}

namespace {
// Made while the process initialises, before any thread exists.
const std::string theLaunchToken = newToken();
}  // namespace

const std::string& launchToken() { return theLaunchToken; }

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

}  // namespace qel
