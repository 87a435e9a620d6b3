// The reverse proxy between a raw client and real upstreams: our own server
// as a well-behaved backend, scripted raw sockets for the misbehaving ones.
#include <atomic>
#include <mutex>

#include "http/handler.h"
#include "http/proxy.h"
#include "http_test_util.h"

namespace {

using namespace qel::testing;
using qel::http::Handler;
using qel::http::Headers;
using qel::http::ProxyOptions;
using qel::http::Request;
using qel::http::ResponseWriter;

// Builds the proxy most tests here put in front. Its director copies X-Forwarded-For into
// X-Director, so the request a backend sees tells whether the director ran after the client's
// address had been added to the list.
Handler proxyTo(const std::string& url) {
    ProxyOptions o;
    o.upstream = url;
    o.director = [](const Request&, Headers& out) {
        out.set("X-Director", "ran after " + std::string(out.get("X-Forwarded-For")));
    };
    // Tells the proxy which field belongs to the director. CarriesTrailersBothWays relies on it: a
    // client's x-director trailer must not get through beside the director's own value.
    o.directorField = [](std::string_view name) { return qel::iequals(name, "X-Director"); };
    return qel::http::reverseProxy(o);
}

// Gives back the line itself when found, so a failed comparison prints which line was missing. The
// "\n" in the search makes a value that merely begins like the wanted one fail.
std::string has(const std::string& head, const std::string& line) {
    return head.find(line + "\n") != std::string::npos ? line : "missing: " + line;
}

TEST(ReverseProxy, ForwardsEndToEndFieldsOnlyInBothDirections) {
    // Held by shared pointer and captured by value, so the text and the latch last as long as the
    // upstream's callback needs them, whatever the test does.
    auto seen = std::make_shared<std::string>();
    auto got = std::make_shared<Latch>();
    RawUpstream up([seen, got](RawClient& c) {
        *seen = readHead(c);
        // Opened only once the head is stored. The test waits for this before it reads the same
        // string, which keeps the two from touching it at once.
        got->open();
        // X-Up-Hop is an ordinary name that counts as hop-by-hop only because Connection lists it.
        // The other fields to be dropped are so by their own names, and X-Kept is the control that
        // must survive.
        c.send("HTTP/1.1 200 OK\r\nConnection: X-Up-Hop, keep-alive\r\nX-Up-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
               "Proxy-Authenticate: Basic\r\nTrailer: X-T\r\nUpgrade: h2c\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\nok");
        // Holds the connection open after the reply, so the client's reply has to end by its
        // Content-Length of 2 and not by a close.
        c.closedWithin(5s);
    });
    TestServer front(proxyTo(up.url()));

    RawClient cl(front.port);
    // The target holds %20 and %2F to show that it goes up as written, neither decoded nor encoded
    // again. Upgrade is sent without being listed in Connection, so it asks for no switch and is
    // dropped like the other hop fields.
    ASSERT_TRUE(cl.send("GET /p/a%20th?q=1&r=%2F HTTP/1.1\r\nHost: front.test:8080\r\n"
                        "Connection: keep-alive, X-Client-Hop\r\nX-Client-Hop: 1\r\nKeep-Alive: 300\r\n"
                        "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\nTe: trailers\r\n"
                        "Trailer: X-T\r\nUpgrade: h2c\r\nX-Forwarded-For: 10.0.0.1\r\n"
                        "X-Forwarded-For: 10.0.0.2, 10.0.0.3\r\nX-End: kept\r\n\r\n"));
    Reply r = cl.readReply();
    ASSERT_TRUE(got->wait());

    const std::string& head = *seen;
    EXPECT_EQ(head.substr(0, head.find('\n')), "GET /p/a%20th?q=1&r=%2F HTTP/1.1");
    EXPECT_EQ(has(head, "Host: front.test:8080"), "Host: front.test:8080");
    EXPECT_EQ(has(head, "X-End: kept"), "X-End: kept");
    const std::string xff = "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1";
    EXPECT_EQ(has(head, xff), xff);
    const std::string director = "X-Director: ran after 10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1";
    EXPECT_EQ(has(head, director), director);
    for (const char* hop : {"Connection:", "X-Client-Hop:", "Keep-Alive:", "Proxy-Connection:",
                            "Proxy-Authorization:", "Trailer:", "Upgrade:"})
        EXPECT_EQ(head.find(hop), std::string::npos) << hop;
    // Te is hop-by-hop, but "trailers" in it says the client takes them,
    // which the backend may want to know.
    EXPECT_EQ(has(head, "Te: trailers"), "Te: trailers");

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("X-Kept"), "yes");
    EXPECT_EQ(r.header("Content-Length"), "2");
    // The backend named no type, and the front server must not fill in one of its own for a
    // forwarded reply.
    EXPECT_FALSE(r.has("Content-Type"));
    for (const char* hop : {"X-Up-Hop", "Keep-Alive", "Proxy-Authenticate", "Trailer", "Upgrade"})
        EXPECT_FALSE(r.has(hop)) << hop;
    EXPECT_EQ(r.header("Connection"), "");
}

