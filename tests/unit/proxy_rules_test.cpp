// The proxy's header rules on their own, where a table of inputs is cheaper
// than a connection per case; proxy_test.cpp shows them applied on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

#include "http/proxy_rules.h"

namespace {

using qel::http::Headers;
using qel::http::Request;

std::vector<std::string> teSentOn(const std::vector<std::pair<std::string, std::string>>& fields) {
    Request r;
    r.method = "GET";
    r.target = r.path = "/";
    r.peer = "127.0.0.1:50000";
    for (const auto& [name, value] : fields) r.headers.add(name, value);
    const Headers out = qel::http::outgoingHeaders(r, "127.0.0.1:9", {});
    std::vector<std::string> te;
    for (std::string_view v : out.values("Te")) te.emplace_back(v);
    return te;
}

TEST(ProxyRules, TeReachesTheBackendOnlyAsTrailers) {
    // Te is hop-by-hop: the codings in it are for this hop alone, but
    // "trailers" says the client takes trailers, which the backend may want
    // to know, so that token alone goes on.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::string> none, trailers{"trailers"};
    const struct {
        Fields fields;
        std::vector<std::string> sent;
    } cases[] = {
        {{{"Te", "trailers"}}, trailers},
        {{{"Te", "gzip"}}, none},
        {{{"Te", "gzip, trailers"}}, trailers},
        {{{"Te", "deflate;q=0.5,gzip ,  TRAILERS"}}, trailers},
        {{{"Te", "gzip"}, {"Te", "trailers"}}, trailers},
        {{{"Connection", "TE"}, {"Te", "gzip, trailers"}}, trailers},
        {{{"Te", "trailersx, xtrailers"}}, none},
        {{{"Te", ""}}, none},
        {{}, none},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.fields) shown += name + ": " + value + "; ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(teSentOn(c.fields), c.sent);
    }
}

// The body's framing follows the request, whatever the client or the
// director put in the fields; a Host the director leaves is the one sent,
// else the client's, else the backend's own address.
TEST(ProxyRules, FramingIsTheRequestsAndHostIsKeptOrAdded) {
    const struct {
        const char* name;
        bool clientHost;
        std::vector<std::pair<std::string, std::string>> directorAdds;
        bool chunked;
        std::optional<std::uint64_t> length;
        std::string host, framing;   // "" for none
    } cases[] = {
        {"director sets both framings", true,
         {{"Content-Length", "99"}, {"transfer-encoding", "gzip"}}, false, 5, "front.test", "Content-Length: 5"},
        {"chunked body, director sets a length", true, {{"Content-Length", "99"}}, true, {}, "front.test",
         "Transfer-Encoding: chunked"},
        {"no body", true, {{"Transfer-Encoding", "chunked"}}, false, {}, "front.test", ""},
        {"director replaces Host", true, {{"HOST", "app.test"}}, false, {}, "app.test", ""},
        {"no Host anywhere", false, {}, false, {}, "127.0.0.1:9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.method = "POST";
        r.target = r.path = "/";
        r.peer = "127.0.0.1:50000";
        if (c.clientHost) r.headers.add("Host", "front.test");
        r.headers.add("Content-Length", "7");
        r.chunked = c.chunked;
        r.contentLength = c.length;
        const auto director = [&c](const Request&, Headers& out) {
            for (const auto& [name, value] : c.directorAdds) {
                if (qel::iequals(name, "Host")) out.remove("Host");
                out.add(name, value);
            }
        };
        const Headers out = qel::http::outgoingHeaders(r, "127.0.0.1:9", director);
        EXPECT_EQ(out.values("Host"), std::vector<std::string_view>{c.host});
        std::vector<std::string> framing;
        for (const auto& f : out)
            if (qel::iequals(f.name, "Content-Length") || qel::iequals(f.name, "Transfer-Encoding"))
                framing.push_back(std::string(f.name) + ": " + std::string(f.value));
        EXPECT_EQ(framing, c.framing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.framing});
    }
}

TEST(ProxyRules, AnUpgradeGoesOnOnlyFromHttp11AndOnlyToAProtocolOffered) {
    for (const unsigned version : {10u, 11u}) {
        Request r;
        r.method = "GET";
        r.target = r.path = "/ws";
        r.peer = "127.0.0.1:50000";
        r.version = version;
        r.headers.add("Connection", "keep-alive, Upgrade");
        r.headers.add("Upgrade", "websocket, h2c");
        const Headers out = qel::http::outgoingHeaders(r, "127.0.0.1:9", {});
        EXPECT_EQ(out.has("Upgrade"), version == 11) << version;
        EXPECT_EQ(qel::http::upgradeType(r).empty(), version == 10) << version;
    }
    const struct {
        const char *offered, *chosen;
        bool accepted;
    } cases[] = {
        {"websocket", "websocket", true},   {"websocket, h2c", "WebSocket", true}, {"websocket, h2c", "h2c, websocket", true},
        {"websocket", "h2c", false},        {"websocket", "websocket, h2c", false}, {"websocket", "", false},
        {"", "websocket", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qel::http::upgradeAccepted(c.offered, c.chosen), c.accepted) << c.offered << " / " << c.chosen;
}

TEST(ProxyRules, FieldsTheConnectionListNamesGoInTimeLinearInTheHead) {
    // One field per name the list gives and one it does not, in a head the
    // size the server allows: a walk of the list for every field took
    // minutes here, long enough to stall a loop and all it serves.
    constexpr int kNames = 40000;
    Request r;
    r.method = "GET";
    r.target = r.path = "/";
    r.peer = "127.0.0.1:50000";
    std::string list = "keep-alive,, Host , X-Mixed-Case";
    for (int i = 0; i < kNames; ++i) list += ", t" + std::to_string(i);
    r.headers.add("Connection", list);
    r.headers.add("Host", "front.test");
    r.headers.add("x-mixed-CASE", "1");
    for (int i = 0; i < kNames; ++i) {
        r.headers.add("T" + std::to_string(i), "x");
        r.headers.add("u" + std::to_string(i), "x");
    }
    const auto start = std::chrono::steady_clock::now();
    const Headers out = qel::http::outgoingHeaders(r, "127.0.0.1:9", {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    int kept = 0;
    for (const auto& f : out) {
        EXPECT_NE(qel::asciiLower(f.name.front()), 't') << f.name;
        EXPECT_FALSE(qel::iequals(f.name, "X-Mixed-Case"));
        kept += f.name.front() == 'u';
    }
    EXPECT_EQ(kept, kNames);
    EXPECT_EQ(out.values("Host"), std::vector<std::string_view>{"front.test"});
}

}  // namespace
