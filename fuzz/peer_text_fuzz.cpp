// Peer addresses and Host headers decide who counts as "this computer";
// whatever the text, the tests must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/host_guard.h"
#include "launcher/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool loop = qel::isLoopbackPeer(text);
    auto split = qel::splitHostPort(text);
    // Only a peer that splits into an IP literal and a port can be loopback.
    if (loop && (!split || !qel::isIpLiteral(split->host))) std::abort();
    if (split && (split->host.size() > text.size() || split->port.size() > text.size())) std::abort();
    (void)qel::isLocalHostHeader(text);
    return 0;
}