TEST(ReverseProxy, StreamsLargeBodiesBothWaysAndReusesOnlyConnectionsThatCarriedNone) {
    auto peers = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    TestServer backend([peers, mu](ResponseWriter& w, Request& r) {
        {
            std::lock_guard lock(*mu);
            peers->push_back(r.peer);
        }
        withWholeBody(w, r, [&w, &r](std::string body, std::error_code) {
            w.noDefaultContentType();
            if (r.method == "HEAD") w.header().set("Content-Length", "5");
            w.header().set("X-Framing", r.chunked ? "chunked" : "length");
            w.write(body);
        });
    });
    TestServer front(proxyTo("http://127.0.0.1:" + std::to_string(backend.port)));

    std::string mib(1 << 20, '\0');
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>('a' + i % 26);

    RawClient cl(front.port);
    std::thread sender([&] {
        cl.send("PUT /len HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(mib.size()) + "\r\n\r\n" + mib);
    });
    Reply r = cl.readReply();
    sender.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Framing"), "length");
    EXPECT_TRUE(r.body == mib);

    std::string chunked = "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < mib.size(); at += 100000) {
        const std::string piece = mib.substr(at, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    sender = std::thread([&] { cl.send(chunked); });
    r = cl.readReply();
    sender.join();
    EXPECT_EQ(r.header("X-Framing"), "chunked");
    EXPECT_TRUE(r.body == mib);

    ASSERT_TRUE(cl.send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = cl.readReply(true);
    EXPECT_EQ(r.header("Content-Length"), "5");
    ASSERT_TRUE(cl.send(get("/after-head")));
    EXPECT_EQ(cl.readReply().status, 200);

    // A connection that carried a body is not trusted to have been read to
    // its end: each body got one of its own, and the bodiless requests
    // shared the next.
    std::lock_guard lock(*mu);
    ASSERT_EQ(peers->size(), 4u);
    EXPECT_NE((*peers)[0], (*peers)[1]);
    EXPECT_NE((*peers)[1], (*peers)[2]);
    EXPECT_EQ((*peers)[2], (*peers)[3]);
}

// The front handler reads the whole body, wraps it and only then calls the proxy, which must send
// the new body and not go back to the connection for the old one.
TEST(ReverseProxy, HandsOnABodyAHandlerReadFirst) {
    auto seen = std::make_shared<std::string>();
    TestServer backend([seen](ResponseWriter& w, Request& r) {
        withWholeBody(w, r, [seen, &w](std::string body, std::error_code) {
            *seen = std::move(body);
            w.write("done");
        });
    });
    Handler proxy = proxyTo("http://127.0.0.1:" + std::to_string(backend.port));
    TestServer front([proxy](ResponseWriter& w, Request& r) {
        qel::http::withBody(w, r, 8192, [proxy, &w, &r](std::string body, std::error_code) {
            // The client's four bytes "true" become the sixteen of {"checked":true}, so the
            // framing sent up has to follow the replaced body and not what the client sent.
            r.replaceBody("{\"checked\":" + body + "}");
            proxy(w, r);
        });
    });
    RawClient cl(front.port);
    ASSERT_TRUE(cl.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ntrue\r\n0\r\n\r\n"));
    // The backend stores the body before it writes "done", so once this reply is in, the stored
    // text can be read.
    EXPECT_EQ(cl.readReply().body, "done");
    EXPECT_EQ(*seen, "{\"checked\":true}");
}

// Two latches hold the backend back, and the test opens each only after it has read all that came
// before. A proxy that gathered writes would leave the client waiting for something not yet sent
// on.
TEST(ReverseProxy, FlushesEveryWriteAsItArrives) {
    auto first = std::make_shared<Latch>();
    auto second = std::make_shared<Latch>();
    TestServer backend([first, second](ResponseWriter& w, Request&) {
        w.header().set("Content-Type", "text/event-stream");
        // Sends the header with no body behind it, so the client can read it while the first event
        // is still held.
        w.flush();
        qel::http::offload(w, [first, second, &w] {
            first->wait();
            w.write("data: one\n\n");
            w.flush();
            // The second wait is set up only after the first event is flushed, which fixes the
            // order of the two. No flush follows the second write: the end of the reply has to
            // push it out.
            qel::http::offload(w, [second, &w] {
                second->wait();
                w.write("data: two\n\n");
            });
        });
    });
    TestServer front(proxyTo("http://127.0.0.1:" + std::to_string(backend.port)));
    RawClient cl(front.port);
    ASSERT_TRUE(cl.send(get("/events")));
    // The header arrives before any event has been written.
    EXPECT_EQ(cl.readLine(), "HTTP/1.1 200 OK");
    std::string head = readHead(cl);
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    // Each event arrives while the backend is still holding the next one.
    for (auto [latch, event] : {std::pair{first.get(), "data: one\n\n"}, std::pair{second.get(), "data: two\n\n"}}) {
        latch->open();
        // Each event is eleven bytes, "data: one" being nine and the two line ends two more, so
        // its chunk's size line is "b" in hexadecimal. The empty line read after the data is the
        // chunk's own line end.
        EXPECT_EQ(cl.readLine(), "b");
        EXPECT_EQ(cl.readExactly(11), event);
        EXPECT_EQ(cl.readLine(), "");
    }
}

// Where a read of the backend's reply ends must not change the reply the
// client gets: a chunked and a sized reply on one kept-alive connection,
// each cut once at every byte.
TEST(ReverseProxy, PassesOnRepliesThatArriveCutAnywhere) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n"
                                "3;e=1\r\nabc\r\n3\r\ndef\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-B: 2\r\n\r\nhello";
    std::atomic<std::size_t> cut{1};
    RawUpstream up([&](RawClient& c) {
        for (;;) {
            const std::string head = readHead(c, 1s);
            if (head.empty()) return;
            const std::string& reply = head.starts_with("GET /chunked") ? chunked : sized;
            const std::size_t at = std::min(cut.load(), reply.size() - 1);
            if (!sendCut(c, reply, at)) return;
        }
    });
    TestServer front(proxyTo(up.url()));
    for (; cut < chunked.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        RawClient cl(front.port);
        for (const auto& [path, body] : {std::pair{"/chunked", "abcdef"}, std::pair{"/sized", "hello"}}) {
            ASSERT_TRUE(cl.send(get(path)));
            const Reply r = cl.readReply();
            ASSERT_EQ(r.status, 200) << path;
            EXPECT_TRUE(r.complete) << path;
            EXPECT_EQ(r.body, body) << path;
            EXPECT_EQ(r.header("X-B"), "2") << path;
        }
    }
}

// The same for the client's side: pipelined requests with a sized and a
// chunked body, cut once at every byte, reach the backend whole.
TEST(ReverseProxy, ForwardsRequestsThatArriveCutAnywhere) {
    TestServer backend([](ResponseWriter& w, Request& r) {
        withWholeBody(w, r, [&w, &r](std::string body, std::error_code ec) {
            w.write(r.path + " " + body + (ec ? " broken" : ""));
        });
    });
    TestServer front(proxyTo("http://127.0.0.1:" + std::to_string(backend.port)));
    const std::string stream = "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                               "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "2;e=1\r\nde\r\n1\r\nf\r\n0\r\nX-T: 1\r\n\r\n"
                               "GET /c HTTP/1.1\r\nHost: t\r\n\r\n";
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        RawClient cl(front.port);
        ASSERT_TRUE(sendCut(cl, stream, cut));
        for (const char* body : {"/a abc", "/b def", "/c "}) {
            const Reply r = cl.readReply();
            ASSERT_EQ(r.status, 200) << body;
            EXPECT_EQ(r.body, body);
        }
    }
}

TEST(ReverseProxy, AnswersBadGatewayWithAnEmptyBody) {
    int closedPort;
    {
        // Borrows a port and gives it back when the block ends, which leaves a port with no
        // listener, so that connecting to it fails.
        RawUpstream gone([](RawClient&) {});
        closedPort = gone.port;
    }
    // Accepts the request and returns without a word. This covers a failure after the request went
    // up, where the closed port covers one before it.
    RawUpstream hangsUp([](RawClient& c) { readHead(c); });
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closedPort), hangsUp.url()}) {
        SCOPED_TRACE(url);
        TestServer front(proxyTo(url));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/x")));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_FALSE(r.has("Content-Type"));
    }

    // A backend that closes after every reply: the next request through a
    // pooled connection it already closed still gets through.
    RawUpstream oneShot([](RawClient& c) {
        readHead(c);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TestServer front(proxyTo(oneShot.url()));
    RawClient cl(front.port);
    // The client keeps one connection for the three requests although the upstream connection
    // behind it is gone after each reply.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cl.send(get("/again")));
        EXPECT_EQ(cl.readReply().body, "ok");
    }
}

