// The guard against pages of foreign sites that reach the launcher by name.
#include <gtest/gtest.h>

#include "launcher/host_guard.h"
#include "launcher/loopback.h"

namespace {

TEST(HostGuard, LetsOnlyLiteralAddressesAndLocalhostNamesThrough) {
    struct Case {
        const char* host;
        bool want;
    };
    // A literal address needs no name lookup, so a foreign site's DNS cannot point it here, which
    // is why even a private network address passes. For names, the last label must be localhost
    // with a non-empty label before any dot: "A.B.LOCALHOST" passes, "evillocalhost" and
    // ".localhost" do not. IPv6 needs its brackets and may not carry a zone.
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:47900", true},
        {"192.168.1.5:47901", true},
        {"[::1]", true},
        {"[::1]:47900", true},
        {"[::ffff:127.0.0.1]:8080", true},
        {"localhost", true},
        {"LocalHost:47900", true},
        {"app.localhost:47900", true},
        {"A.B.LOCALHOST", true},
        {"evil.example", false},
        {"evil.example:47900", false},
        {"127.0.0.1.nip.io:47900", false},
        {"localhost.evil.example", false},
        {"evillocalhost", false},
        {".localhost", false},
        {"localhost.", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[evil.example]:80", false},
        {"[fe80::1%4]:80", false},
        {"127.0.0.1:80:80", false},
        {"2130706433", false},        // a number some resolvers read as 127.0.0.1
        {"0x7f.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::isLocalHostHeader(c.host), c.want) << c.host;
}

}  // namespace
