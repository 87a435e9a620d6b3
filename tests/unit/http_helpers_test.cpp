// The helpers handlers use: redirects, cookies and query parameters.
#include <atomic>

#include "core/text.h"
#include "http/conn.h"
#include "http/grammar.h"
#include "http/handler.h"
#include "http_test_util.h"

namespace {

using namespace qel::testing;
using qel::http::Handler;
using qel::http::Request;
using qel::http::ResponseWriter;
using qel::http::ServerOptions;

// Fields live in one text that moves as it grows: a value taken from the
// same Headers must still arrive whole, and order and case rules hold.
TEST(HttpHelpers, HeadersKeepOrderAndCopyValuesTakenFromThemselves) {
    qel::http::Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("X-Long", std::string(40, 'x'));
    h.add("set-cookie", "b=2");
    for (int i = 0; i < 50; ++i) h.add("X-Copy", h.get("x-long"));
    EXPECT_EQ(h.values("X-Copy").size(), 50u);
    EXPECT_EQ(h.values("X-Copy").back(), std::string(40, 'x'));
    h.remove("x-copy");
    h.set("X-Long", h.get("X-LONG").substr(0, 3));
    h.removeIf([](std::string_view name) { return name == "Nothing"; });
    std::string all;
    for (const auto f : h) all.append(f.name).append("=").append(f.value).append(";");
    EXPECT_EQ(all, "Set-Cookie=a=1;set-cookie=b=2;X-Long=xxx;");
    const qel::http::Headers copy = h;
    EXPECT_EQ(copy.values("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(copy.bytes(), h.bytes());
}

TEST(HttpHelpers, RedirectsWithLocationAndASmallBody) {
    TestServer srv([](ResponseWriter& w, Request& r) {
        qel::http::redirect(w, r, r.rawQuery.empty() ? "/abs" : r.rawQuery, 302);
    });
    struct Case {
        std::string request;
        const char* location;
        bool body;
    };
    const Case cases[] = {
        {get("/a/b"), "/abs", true},
        {get("/a/b?c"), "/a/c", true},
        {get("/a/b?../d"), "/d", true},
        {get("/a/b?http://other.test/x"), "http://other.test/x", true},
        {"POST /a/b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "/abs", false},
    };
    RawClient cl(srv.port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(cl.send(c.request));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), c.location);
        if (c.body) {
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(r.body, "<a href=\"" + std::string(c.location) + "\">Found</a>.\n");
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(HttpHelpers, ReadsCookiesAndQueryParameters) {
    Request r;
    r.headers.add("Cookie", "a=1; qel_pair=first; b=\"quoted\"");
    r.headers.add("Cookie", "qel_pair=second;c=3");
    EXPECT_EQ(qel::http::cookie(r, "qel_pair"), "first");
    EXPECT_EQ(qel::http::cookie(r, "b"), "quoted");
    EXPECT_EQ(qel::http::cookie(r, "c"), "3");
    EXPECT_EQ(qel::http::cookie(r, "QEL_PAIR"), std::nullopt);
    EXPECT_EQ(qel::http::cookie(r, "missing"), std::nullopt);

    r.rawQuery = "t=a%2Bb+c&t=second&bad=%zz&semi=1;x=2&empty=&pair=%3D%26";
    EXPECT_EQ(qel::http::queryParam(r, "t"), "a+b c");
    EXPECT_EQ(qel::http::queryParam(r, "bad"), "");
    EXPECT_EQ(qel::http::queryParam(r, "semi"), "");
    EXPECT_EQ(qel::http::queryParam(r, "empty"), "");
    EXPECT_EQ(qel::http::queryParam(r, "pair"), "=&");
    EXPECT_EQ(qel::http::queryParam(r, "absent"), "");
}

TEST(HttpHelpers, WritesAFieldValueWithLineBreaksAsOneField) {
    // A value a handler took from elsewhere must not add fields of its own
    // or end the head early.
    TestServer srv([](ResponseWriter& w, Request&) {
        w.header().set("X-Note", std::string("a\r\nX-Injected: 1\n\rb\0c", 21));
        // Past the first eight bytes, which are looked at a word at a time.
        w.header().set("X-Late", "0123456789abcdef\r\nX-Injected: 2");
        w.write("ok");
    });
    RawClient cl(srv.port);
    ASSERT_TRUE(cl.send(get("/")));
    Reply r = cl.readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Note"), "a  X-Injected: 1  b c");
    EXPECT_EQ(r.header("X-Late"), "0123456789abcdef  X-Injected: 2");
    EXPECT_FALSE(r.has("X-Injected"));
    EXPECT_EQ(r.body, "ok");
}

// The word-at-a-time check must find every byte the byte rule finds,
// wherever it lies among the words, and nothing else.
// Case is set aside for ASCII letters only: '@' and '`', '^' and '~' also
// differ by the one bit a letter's case does.
TEST(HttpHelpers, ComparesNamesWithoutCaseForLettersAlone) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string x{'x', static_cast<char>(a)};
            const std::string y{'X', static_cast<char>(b)};
            ASSERT_EQ(qel::iequals(x, y), qel::asciiLower(static_cast<char>(a)) == qel::asciiLower(static_cast<char>(b)))
                << a << " " << b;
        }
    }
    EXPECT_FALSE(qel::iequals("Date", "Dat"));
    EXPECT_TRUE(qel::iequals("", ""));
}

// A head written in place comes out the same whether it was expected
// smaller than it grew (room made on the way) or larger (trimmed after).
TEST(HttpHelpers, WritesAHeadInPlaceWhateverItsExpectedSize) {
    const std::string want = "prefix|HTTP/1.1 200 OK\r\nA: 1\r\nLong-Name: " + std::string(300, 'v') +
                             "\r\nX:  a b \r\n\r\n";
    for (const std::size_t expected : {std::size_t{0}, std::size_t{5}, want.size(), std::size_t{4096}}) {
        std::string out = "prefix|";
        {
            qel::http::HeadWriter w(out, expected);
            w.text("HTTP/1.1 200 OK\r\n");
            w.parsedField("A", "1");
            w.field("Long-Name", std::string(300, 'v'));
            w.field("X", std::string_view(" a\nb\0", 5));
            w.text("\r\n");
        }
        EXPECT_EQ(out, want) << expected;
    }
}

TEST(HttpHelpers, FindsEveryControlCharacterWhereverItLies) {
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < 17; ++at) {
            // Alone, and after a tab, which is allowed but makes a word suspect.
            for (const std::size_t tab : {std::size_t{17}, (at + 9) % 17}) {
                std::string s(17, 'a');
                if (tab != at && tab < s.size()) s[tab] = '\t';
                s[at] = static_cast<char>(b);
                for (const std::size_t len : {at + 1, s.size()})
                    ASSERT_EQ(qel::http::hasControl(std::string_view(s).substr(0, len)),
                              !qel::http::isFieldValueChar(static_cast<char>(b)))
                        << "byte " << b << " at " << at << " of " << len << ", tab at " << tab;
            }
        }
    }
    EXPECT_FALSE(qel::http::hasControl(""));
    EXPECT_FALSE(qel::http::hasControl("tab\tand obs-text \xc3\xa9 \x80\xff in a value"));
}

}  // namespace