// Each reply stops short of what its framing promised: ten bytes of a declared hundred, or one
// chunk of a (ten) bytes with no last chunk. With the 200 already out, cutting the connection is
// how the client learns of it.
TEST(ReverseProxy, AbortsTheClientWhenTheReplyBreaksOff) {
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        RawUpstream up([&reply](RawClient& c) {
            readHead(c);
            c.send(reply);
            // Gives the status and the ten bytes time to reach the client before the close.
            // Otherwise the failure could be seen before anything had gone out, which is a
            // different case.
            std::this_thread::sleep_for(100ms);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/x")));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "0123456789");
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(cl.closedWithin(2s));
    }
}

// A value folded over lines (obs-fold) reaches the client joined by
// spaces, whichever read its pieces came in, and the fields around it whole.
TEST(ReverseProxy, JoinsAFoldedReplyValueWhateverReadsItCameIn) {
    // X-Fold spreads a, b and c over three lines with a tab and blanks around them, and comes out
    // as "a b c". X-Empty has nothing on its first line, so its value is "d" with no blank in
    // front.
    const std::string reply = "HTTP/1.1 200 OK\r\nX-Before: 1\r\nX-Fold: a\r\n\t b\r\n c \r\n"
                              "X-Empty:\r\n d\r\nX-After: 2\r\nContent-Length: 2\r\n\r\nok";
    // Zero sends the reply in one piece. The next two cuts fall right before a continuation line,
    // where the value looks finished until the blank or tab arrives; the last falls after the
    // folded fields.
    for (const std::size_t split : {std::size_t{0}, reply.find("\t b"), reply.find(" c "), reply.find("X-After")}) {
        SCOPED_TRACE(split);
        RawUpstream up([&reply, split](RawClient& b) {
            readHead(b);
            b.send(reply.substr(0, split));
            // The pause makes the two parts likely to arrive in separate reads rather than merged
            // into one.
            std::this_thread::sleep_for(50ms);
            b.send(reply.substr(split));
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/folded")));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("X-Before"), "1");
        EXPECT_EQ(r.header("X-Fold"), "a b c");
        EXPECT_EQ(r.header("X-Empty"), "d");
        EXPECT_EQ(r.header("X-After"), "2");
        EXPECT_EQ(r.body, "ok");
    }
}

// Canned replies, each as a backend that keeps its connection open or one
// that closes it after the reply, and what the client gets of it. A reply
// broken before any of it went out is a 502; one broken after that cuts
// the client off; nothing waits for a backend that sent all it will.
TEST(ReverseProxy, JudgesEachCannedReplyByItsFraming) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string reply;  // what follows a "|" comes a moment later
        bool closes;        // the backend closes after the reply, else keeps the connection
        int status;
        std::string body;
        bool complete;      // else the client's connection was cut
    };
    const Case cases[] = {
        {"bare LF chunk lines, kept", chunked + "5\nhello\n0\n\n", false, 200, "hello", true},
        {"bare LF chunk lines, closed", chunked + "5\nhello\n0\n\n", true, 200, "hello", true},
        {"chunk size not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, 502, "", true},
        {"size line never ends", chunked + "|5;" + std::string(100000, 'x'), false, 200, "", false},
        {"no line end after chunk data", chunked + "5\r\nhelloXY0\r\n\r\n", false, 200, "hello", false},
        {"bad chunk after data went out", chunked + "5\r\nhello\r\nzz\r\n", false, 200, "hello", false},
        {"closed before the last chunk", chunked + "5\r\nhello\r\n", true, 200, "hello", false},
        {"forbidden trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n"
                              "2\r\nok\r\n0\r\nContent-Length: 99\r\n\r\n", false, 200, "ok", true},
        {"status 099", "HTTP/1.1 099 Odd\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok", false, 502, "", true},
        {"status 600", "HTTP/1.1 600 Odd\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok", false, 502, "", true},
        {"coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, 502, "", true},
        {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "2\r\nok\r\n0\r\n\r\n", false, 502, "", true},
        {"bare LF in the header", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 502, "", true},
        {"body until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 200, "until close", true},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!", false, 502, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto finished = std::make_shared<Latch>();
        RawUpstream up([&c, finished](RawClient& b) {
            readHead(b);
            const std::size_t bar = c.reply.find('|');
            b.send(c.reply.substr(0, bar));
            if (bar != std::string::npos) {
                std::this_thread::sleep_for(100ms);
                b.send(c.reply.substr(bar + 1));
            }
            if (!c.closes) finished->wait(5s);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(cl.send(get("/canned")));
        Reply r = cl.readReply(false, 3s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(r.status, c.status) << r.statusLine;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.complete, c.complete);
        EXPECT_FALSE(r.has("X-Up"));
        if (!c.complete) {
            EXPECT_TRUE(cl.closedWithin(2s));
        }
        finished->open();
    }
}

TEST(ReverseProxy, PassesOneLengthListedSeveralWaysAsOnePlainField) {
    const struct {
        const char *request, *status, *fields;
        std::string body;
    } cases[] = {
        {"GET", "200 OK", "Content-Length: 2\r\nContent-Length: 02", "ok"},
        {"GET", "200 OK", "Content-Length: 2, 2", "ok"},
        {"HEAD", "200 OK", "Content-Length: 2, 2", ""},
        {"GET", "304 Not Modified", "Content-Length: 2, 2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.status + " " + c.fields);
        RawUpstream up([&c](RawClient& b) {
            readHead(b);
            b.send(std::string("HTTP/1.1 ") + c.status + "\r\n" + c.fields + "\r\n\r\n" + c.body);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(std::string(c.request) + " /l HTTP/1.1\r\nHost: t\r\n\r\n"));
        const Reply r = cl.readReply(std::string_view(c.request) == "HEAD" || std::string_view(c.status) != "200 OK");
        std::vector<std::string> lengths;
        for (const auto& [name, value] : r.headers)
            if (qel::iequals(name, "Content-Length")) lengths.push_back(value);
        EXPECT_EQ(lengths, std::vector<std::string>{"2"});
        EXPECT_EQ(r.body, c.body);
    }
}

// A header's budget (1 MiB each way) may go to one field: a large Cookie
// up, a large Content-Security-Policy down; past the budget the reply is
// a 502.
TEST(ReverseProxy, PassesOneFieldAsLargeAsTheHeaderBudget) {
    struct Case {
        std::size_t cookie;   // the request's Cookie
        std::size_t policy;   // the reply's Content-Security-Policy
        int status;
    };
    // The third case fits closely: status line, field names, line ends and Content-Length add 65
    // bytes to a value of 1048576 - 200, which makes 1048441, or 135 under 1 MiB. In the last case
    // the value alone fills the budget, so the rest of the header goes past it.
    const Case cases[] = {{100 * 1024, 10, 200}, {10, 100 * 1024, 200}, {100 * 1024, (1 << 20) - 200, 200},
                          {10, 1 << 20, 502}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cookie) + " up, " + std::to_string(c.policy) + " down");
        const std::string cookie(c.cookie, 'c');
        const std::string policy(c.policy, 'p');
        auto seen = std::make_shared<std::string>();
        RawUpstream up([seen, policy](RawClient& b) {
            *seen = readHead(b);
            b.send("HTTP/1.1 200 OK\r\nContent-Security-Policy: " + policy + "\r\nContent-Length: 2\r\n\r\nok");
            b.closedWithin(2s);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/big", "Cookie: " + cookie + "\r\n")));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, c.status);
        // Checked for the 502 as well: the request went up whole, and it is the reply that was too
        // large. The line ends on both sides of the search make sure the value was not cut.
        EXPECT_NE(seen->find("\nCookie: " + cookie + "\n"), std::string::npos);
        if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Security-Policy"), policy);
            EXPECT_EQ(r.body, "ok");
        }
    }
}

TEST(ReverseProxy, NeverTakesBytesAfterAWholeReplyForTheNextOne) {
    auto conns = std::make_shared<std::atomic<int>>(0);
    RawUpstream up([conns](RawClient& b) {
        // Counts from 1, so the first connection accepted is the one that adds the unasked reply.
        const int n = ++*conns;
        for (;;) {
            const std::string head = readHead(b, 1s);
            if (head.empty()) return;
            // The first connection adds a reply nobody asked for.
            const std::string extra = n == 1 ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged" : "";
            // Both replies leave in one send, so the extra bytes can already lie behind "ok" when
            // the proxy finishes with the first. Were they kept for the next request on that
            // connection, the second GET would be answered with "forged".
            b.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + extra);
        }
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cl.send(get("/again")));
        EXPECT_EQ(cl.readReply().body, "ok");
    }
}

// Interim replies reach the client as the backend sends them, before the
// final one, each once, and never an HTTP/1.0 client.
TEST(ReverseProxy, PassesInterimRepliesOnAsTheyArrive) {
    auto step = std::make_shared<Latch>();
    RawUpstream up([step](RawClient& b) {
        const std::string head = readHead(b);
        if (head.find("Content-Length: 4") != std::string::npos) {
            // Answers the expectation, and once more with the reply.
            b.send("HTTP/1.1 100 Continue\r\n\r\n");
            b.readExactly(4);
            b.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        b.send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: X-Hop\r\nX-Hop: 1\r\n\r\n");
        step->wait(5s);
        b.send("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
               "HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    TestServer front(proxyTo(up.url()));

    RawClient cl(front.port);
    ASSERT_TRUE(cl.send(get("/hints")));
    // The first hint comes while the backend still holds the rest.
    Reply r = cl.readReply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 103 Early Hints");
    EXPECT_EQ(r.header("Link"), "</s.css>; rel=preload");
    EXPECT_FALSE(r.has("X-Hop"));
    EXPECT_FALSE(r.has("Connection"));
    step->open();
    std::vector<std::string> lines;
    for (r = cl.readReply(); r.status / 100 == 1; r = cl.readReply()) lines.push_back(r.statusLine);
    // The client sent no Expect, so a 100 from the backend is as much news
    // to it as any other interim reply.
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 102 Processing", "HTTP/1.1 100 Continue",
                                                "HTTP/1.1 103 Early Hints"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");

    // The backend's first 100 lets the client on at once; its second adds
    // nothing.
    RawClient expects(front.port);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(expects.send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(expects.readLine(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(expects.readLine(), "");
    ASSERT_TRUE(expects.send("data"));
    r = expects.readReply();
    EXPECT_EQ(r.status, 201) << r.statusLine;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 800ms) << "the body waited out the wait for a 100";

    RawClient old(front.port);
    ASSERT_TRUE(old.send("GET /hints HTTP/1.0\r\nHost: t\r\n\r\n"));
    r = old.readReply();
    EXPECT_EQ(r.status, 200) << r.statusLine;
    EXPECT_EQ(r.body, "done");
}

// A client that expects "100 Continue" is invited to send its body only
// once the backend was asked: by the backend's own 100 (above), or after a
// while without one. A final reply that comes first turns the body away
// before the client was invited to send it. A client that sent its body
// at once waits for nothing.
TEST(ReverseProxy, AsksTheBackendBeforeInvitingABody) {
    RawUpstream up([](RawClient& b) {
        const std::string head = readHead(b);
        if (head.rfind("GET /next ", 0) == 0) {
            b.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        } else if (head.find("Expect: 100-continue") == std::string::npos) {
            b.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 14\r\n\r\nno expectation");
        } else if (head.find("/refuse") != std::string::npos) {
            b.send("HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (head.find("/turn-away") != std::string::npos) {
            b.send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        } else {
            // Knows nothing of expectations: takes the body when it comes.
            const std::string body = b.readExactly(4);
            b.send("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n" + body);
        }
    });
    TestServer front(proxyTo(up.url()));

    RawClient refused(front.port);
    ASSERT_TRUE(refused.send("PUT /refuse HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                             "Content-Length: 100000000\r\n\r\n"));
    Reply r = refused.readReply();
    EXPECT_EQ(r.status, 413) << r.statusLine;
    // Whether the client sends its body now is its own choice: the
    // connection can carry nothing after it.
    EXPECT_TRUE(refused.closedWithin(5s));

    RawClient silent(front.port);
    ASSERT_TRUE(silent.send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(silent.readLine(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(silent.readLine(), "");
    ASSERT_TRUE(silent.send("data"));
    r = silent.readReply();
    EXPECT_EQ(r.status, 201) << r.statusLine << r.body;
    EXPECT_EQ(r.body, "data");

    const std::string eagerPut = "PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata";
    RawClient eager(front.port);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(eager.send(eagerPut));
    r = eager.readReply();
    EXPECT_EQ(r.status, 201) << r.statusLine << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 800ms) << "the body waited for a 100 it made moot";

    // Refused, its body is drained like any other, and the request behind
    // it answered.
    RawClient pipelined(front.port);
    ASSERT_TRUE(pipelined.send("PUT /turn-away HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata"
                               "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(pipelined.readReply().status, 401);
    r = pipelined.readReply();
    EXPECT_EQ(r.status, 200) << r.statusLine;
    EXPECT_EQ(r.body, "next");
}

TEST(ReverseProxy, ClientGoingAwayCancelsTheForwardedRequest) {
    auto cancelled = std::make_shared<Latch>();
    auto arrived = std::make_shared<Latch>();
    RawUpstream up([cancelled, arrived](RawClient& c) {
        readHead(c);
        arrived->open();
        // The backend sends no reply and just watches for the proxy to close the connection, which
        // is the sign that the forwarded request was given up.
        if (c.closedWithin(5s)) cancelled->open();
    });
    TestServer front(proxyTo(up.url()));
    {
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/slow")));
        // Leaving the block closes the client. Waiting until the backend has the request makes
        // sure that one already forwarded is cancelled, not one that was never sent.
        ASSERT_TRUE(arrived->wait());
    }
    EXPECT_TRUE(cancelled->wait(3s));
}

// After the 101 the proxy copies bytes both ways. The test covers bytes that arrive together with
// a header, bytes sent later, and the passing on of the client's end.
TEST(ReverseProxy, TunnelsAnAcceptedUpgrade) {
    auto seen = std::make_shared<std::string>();
    auto upstreamSawEnd = std::make_shared<Latch>();
    RawUpstream up([seen, upstreamSawEnd](RawClient& c) {
        *seen = readHead(c);
        // The greeting goes out in the same send as the header, so the proxy may read it along
        // with the header and then has to pass those bytes on first.
        c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Accept: abc\r\n\r\nhello from upstream");
        // Echo what the client sends until it goes.
        for (;;) {
            std::string got = c.readExactly(1, 5s);
            if (got.empty()) break;
            c.send(got);
        }
        upstreamSawEnd->open();
    });
    TestServer front(proxyTo(up.url()));
    {
        RawClient cl(front.port);
        // "early" is sent before the switch has been accepted. It must be kept and sent up once
        // the tunnel stands, and its echo arrives after the nineteen bytes of greeting.
        ASSERT_TRUE(cl.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: k\r\n\r\nearly"));
        EXPECT_EQ(cl.readLine(), "HTTP/1.1 101 Switching Protocols");
        std::string head = readHead(cl);
        EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos);
        EXPECT_NE(head.find("Sec-WebSocket-Accept: abc"), std::string::npos);
        EXPECT_EQ(cl.readExactly(19), "hello from upstream");
        EXPECT_EQ(cl.readExactly(5), "early");
        ASSERT_TRUE(cl.send("ping"));
        EXPECT_EQ(cl.readExactly(4), "ping");
    }
    // The client closed at the end of the block. The proxy has to close the upstream side too, or
    // the echo loop would run on until its read gives up after five seconds.
    EXPECT_TRUE(upstreamSawEnd->wait());
    // The client's "keep-alive, Upgrade" goes up as "Upgrade" alone: keep-alive concerned the
    // client's connection, while the upgrade is the one hop-by-hop request carried on.
    EXPECT_NE(seen->find("Connection: Upgrade\n"), std::string::npos);
    EXPECT_NE(seen->find("Upgrade: websocket\n"), std::string::npos);
}

// An upstream that takes requests on each connection in turn and, for
// request number dropAt of its first connection, reads it and closes
// without a word, as a backend that did the work and then went away.
struct DroppingUpstream {
    // The three shared members stand before up because members are initialised in the order they
    // are declared, and the constructor copies them into the callback it gives to up.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<int>> conns = std::make_shared<std::atomic<int>>(0);
    RawUpstream up;
    explicit DroppingUpstream(int dropAt)
        : up([seen = seen, mu = mu, conns = conns, dropAt](RawClient& c) {
              // The first connection gets number 0 and is the only one that drops a request; a
              // repeat on a new connection is answered.
              const int conn = (*conns)++;
              for (int n = 0;; ++n) {
                  // Idle pooled connections stay open; the test does not wait for them.
                  const std::string head = readHead(c, 1s);
                  if (head.empty()) return;
                  {
                      std::lock_guard lock(*mu);
                      // Noted before the drop is decided, so a request that got no answer counts
                      // as seen. A GET sent twice therefore shows as two entries.
                      seen->push_back(head.substr(0, head.find(' ')));
                  }
                  // Counted from 0 on the connection, so a dropAt of 1 means its second request.
                  if (conn == 0 && n == dropAt) return;
                  c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
              }
          }) {}
    // Returns a copy made under the lock, because the callback may still be adding to the list.
    std::vector<std::string> methods() {
        std::lock_guard lock(*mu);
        return *seen;
    }
};

TEST(ReverseProxy, SendsAgainOnlyWhatAClientCouldReplay) {
    struct Case {
        std::string request;
        int status;
        std::vector<std::string> seen;   // by the backend, after the warm-up GET
    };
    // GET, HEAD and OPTIONS without a body are sent twice. POST, DELETE and PUT are sent once and
    // end in a 502, since the backend may have done the work already. An idempotency key, under
    // either name, lets a POST be repeated, and a GET with a body is not repeated.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\nHost: t\r\n\r\n", 200, {"GET", "GET"}},
        {"HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", 200, {"HEAD", "HEAD"}},
        {"OPTIONS /x HTTP/1.1\r\nHost: t\r\n\r\n", 200, {"OPTIONS", "OPTIONS"}},
        {"POST /x HTTP/1.1\r\nHost: t\r\n\r\n", 502, {"POST"}},
        {"DELETE /x HTTP/1.1\r\nHost: t\r\n\r\n", 502, {"DELETE"}},
        {"PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 502, {"PUT"}},
        {"POST /x HTTP/1.1\r\nHost: t\r\nIdempotency-Key: k1\r\n\r\n", 200, {"POST", "POST"}},
        {"POST /x HTTP/1.1\r\nHost: t\r\nX-Idempotency-Key: k1\r\n\r\n", 200, {"POST", "POST"}},
        {"GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab", 502, {"GET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        DroppingUpstream up(1);
        TestServer front(proxyTo(up.up.url()));
        RawClient cl(front.port);
        // The first request leaves a connection in the pool; the backend
        // takes the second on it and drops it.
        ASSERT_TRUE(cl.send(get("/warm")));
        ASSERT_EQ(cl.readReply().status, 200);
        ASSERT_TRUE(cl.send(c.request));
        // A HEAD reply carries no body, so the reader must be told not to wait for the two bytes
        // its Content-Length declares.
        EXPECT_EQ(cl.readReply(c.request.starts_with("HEAD")).status, c.status);
        auto seen = up.methods();
        // Has to come before the erase, which is undefined on an empty vector. The entry erased is
        // the warm-up GET.
        ASSERT_FALSE(seen.empty());
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.seen);
    }
}

// Unlike a request dropped after it was read, this POST meets a connection that was closed before
// it was sent. The backend cannot have seen it, so a new connection may carry it although a POST
// is not otherwise repeated.
TEST(ReverseProxy, TakesANewConnectionWhenThePooledOneWasClosedWhileIdle) {
    auto bodies = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    // Every connection serves one request and is closed by the backend a
    // moment later, as a backend with a short keep-alive does.
    RawUpstream up([bodies, mu](RawClient& c) {
        const std::string head = readHead(c);
        std::string body;
        // The body is read only when the header declares one; waiting for five bytes after the GET
        // would hold up its reply.
        if (head.find("Content-Length: 5") != std::string::npos) body = c.readExactly(5);
        {
            std::lock_guard lock(*mu);
            bodies->push_back(head.substr(0, head.find(' ')) + " " + body);
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::this_thread::sleep_for(50ms);
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    ASSERT_TRUE(cl.send(get("/first")));
    ASSERT_EQ(cl.readReply().status, 200);
    // The backend closes about 50 ms after its reply, so by now the close has had time to reach
    // the pooled connection.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(cl.send("POST /pay HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(cl.readReply().status, 200);
    std::lock_guard lock(*mu);
    // The GET's entry ends in a blank because its body is empty. A single POST entry shows that
    // the payment was not delivered twice.
    EXPECT_EQ(*bodies, (std::vector<std::string>{"GET ", "POST hello"}));
}

TEST(ReverseProxy, HearsAnEarlyReplyWhileTheUploadGoesOn) {
    // The backend refuses an upload as soon as it sees the header and reads
    // no further, as one answering 413 does.
    RawUpstream up([](RawClient& c) {
        readHead(c);
        c.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big\n");
        // Keeps the connection open without reading from it, so the upload backs up and the reply
        // has to get through while sending is stuck.
        std::this_thread::sleep_for(2s);
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    // Far more than every socket buffer on the way can hold.
    const std::size_t total = 64u << 20;
    ASSERT_TRUE(cl.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
    std::atomic<bool> stop{false};
    // The upload runs beside the read below. It is 1024 pieces of 64 KiB, and a client that sent
    // them all before reading could block for good once the buffers were full.
    std::thread uploader([&] {
        const std::string piece(64 * 1024, 'u');
        for (std::size_t sent = 0; sent < total && !stop; sent += piece.size())
            if (!cl.send(piece)) break;
    });
    Reply r = cl.readReply(false, 5s);
    stop = true;
    // The flag is looked at only between pieces. Shutting down the sending side also ends a send
    // that is blocked, so the join cannot hang on it.
    cl.shutdownWrite();
    uploader.join();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "too big\n");
}

TEST(ReverseProxy, CarriesTrailersBothWays) {
    auto seen = std::make_shared<std::string>();
    RawUpstream up([seen](RawClient& c) {
        *seen = readHead(c);
        // The chunked body to its end, trailers included.
        for (;;) {
            // Reads the raw chunked form line by line: "3", "abc", "0", the trailers, and the
            // empty line that ends them. The chunk's data counts as a line here because it holds
            // no line end.
            auto line = c.readLine();
            if (!line) return;
            *seen += *line + "\n";
            if (*line == "") break;
        }
        // The reply's trailers mix what may pass with what may not: Content-Length is framing,
        // X-Reply-Hop is named by Connection and Set-Cookie belongs in a header. X-Unannounced
        // passes although Trailer did not list it.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: X-Reply-Hop\r\n"
               "Trailer: X-Reply-Sum, Content-Length, X-Reply-Hop\r\n\r\n2\r\nok\r\n0\r\nX-Reply-Sum: 42\r\n"
               "Content-Length: 99\r\nSet-Cookie: s=1\r\nX-Reply-Hop: 1\r\nX-Unannounced: yes\r\n\r\n");
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    // Besides its own, the client slips in as trailers what the header
    // rules would have dropped or replaced: none of it reaches the backend.
    ASSERT_TRUE(cl.send("POST /sum HTTP/1.1\r\nHost: t\r\nTe: trailers\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: X-Hop\r\nTrailer: X-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 7\r\n"
                        "x-director: forged\r\nX-Forwarded-For: 6.6.6.6\r\nX-Hop: 1\r\nConnection: X-Other\r\n"
                        "Host: evil.example\r\nAuthorization: Basic eA==\r\nCookie: s=1\r\n"
                        "Content-Type: text/evil\r\nContent-Digest: sha-256=:AA==:\r\nX-Sum-2: 8\r\n\r\n"));
    EXPECT_EQ(cl.readLine(), "HTTP/1.1 200 OK");
    const std::string head = readHead(cl);
    EXPECT_NE(head.find("Transfer-Encoding: chunked\n"), std::string::npos) << head;
    // The announcement is filtered by the same rules, so of its three names only the one that may
    // really follow is left.
    EXPECT_NE(head.find("Trailer: X-Reply-Sum\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    std::string rest;
    // Reads a byte at a time up to the empty line after the trailers, so the raw chunk framing can
    // be compared too. An empty read means a close or a timeout and ends the loop.
    while (rest.find("\r\n\r\n") == std::string::npos) {
        const std::string more = cl.readExactly(1, 2s);
        if (more.empty()) break;
        rest += more;
    }
    EXPECT_EQ(rest, "2\r\nok\r\n0\r\nX-Reply-Sum: 42\r\nX-Unannounced: yes\r\n\r\n");
    EXPECT_NE(seen->find("Te: trailers\n"), std::string::npos) << *seen;
    // Everything from the last chunk on is compared, so an extra trailer fails the test as surely
    // as a lost one. Content-Digest and X-Sum-2 pass although only X-Sum was announced.
    EXPECT_EQ(seen->substr(seen->find("\n0\n")), "\n0\nX-Sum: 7\nContent-Digest: sha-256=:AA==:\nX-Sum-2: 8\n\n") << *seen;
}

TEST(ReverseProxy, AnswersPipelinedRequestsInOrderWhileOneIsPending) {
    RawUpstream up([](RawClient& c) {
        for (;;) {
            const std::string head = readHead(c, 1s);
            if (head.empty()) return;
            // Skips the four characters of "GET " and takes all up to the next blank. For "GET
            // /slow HTTP/1.1" that blank is at 9, so five characters are taken.
            const std::string target = head.substr(4, head.find(' ', 4) - 4);
            if (target == "/slow") std::this_thread::sleep_for(300ms);
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
        }
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    // Two requests go in one send, and the third follows after 100 ms, while the backend still
    // holds /slow for 300 ms. They thus wait in both ways: already read with the first, and
    // arriving during it.
    ASSERT_TRUE(cl.send(get("/slow") + get("/a")));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(cl.send(get("/b")));
    EXPECT_EQ(cl.readReply().body, "/slow");
    EXPECT_EQ(cl.readReply().body, "/a");
    EXPECT_EQ(cl.readReply().body, "/b");
}

// A body that arrives faster than it goes on never leaves the proxy's
// read empty-handed: one-byte chunks, each passed on by a write of its own,
// cost far more to pass on than to send. The connections sharing its loop
// are still served meanwhile, for an upload and a download alike.
TEST(ReverseProxy, SharesItsLoopWithOthersWhileABodyNeverRunsDry) {
    std::string block;
    while (block.size() < (1u << 20)) block += "1\r\nx\r\n";
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        std::atomic<bool> stop{false};
        // Takes in whatever comes, as fast as it comes.
        auto swallow = [&stop](RawClient& c) {
            while (!stop && c.fill(1s)) c.pending().clear();
        };
        RawUpstream up([&](RawClient& c) {
            if (upload) return swallow(c);
            readHead(c);
            if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
            while (!stop && c.send(block)) {
            }
        });
        Handler proxy = proxyTo(up.url());
        TestServer front([proxy](ResponseWriter& w, Request& r) {
            if (r.path == "/ping") w.write("pong");
            else proxy(w, r);
        });
        RawClient flood(front.port);
        std::thread flooding([&] {
            if (!upload) {
                if (flood.send(get("/down"))) swallow(flood);
                return;
            }
            if (!flood.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
            while (!stop && flood.send(block)) {
            }
        });
        std::this_thread::sleep_for(300ms);
        // Connections take the loops in turn, so one of two shares the flood's.
        auto worst = std::chrono::steady_clock::duration::zero();
        for (int i = 0; i < 2; ++i) {
            RawClient cl(front.port);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(cl.send(get("/ping")));
            EXPECT_EQ(cl.readReply(false, 10s).body, "pong");
            worst = std::max(worst, std::chrono::steady_clock::now() - start);
        }
        stop = true;
        flood.shutdownBoth();
        flooding.join();
        // Answered in milliseconds as a rule; without turns, not before the
        // flood ends.
        EXPECT_LT(worst, 3s);
    }
}

// Covers two replies the proxy writes itself, a 502 when the backend cannot be reached and the 101
// that opens a tunnel. Neither may wipe out the fields a handler in front has set.
TEST(ReverseProxy, KeepsHeadersSetInFrontOnItsOwnReplies) {
    int closedPort;
    {
        RawUpstream gone([](RawClient&) {});
        closedPort = gone.port;
    }
    RawUpstream upgrades([](RawClient& c) {
        readHead(c);
        c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
        c.closedWithin(2s);
    });
    const std::pair<std::string, int> cases[] = {{"http://127.0.0.1:" + std::to_string(closedPort), 502},
                                                 {upgrades.url(), 101}};
    for (const auto& [url, status] : cases) {
        SCOPED_TRACE(url);
        Handler proxy = proxyTo(url);
        TestServer front([proxy](ResponseWriter& w, Request& r) {
            w.header().add("Set-Cookie", "in=front");
            proxy(w, r);
        });
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
        // Reads the header alone: after a 101, what follows is tunnel data and not a body.
        Reply r = cl.readReply(true);
        EXPECT_EQ(r.status, status) << r.statusLine;
        EXPECT_EQ(r.header("Set-Cookie"), "in=front");
    }
}

// The client declares more than it sends, three bytes of ten or two of a five-byte chunk, and then
// stays silent with its connection open. The server's idle limit has to end both sides.
TEST(ReverseProxy, GivesUpAnUploadThatStopsArriving) {
    // The stall comes after the first body bytes and, in the chunked case,
    // in the middle of a chunk.
    const std::string requests[] = {
        "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
        "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    };
    for (const std::string& request : requests) {
        auto ended = std::make_shared<Latch>();
        RawUpstream up([ended](RawClient& c) {
            readHead(c);
            if (c.closedWithin(5s)) ended->open();
        });
        qel::http::ServerOptions opts;
        // Set far below the three seconds allowed for the closes, so it is this limit the test
        // sees at work.
        opts.bodyIdleTimeout = 300ms;
        TestServer front(proxyTo(up.url()), opts);
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(request));
        EXPECT_TRUE(cl.closedWithin(3s));
        // The backend must be let go as well, or it would go on waiting for the rest of a body
        // that will not come.
        EXPECT_TRUE(ended->wait(3s));
    }
}

TEST(ReverseProxy, RefusesChunkedFramingPastItsCapsWithABadRequest) {
    // The client's framing that comes with the header ("0\r\n" here) is
    // already buffered when the body's first read finds it too short.
    struct Case {
        const char* name;
        std::string start;
        std::string repeated;
    };
    // The first two repeat a text without a line end, so a single line grows without bound. The
    // third repeats complete trailer lines, so no line is long but the section has no end.
    const Case cases[] = {
        {"endless extension", "5;x=", std::string(4096, 'e')},
        {"endless trailer line", "0\r\nX-T: ", std::string(4096, 't')},
        {"endless trailer section", "0\r\n", "X-T: 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawUpstream up([](RawClient& u) {
            readHead(u);
            u.closedWithin(5s);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        std::thread sender([&] {
            // The header and the start of the framing go first and the flood follows after a
            // pause, so the limit is met in later reads and not in the one that brought the
            // header.
            if (!cl.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start)) return;
            std::this_thread::sleep_for(100ms);
            std::string block;
            while (block.size() < 65536) block += c.repeated;
            // Sends at most 8 MiB, 128 blocks of 64 KiB, and stops at the first send that fails,
            // which is expected once the server has closed.
            for (std::size_t sent = 0; sent < (8u << 20) && cl.send(block);) sent += block.size();
        });
        Reply r = cl.readReply(false, 10s);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(cl.closedWithin(5s));
        // Ends a send that may still be blocked, so the join below returns.
        cl.shutdownBoth();
        sender.join();
    }
}

TEST(ReverseProxy, RefusesABodyThatBreaksItsFramingAfterTheRequestWentUp) {
    // The first chunk goes up with the head; the framing breaks in the next
    // read, before the side waiting for the reply has even started, and
    // that side must not go on waiting for a backend that never answers.
    RawUpstream up([](RawClient& u) {
        // Takes the request and stays silent for up to five seconds, so the answer the client gets
        // can only be the proxy's own.
        readHead(u);
        u.closedWithin(5s);
    });
    TestServer front(proxyTo(up.url()));
    RawClient cl(front.port);
    // The chunk declares three bytes, and "def" stands where its line end should be. From there on
    // nobody can tell where the next request starts, so the GET behind it must not be served: the
    // client gets one 400 and then the close.
    ASSERT_TRUE(cl.send("POST /m HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"
                        "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"));
    const Reply r = cl.readReply(false, 5s);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(cl.closedWithin(5s));
}

// Chunks that arrive together go upstream together, however small, and a
// body whose framing breaks after some of them still ends in a 400.
TEST(ReverseProxy, PassesBufferedChunksOnTogether) {
    struct Seen {
        std::mutex mu;
        std::string data, trailers;
        int chunks = 0;
    };
    auto seen = std::make_shared<Seen>();
    RawUpstream up([seen](RawClient& u) {
        readHead(u);
        for (;;) {
            const auto line = u.readLine();
            if (!line) return;
            const std::size_t size = std::stoul(*line, nullptr, 16);
            if (size == 0) break;
            const std::string data = u.readExactly(size + 2);
            std::lock_guard lock(seen->mu);
            seen->data += data.substr(0, size);
            ++seen->chunks;
        }
        for (;;) {
            const auto line = u.readLine();
            if (!line || line->empty()) break;
            std::lock_guard lock(seen->mu);
            seen->trailers += *line + "\n";
        }
        u.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TestServer front(proxyTo(up.url()));
    std::string ones;
    for (int i = 0; i < 200; ++i) ones += "1\r\na\r\n";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string data;   // what the backend got, for a good body
    };
    const Case cases[] = {
        {"one-byte chunks and trailers", ones + "0\r\nX-T: 1\r\n\r\n", 200, std::string(200, 'a')},
        {"chunks, then broken framing", ones + "ZZ\r\n", 400, ""},
        {"chunks, then a chunk size past its cap", ones + std::string(4100, '0') + "1\r\nb\r\n0\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(seen->mu);
            seen->data.clear();
            seen->trailers.clear();
            seen->chunks = 0;
        }
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"));
        // The head on its own, so the body comes in reads of the body's own.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(cl.send(c.body));
        const Reply r = cl.readReply(false, 5s);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(cl.closedWithin(5s));
            continue;
        }
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->data, c.data);
        EXPECT_EQ(seen->trailers, "X-T: 1\n");
        EXPECT_LE(seen->chunks, 3);
    }
}

// The same for a reply: the chunks the backend wrote together reach the
// client together, with the trailer after them; a reply whose framing
// breaks after them is cut off, never passed as whole.
TEST(ReverseProxy, PassesBufferedReplyChunksOnTogether) {
    std::string ones;
    for (int i = 0; i < 200; ++i) ones += "1\r\na\r\n";
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken after the chunks" : "whole");
        RawUpstream up([&](RawClient& c) {
            readHead(c);
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n" + ones +
                   (broken ? "ZZ\r\n" : "0\r\nX-T: 1\r\n\r\n"));
            readHead(c, 1s);
        });
        TestServer front(proxyTo(up.url()));
        RawClient cl(front.port);
        ASSERT_TRUE(cl.send(get("/rows")));
        ASSERT_EQ(cl.readReply(true).status, 200);
        std::string data, trailers;
        int chunks = 0;
        bool ended = false;
        while (auto line = cl.readLine()) {
            const std::size_t n = std::stoul(*line, nullptr, 16);
            if (n == 0) {
                while (auto t = cl.readLine()) {
                    if (t->empty()) break;
                    trailers += *t + "\n";
                }
                ended = true;
                break;
            }
            data += cl.readExactly(n);
            ++chunks;
            if (cl.readExactly(2) != "\r\n") break;
        }
        EXPECT_EQ(data, std::string(200, 'a'));
        EXPECT_LE(chunks, 3);
        EXPECT_EQ(ended, !broken);
        if (!broken) EXPECT_EQ(trailers, "X-T: 1\n");
        else EXPECT_TRUE(cl.closedWithin(5s));
    }
}

}  // namespace
