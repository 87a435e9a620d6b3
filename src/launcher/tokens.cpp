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
// Made while the process initialises, before any thread exists, and never
// destroyed: the loops go on forwarding requests while the process exits,
// after static destructors have run.
const std::string& kLaunchToken = *new std::string(newToken());
}  // namespace

const std::string& launchToken() { return kLaunchToken; }

}  // namespace qel
