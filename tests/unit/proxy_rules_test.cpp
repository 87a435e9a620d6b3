// The proxy's header rules on their own, where a table of inputs is cheaper
// than a connection per case; proxy_test.cpp shows them applied on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
