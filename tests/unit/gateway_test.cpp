/*
 * Checks what stampHeaders makes of the identity headers a client sends along. Each test builds a
 * request full of such claims, stamps a copy of its headers and reads the result back by name.
 * What may change the outcome is the peer address and a flag in the request's context, not the
 * claims themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/gateway.h"
#include "launcher/loopback.h"
#include "launcher/tokens.h"

namespace {

using qel::http::ctxKey;
using qel::http::Headers;
using qel::http::Request;

// The output starts as a copy of the client's fields, so a claim that stampHeaders fails to remove
// stays visible to the checks.
Headers stamped(const Request& in) {
    Headers out = in.headers;
    qel::stampHeaders(in, out);
    return out;
}

// The values are copied because the views point into h, which may be a temporary, as in
// valuesOf(stamped(v6), ...).
std::vector<std::string> valuesOf(const Headers& h, std::string_view name) {
    std::vector<std::string> out;
    for (auto v : h.values(name)) out.emplace_back(v);
    return out;
}

// The claims come repeated, in mixed case and with underscores, since some backends fold '_' and
// '-' into the same variable name.
Request withClientClaims(const char* peer) {
    Request r;
    r.peer = peer;
    r.loopbackPeer = qel::isLoopbackPeer(peer);
    r.headers.add("Host", "127.0.0.1:47900");
    r.headers.add("x-qel-launch", "0123456789abcdef0123456789abcdef");
    r.headers.add("X-QEL-LAUNCH", "second");
    r.headers.add("x-qel-local", "1");
    r.headers.add("X-Qel-Local", "1");
    r.headers.add("X_QEL_Local", "1");
    r.headers.add("X-QEL-KEY-OK", "1");
    r.headers.add("x_qel_key_ok", "1");
    r.headers.add("Accept", "text/html");
    return r;
}

TEST(Director, ReplacesTheClientsClaimsFromAnotherDevice) {
    Headers h = stamped(withClientClaims("192.168.1.20:51000"));
    // Comparing the whole list proves that exactly one value is left and neither of the client's
    // two.
    EXPECT_EQ(valuesOf(h, "X-QEL-Launch"), std::vector<std::string>{qel::launchToken()});
    EXPECT_TRUE(valuesOf(h, "X-QEL-Local").empty());
    EXPECT_TRUE(valuesOf(h, "X-QEL-Key-OK").empty());
    for (const auto f : h) EXPECT_EQ(f.name.find('_'), std::string::npos) << f.name;
    EXPECT_EQ(h.get("Accept"), "text/html");
    EXPECT_EQ(h.get("Host"), "127.0.0.1:47900");
}

TEST(Director, MarksThisComputerByPeerOnly) {
    // The claims are the same as before and only the peer differs, so the single "1" comes from
    // the address.
    Headers h = stamped(withClientClaims("127.0.0.1:51000"));
    EXPECT_EQ(valuesOf(h, "X-QEL-Local"), std::vector<std::string>{"1"});
    EXPECT_TRUE(valuesOf(h, "X-QEL-Key-OK").empty());

    Request v6 = withClientClaims("[::1]:51000");
    EXPECT_EQ(valuesOf(stamped(v6), "X-QEL-Local"), std::vector<std::string>{"1"});
}

TEST(Director, VerifiedOnlyByABooleanTrueFlag) {
    struct Case {
        std::any flag;
        bool want;
    };
    const Case cases[] = {
        {true, true},
        {false, false},
        {1, false},
        {std::string("true"), false},
        {std::any(), false},
    };
    for (const Case& c : cases) {
        Request r = withClientClaims("127.0.0.1:51000");
        // The empty case leaves the key out of the context altogether. The integer 1 and the text
        // "true" must not pass for a bool.
        if (c.flag.has_value()) r.context[ctxKey::resetVerified] = c.flag;
        const std::vector<std::string> want = c.want ? std::vector<std::string>{"1"} : std::vector<std::string>{};
        EXPECT_EQ(valuesOf(stamped(r), "X-QEL-Key-OK"), want);
    }
}

}  // namespace
