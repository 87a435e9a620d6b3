#include "launcher/tokens.h"

#include "core/token.h"
#include "platform/platform.h"

namespace qel {

std::string newToken() {
    unsigned char bytes[16];
    platform::secureRandom(bytes, sizeof bytes);
    return hexToken(bytes, sizeof bytes);
}

namespace {
// Made while the process initialises, before any thread exists.
const std::string kLaunchToken = newToken();
}  // namespace

const std::string& launchToken() { return kLaunchToken; }

}  // namespace qel
