#include <gtest/gtest.h>

#include "http/conn.h"
#include "launcher/host_guard.h"
#include "launcher/loopback.h"

namespace {

TEST(Loopback, DecidedByThePeerAddressAlone) {
    struct Case {
        const char* peer;
        bool want;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", true},
        {"127.9.9.9:80", true},
        {"127.255.255.255:1", true},
        {"[::1]:80", true},
        {"[::ffff:127.0.0.1]:80", true},
        {"[::FFFF:127.1.2.3]:80", true},
        {"[0:0:0:0:0:0:0:1]:80", true},
        {"[127.0.0.1]:80", true},   // the usual split takes brackets around IPv4 too
        {"192.168.1.5:80", false},
        {"128.0.0.1:80", false},
        {"0.0.0.0:80", false},
        {"[fe80::1%4]:80", false},   // a zone suffix does not parse
        {"[::1%lo]:80", false},
        {"[::ffff:192.168.1.5]:80", false},
        {"[::2]:80", false},
        {"[::]:80", false},
        {"[::127.0.0.1]:80", false},   // IPv4-compatible, not IPv4-mapped
        {"localhost:80", false},      // names are never resolved
        {"127.0.0.1", false},         // no port
        {"::1", false},
        {"::1:80", false},            // IPv6 must be bracketed
        {"[::1]", false},
        {"[::1]80", false},
        {"", false},
        {":80", false},
        {"127.0.0.1.5:80", false},
        {"127.000.000.001:80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::isLoopbackPeer(c.peer), c.want) << c.peer;
}

TEST(Loopback, RequestUsesItsPeerNotItsHeaders) {
    qel::http::Request r;
    r.peer = "192.168.1.20:51000";
    r.headers.add("X-Forwarded-For", "127.0.0.1");
    r.headers.add("X-Real-IP", "127.0.0.1");
    r.headers.add("Host", "127.0.0.1:47900");
    EXPECT_FALSE(qel::isLoopback(r));
    r.loopbackPeer = true;
    EXPECT_TRUE(qel::isLoopback(r));
}

// The server reads a request's peer from the socket's address once per
// connection; the peer text says the same wherever it is decided on.
TEST(Loopback, TheSocketsAddressAgreesWithItsText) {
    using boost::asio::ip::make_address;
    for (const char* address : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "::ffff:127.1.2.3", "192.168.1.5",
                                "128.0.0.1", "0.0.0.0", "::ffff:192.168.1.5", "::2", "::", "::127.0.0.1", "fe80::1"}) {
        const boost::asio::ip::tcp::endpoint ep(make_address(address), 50000);
        EXPECT_EQ(qel::http::isLoopbackAddress(ep), qel::isLoopbackPeer(qel::http::formatPeer(ep))) << address;
    }
}

}  // namespace
