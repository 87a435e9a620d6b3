// The HTTP server over real loopback sockets, spoken to byte by byte.
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http_test_util.h"

namespace {

using namespace qel::testing;
using qel::http::Handler;
using qel::http::Request;
using qel::http::ResponseWriter;
using qel::http::ServerOptions;

// Echoes what the server made of the request, and its body.
Handler echoHandler() {
    return [](ResponseWriter& w, Request& r) {
        // The callback holds w and r by reference, so both have to stay alive until the body has
        // been read. A body error does not change the status; it is reported in a field of its
        // own.
        withWholeBody(w, r, [&w, &r](std::string body, std::error_code ec) {
            w.header().set("X-Method", r.method);
            w.header().set("X-Path", r.path);
            w.header().set("X-Query", r.rawQuery);
            w.header().set("X-Target", r.target);
            w.header().set("X-Peer", r.peer);
            w.header().set("X-Loopback", r.loopbackPeer ? "1" : "0");
            w.header().set("X-Version", std::to_string(r.version));
            // Chunked is asked first, and the length is read only when the optional holds one.
            w.header().set("X-Framing", r.chunked ? "chunked"
                                        : r.contentLength ? "length " + std::to_string(*r.contentLength)
                                                          : "none");
            if (ec) w.header().set("X-Body-Error", ec.message());
            w.write(body);
        });
    };
}

// Each case states both what the reply announces and what the connection then does, so a reply
// that says one thing while the server does the other fails.
TEST(HttpServer, KeepsConnectionsAliveAsEachVersionAllows) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        const char* connection;   // the reply's Connection field
        bool staysOpen;
    };
    const Case cases[] = {
        {"1.1 default", get("/a"), "HTTP/1.1 200 OK", "", true},
        {"1.1 close", get("/a", "Connection: close\r\n"), "HTTP/1.1 200 OK", "close", false},
        {"1.0 default", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "close", false},
        {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
         true},
        // A higher minor version is served as the highest this server speaks.
        {"1.2 as 1.1", "GET /a HTTP/1.2\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "", true},
        {"1.9 close", "GET /a HTTP/1.9\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", false},
    };
    TestServer srv(echoHandler());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(c.request));
        Reply r = cl.readReply();
        EXPECT_EQ(r.statusLine, c.statusLine);
        EXPECT_EQ(r.header("Connection"), c.connection);
        // The request has no body, so the echo writes an empty text, which must still be framed
        // with a length of zero.
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_TRUE(r.has("Date"));
        if (c.staysOpen) {
            // A second full exchange on the same socket is the proof that it stayed usable.
            ASSERT_TRUE(cl.send(c.request));
            EXPECT_EQ(cl.readReply().statusLine, c.statusLine);
        } else {
            EXPECT_TRUE(cl.closedWithin(2s));
        }
    }

    // Pipelined requests in one write are answered in order.
    RawClient cl(srv.port);
    // Only the length of 3 tells the server where "abc" ends and the third request begins; a
    // miscount would garble the third reply.
    ASSERT_TRUE(cl.send(get("/one") + "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/three")));
    EXPECT_EQ(cl.readReply().header("X-Path"), "/one");
    Reply two = cl.readReply();
    EXPECT_EQ(two.header("X-Path"), "/two");
    EXPECT_EQ(two.body, "abc");
    EXPECT_EQ(cl.readReply().header("X-Path"), "/three");
}

TEST(HttpServer, FillsTheRequestFields) {
    // Port 0 lets the system pick a free one. The IPv6 client further down connects to this same
    // listener.
    TestServer srv(echoHandler(), {}, "0.0.0.0:0");
    RawClient v4(srv.port);
    ASSERT_TRUE(v4.send(get("/a%20b/%7Cx|y?q=1%202&r")));
    Reply r = v4.readReply();
    EXPECT_EQ(r.header("X-Method"), "GET");
    // The path is decoded and the query is not: "/a%20b/%7Cx|y" becomes "/a b/|x|y", while
    // "q=1%202&r" keeps its escape. The target stays exactly as sent.
    EXPECT_EQ(r.header("X-Path"), "/a b/|x|y");
    EXPECT_EQ(r.header("X-Query"), "q=1%202&r");
    EXPECT_EQ(r.header("X-Target"), "/a%20b/%7Cx|y?q=1%202&r");
    // The version is one number with the major digit first, so 1.1 reads as 11.
    EXPECT_EQ(r.header("X-Version"), "11");
    EXPECT_EQ(r.header("X-Framing"), "none");
    // A dual-stack listener reports an IPv4 peer in its IPv4 form.
    EXPECT_EQ(r.header("X-Peer"), "127.0.0.1:" + std::to_string(v4.localPort()));
    EXPECT_EQ(r.header("X-Loopback"), "1");

    RawClient v6(srv.port, true);
    // With a full URL as target, scheme and host are left out of the path, and %41 decodes to 'A'.
    ASSERT_TRUE(v6.send("OPTIONS http://example.test/p%41th?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    r = v6.readReply();
    EXPECT_EQ(r.header("X-Method"), "OPTIONS");
    EXPECT_EQ(r.header("X-Path"), "/pAth");
    EXPECT_EQ(r.header("X-Query"), "x=1");
    // The brackets keep the address's own colons apart from the one before the port.
    EXPECT_EQ(r.header("X-Peer"), "[::1]:" + std::to_string(v6.localPort()));
    EXPECT_EQ(r.header("X-Loopback"), "1");
}

TEST(HttpServer, StreamsChunkedAndContinuedUploads) {
    TestServer srv(echoHandler());
    RawClient cl(srv.port);
    // Three chunks of 5, 1 and 5 bytes join into the 11 bytes of "hello world". The extension, and
    // the trailer after the last chunk, must not end up in the body.
    ASSERT_TRUE(cl.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    Reply r = cl.readReply();
    EXPECT_EQ(r.header("X-Framing"), "chunked");
    EXPECT_EQ(r.body, "hello world");

    // "100 Continue" goes out only once the handler reads, and only then
    // does the body follow.
    ASSERT_TRUE(cl.send("PUT /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(cl.readLine(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(cl.readLine(), "");
    // The body is held back until the interim reply and its blank line have been read, so a server
    // that waited for the body first would fail the reads above.
    ASSERT_TRUE(cl.send("data"));
    r = cl.readReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
    EXPECT_EQ(r.header("X-Framing"), "length 4");

    // A broken chunk reaches the handler as an error and ends the connection.
    ASSERT_TRUE(cl.send("POST /bad HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    // "zz" is no hexadecimal size, so the end of this body cannot be found and the connection
    // cannot serve another request.
    r = cl.readReply();
    EXPECT_FALSE(r.header("X-Body-Error").empty());
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(cl.closedWithin(2s));
}

TEST(HttpServer, RejectsMalformedAndAmbiguousRequestsAndCloses) {
    // The handler counts its calls while the test reads the total, so the counter is atomic and
    // shared by both.
    auto calls = std::make_shared<std::atomic<int>>(0);
    TestServer srv([calls](ResponseWriter& w, Request&) {
        ++*calls;
        w.write("handled");
    });
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // This is a complete second request placed behind an ambiguous first one. If the server
    // misjudged where the first ends, it would answer this as well.
    const std::string smuggled = get("/smuggled");
    // The status tells the kind of refusal: 400 for broken syntax or contradicting framing, 501
    // for a transfer coding that is not supported, 505 for a well-formed version with another
    // major number, and 417 for an unknown expectation. "HTTP/1.10" is 400 and not 505, because
    // each part of a version is a single digit.
    const Case cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"bad field", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost: t\r\nContent-Length : 3\r\n\r\nabc", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"length then chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"chunked then length",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
        {"coding list", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         501},
        {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"http/2 text", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        {"http/3 text", "GET / HTTP/3.0\r\nHost: t\r\n\r\n", 505},
        {"http/0.9 text", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 505},
        {"two-digit minor", "GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400},
        {"two-digit major", "GET / HTTP/11.0\r\nHost: t\r\n\r\n", 400},
        {"lower-case name", "GET / http/1.1\r\nHost: t\r\n\r\n", 400},
        {"1.2 but malformed", "GET / HTTP/1.2\r\nHost: t\r\nNo colon\r\n\r\n", 400},
        {"host with space and path", "GET / HTTP/1.1\r\nHost: local host/x\r\n\r\n", 400},
        {"host with path", "GET / HTTP/1.1\r\nHost: localhost/x\r\n\r\n", 400},
        {"host with user", "GET / HTTP/1.1\r\nHost: evil@localhost\r\n\r\n", 400},
        {"host with bad port", "GET / HTTP/1.1\r\nHost: localhost:8x\r\n\r\n", 400},
        {"host with open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        {"host with two colons", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", 400},
        {"host, bad literal", "GET / HTTP/1.1\r\nHost: [1::2::3]\r\n\r\n", 400},
        {"host, junk after literal", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
        {"host, broken escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400},
        {"host on 1.0", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
        {"bad host, good target", "GET http://t/ HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"two hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n", 417},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(c.request));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(cl.closedWithin(2s));
        // Nothing may follow the error reply, so bytes left here would be an answer to the
        // trailing request.
        EXPECT_EQ(cl.pending(), "");
    }
    // Every one of these requests must be turned away before the handler sees it.
    EXPECT_EQ(calls->load(), 0);
}

TEST(HttpServer, TakesEveryHostTheUriSyntaxAllows) {
    TestServer srv(echoHandler());
    for (const char* host : {"[::1]:47900", "127.0.0.1", "t:", "", "xn--bcher-kva.example", "a%41b", "[v1.x]",
                             "127.0.0.1.evil.example:80", "999.1.1.1", "a,b;c=d"}) {
        SCOPED_TRACE(host);
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n"));
        EXPECT_EQ(cl.readReply().status, 200);
    }
}

std::size_t residentBytes() {
    // The VmRSS line gives kibibytes. stoul skips the blanks after the label and stops at the
    // unit, and the factor 1024 turns the number into bytes. Where the line is absent the result
    // is 0, so a comparison of two readings then shows nothing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// extra must consist of whole field lines, each with its line break, because the blank line that
// ends the header follows directly. body is raw framing, so the caller supplies the chunk sizes
// and the last chunk.
std::string chunkedPost(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n" + body;
}

TEST(HttpServer, CapsChunkedFramingLinesAndCountsTrailersAgainstTheHeaderBudget) {
    ServerOptions opts;
    opts.maxHeaderBytes = 32 * 1024;
    TestServer srv(echoHandler(), opts);
    // With a size of 1000 a line takes 1008 bytes, or 1009 once the index has two digits. So 20
    // lines make 20170 bytes and fit the 32768 allowed, while 40 lines make 40350 and do not.
    auto trailerLines = [](int count, std::size_t size) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string request;
        bool ok;
    };
    // This field takes 20489 bytes of the budget. The 14 trailer lines sent with it add 14116,
    // which would fit alone but brings the sum to 34605, past 32768.
    const std::string pad = "X-Pad: " + std::string(20 * 1024, 'p') + "\r\n";
    // The cases enclose each cap from both sides: 4000 against 4100 bytes for a chunk's line, 8000
    // against 8300 for a trailer line. A size of 4000 zeros and a 2 is still the value 2, so what
    // is capped is the line's length and not the number.
    const Case cases[] = {
        {"long extension", chunkedPost("/", "2;x=" + std::string(4000, 'e') + "\r\nok\r\n0\r\n\r\n"), true},
        {"extension past the line cap", chunkedPost("/", "2;x=" + std::string(4100, 'e') + "\r\nok\r\n0\r\n\r\n"), false},
        {"last chunk's extension past the cap", chunkedPost("/", "0;x=" + std::string(4100, 'e') + "\r\n\r\n"), false},
        {"long chunk size", chunkedPost("/", std::string(4000, '0') + "2\r\nok\r\n0\r\n\r\n"), true},
        {"chunk size past the cap", chunkedPost("/", std::string(4100, '0') + "2\r\nok\r\n0\r\n\r\n"), false},
        {"long trailer line", chunkedPost("/", "2\r\nok\r\n0\r\n" + trailerLines(1, 8000) + "\r\n"), true},
        {"trailer line past the cap", chunkedPost("/", "2\r\nok\r\n0\r\n" + trailerLines(1, 8300) + "\r\n"), false},
        {"trailers within the budget", chunkedPost("/", "2\r\nok\r\n0\r\n" + trailerLines(20, 1000) + "\r\n"), true},
        {"trailers past the budget", chunkedPost("/", "2\r\nok\r\n0\r\n" + trailerLines(40, 1000) + "\r\n"), false},
        {"trailers past what the header left",
         chunkedPost("/", "2\r\nok\r\n0\r\n" + trailerLines(14, 1000) + "\r\n", pad), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(srv.port);
        // The result of send is ignored, since a refused request may be cut off halfway.
        std::thread sender([&] { cl.send(c.request); });
        Reply r = cl.readReply();
        sender.join();
        if (c.ok) {
            EXPECT_EQ(r.body, "ok");
            EXPECT_EQ(r.header("X-Body-Error"), "");
            // The next request parses only if the trailers were consumed up to their closing blank
            // line.
            ASSERT_TRUE(cl.send(get("/next")));
            EXPECT_EQ(cl.readReply().header("X-Path"), "/next");
        } else {
            EXPECT_NE(r.header("X-Body-Error"), "");
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_TRUE(cl.closedWithin(2s));
        }
    }
}

// Tens of mebibytes of framing that never ends, to a handler that reads the
// body and to one that leaves it to be drained: each connection ends early
// and the process does not grow with what was sent.
TEST(HttpServer, KeepsItsMemoryWhateverFramingAClientSends) {
    TestServer srv([](ResponseWriter& w, Request& r) {
        // Both paths share this answer. The reading path passes it by value into the callback,
        // which may run after the handler has returned.
        auto answer = [&w](std::error_code ec) {
            if (ec) qel::http::plainError(w, 400, "Bad Request");
            else w.write("done");
        };
        // This path replies without touching the body, which leaves the endless framing to the
        // server's own drain.
        if (r.path != "/read") return answer({});
        qel::http::withBody(w, r, 1 << 20, [answer](std::string, std::error_code ec) { answer(ec); });
    });
    struct Case {
        const char* name;
        std::string start;
        std::string repeated;
    };
    // The first three cases grow a single line without end. The last repeats a trailer line of
    // only 8 bytes, so no cap on a line's length can stop it and the total has to.
    const Case cases[] = {
        {"endless extension", "5;x=", std::string(65536, 'e')},
        {"endless chunk size", "", std::string(65536, '0')},
        {"endless trailer line", "2\r\nok\r\n0\r\nX-T: ", std::string(65536, 't')},
        {"endless trailer section", "0\r\n", "X-T: 1\r\n"},
    };
    constexpr std::size_t kFlood = 48u << 20;
    const std::size_t before = residentBytes();
    for (const char* path : {"/read", "/drain"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            RawClient cl(srv.port);
            std::atomic<std::size_t> sent{0};
            std::thread sender([&] {
                // A failed send is the expected way out, once the server has closed. Otherwise the
                // flood stops at 48 MiB, which is 768 blocks of 64 KiB.
                if (!cl.send(chunkedPost(path, c.start))) return;
                std::string block;
                while (block.size() < 65536) block += c.repeated;
                while (sent < kFlood && cl.send(block)) sent += block.size();
            });
            const auto start = std::chrono::steady_clock::now();
            Reply r = cl.readReply(false, 10s);
            // The reading handler learns of the broken framing and answers 400. The other one has
            // replied with 200 before the drain meets it.
            EXPECT_EQ(r.status, std::string(path) == "/read" ? 400 : 200);
            EXPECT_TRUE(cl.closedWithin(10s));
            // Shutting the socket down releases a sender that is still blocked in send; without it
            // the join could hang.
            cl.shutdownBoth();
            sender.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        }
    }
    {
        // Valid framing, but far more of it than of body: a drain stops at
        // its limit counted in bytes read, not in body bytes.
        RawClient cl(srv.port);
        // Each chunk spends 3009 bytes to carry one body byte, so the whole 48 MiB holds less than
        // 17 KiB of body. A drain that counted only body bytes would read on to the end.
        std::thread sender([&] {
            if (!cl.send(chunkedPost("/drain", ""))) return;
            std::string block;
            while (block.size() < 65536) block += "1;x=" + std::string(3000, 'e') + "\r\nx\r\n";
            for (std::size_t sent = 0; sent < kFlood && cl.send(block);) sent += block.size();
        });
        EXPECT_EQ(cl.readReply().status, 200);
        EXPECT_TRUE(cl.closedWithin(5s));
        cl.shutdownBoth();
        sender.join();
    }
    const std::size_t after = residentBytes();
    // Client and server share this process, so the margin of 16 MiB also covers the test's own
    // buffers. It is still a third of what a single connection tries to send.
    EXPECT_LT(after, before + (16u << 20)) << "resident " << before << " -> " << after;
}

TEST(HttpServer, SkipsBlankLinesBeforeARequestLine) {
    TestServer srv(echoHandler());
    RawClient cl(srv.port);
    // Two empty lines come before the first request line; the server must pass over them and not
    // take them for an empty header.
    ASSERT_TRUE(cl.send("\r\n\r\n" + get("/one")));
    EXPECT_EQ(cl.readReply().status, 200);
    // As a client that ends a body with an extra line break sends it.
    ASSERT_TRUE(cl.send("POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab\r\n"));
    EXPECT_EQ(cl.readReply().status, 200);
    // The line break left over from the previous body is still unread here, so the server skips
    // that one and then a bare line feed.
    ASSERT_TRUE(cl.send("\n" + get("/three")));
    EXPECT_EQ(cl.readReply().status, 200);
}

// Where a read ends must not change what a request is: a stream of
// pipelined requests, with a sized and a chunked body and a blank line
// between two of them, is cut once at every byte, and every request is
// answered whole whichever side of a read each byte came in.
TEST(HttpServer, AnswersAStreamThatArrivesCutAnywhere) {
    TestServer srv(echoHandler());
    const std::string stream = "GET /one HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\r\n"
                               "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                               "POST /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3;x=y\r\ndef\r\n0\r\nX-T: 1\r\n\r\n"
                               "\r\nGET /four HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::pair<std::string, std::string> expected[] = {{"/one", ""}, {"/two", "abc"}, {"/three", "def"},
                                                            {"/four", ""}};
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        RawClient cl(srv.port);
        ASSERT_TRUE(sendCut(cl, stream, cut));
        for (const auto& [path, body] : expected) {
            const Reply r = cl.readReply();
            ASSERT_EQ(r.status, 200) << path;
            EXPECT_EQ(r.header("X-Path"), path);
            EXPECT_EQ(r.body, body);
        }
    }
}

TEST(HttpServer, LimitsRequestHeadersToOneMebibyteInAll) {
    TestServer srv([](ResponseWriter& w, Request& r) {
        std::string sizes;
        // A field that is missing counts as size 0, so the reply shows which fields arrived and
        // whether they arrived whole.
        for (const char* name : {"Cookie", "X-F0", "X-F99"})
            sizes += std::string(name) + "=" + std::to_string(r.headers.get(name).size()) + ";";
        w.write(sizes);
    });
    // One field takes 10008 to 10010 bytes, depending on the digits in its name. 100 of them make
    // 1000890 bytes, under the limit of 1048576; 110 make 1100990, over it.
    auto fields = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(10000, 'a') + "\r\n";
        return out;
    };
    // The budget is for the whole header, however it is split: many fields
    // or one large one (a big Cookie) alike.
    const std::pair<std::string, std::string> fit[] = {
        {fields(100), "Cookie=0;X-F0=10000;X-F99=10000;"},
        {"Cookie: " + std::string(100 * 1024, 'c') + "\r\n", "Cookie=102400;X-F0=0;X-F99=0;"},
        {"Cookie: " + std::string((1 << 20) - 100, 'c') + "\r\n", "Cookie=1048476;X-F0=0;X-F99=0;"},
    };
    for (const auto& [extra, seen] : fit) {
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(get("/", extra)));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, seen);
    }
    // Past 1 MiB in all, in many fields or in one.
    for (const std::string& extra : {fields(110), "Cookie: " + std::string(1 << 20, 'c') + "\r\n"}) {
        RawClient cl(srv.port);
        // Sent from a thread: the server may answer before taking it all.
        std::thread sender([&] { cl.send(get("/", extra)); });
        Reply r = cl.readReply();
        sender.join();
        // The status is the one for header fields that are too large. The rest of the header may
        // still be on its way, so the connection cannot be used again.
        EXPECT_EQ(r.status, 431);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(cl.closedWithin(2s));
    }
}

TEST(HttpServer, FramesRepliesAndAnswersHeadWithoutBody) {
    // This gate holds the streaming handler between its two parts until the test has read the
    // first, which proves that a flush really sends.
    auto proceed = std::make_shared<Latch>();
    TestServer srv([proceed](ResponseWriter& w, Request& r) {
        if (r.path == "/typed") w.header().set("Content-Type", "application/json");
        if (r.path == "/nocontent") {
            // A 204 reply has no body, so this text has to vanish. Sent anyway, it would be read
            // as the start of the next reply.
            w.writeHeader(204);
            w.write("dropped");
            return;
        }
        // Returning without a write still completes the reply, with a length of 0 and no content
        // type.
        if (r.path == "/empty") return;
        if (r.path == "/stream") {
            w.write("first");
            w.flush();
            // The wait blocks, so it runs as offloaded work and does not hold up the loop that
            // serves the connections.
            qel::http::offload(w, [proceed, &w] {
                proceed->wait();
                w.write("second");
            });
            return;
        }
        w.write("hello");
    });

    RawClient cl(srv.port);
    struct Case {
        std::string request;
        bool head;
        const char* type;
        const char* length;
        const char* body;
    };
    const Case cases[] = {
        {get("/plain"), false, "text/plain; charset=utf-8", "5", "hello"},
        {get("/typed"), false, "application/json", "5", "hello"},
        {"HEAD /plain HTTP/1.1\r\nHost: t\r\n\r\n", true, "text/plain; charset=utf-8", "5", ""},
        {get("/empty"), false, "", "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(cl.send(c.request));
        // The reader has to know about HEAD: the reply announces a length of 5, and waiting for
        // those bytes would never end.
        Reply r = cl.readReply(c.head);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Content-Length"), c.length);
        EXPECT_EQ(r.body, c.body);
    }
    ASSERT_TRUE(cl.send(get("/nocontent")));
    Reply nc = cl.readReply();
    EXPECT_EQ(nc.status, 204);
    EXPECT_FALSE(nc.has("Content-Length"));
    // Nothing leaked from HEAD or 204 into the stream: the next reply parses.
    ASSERT_TRUE(cl.send(get("/plain")));
    EXPECT_EQ(cl.readReply().body, "hello");

    // A flushed reply is chunked on 1.1, and its first part arrives while
    // the handler is still running.
    ASSERT_TRUE(cl.send(get("/stream")));
    // The reply is taken line by line because its last chunk does not come before the gate opens,
    // so reading it whole here would wait in vain.
    EXPECT_EQ(cl.readLine(), "HTTP/1.1 200 OK");
    std::string head;
    while (auto line = cl.readLine()) {
        if (line->empty()) break;
        head += *line + "\n";
    }
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    // A chunk is its size in hexadecimal, then the data: 5 for "first", 6 for "second" after the
    // gate opens, then 0 and a blank line as the end.
    EXPECT_EQ(cl.readLine(), "5");
    EXPECT_EQ(cl.readLine(), "first");
    proceed->open();
    EXPECT_EQ(cl.readLine(), "6");
    EXPECT_EQ(cl.readLine(), "second");
    EXPECT_EQ(cl.readLine(), "0");
    EXPECT_EQ(cl.readLine(), "");

    // On 1.0 the same reply ends with the connection.
    RawClient old(srv.port);
    // The gate is already open, so both parts come without a pause. HTTP/1.0 knows no chunks and
    // the length was unknown at the flush, so closing marks the end although keep-alive was asked
    // for.
    ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Reply r = old.readReply();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_FALSE(r.has("Transfer-Encoding"));
    EXPECT_EQ(r.body, "firstsecond");
    EXPECT_TRUE(r.complete);
}

TEST(HttpServer, TimesOutRequestHeadersOnly) {
    ServerOptions opts;
    opts.readHeaderTimeout = 300ms;
    TestServer srv(echoHandler(), opts);
    {
        RawClient cl(srv.port);
        // The request line is broken off and nothing more is sent, so only the time limit can end
        // this connection.
        ASSERT_TRUE(cl.send("GET / HTT"));
        EXPECT_TRUE(cl.closedWithin(2s));
    }
    {
        // An idle kept-alive connection has no time limit: the limit starts
        // with the next request's first byte.
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(get("/")));
        EXPECT_EQ(cl.readReply().status, 200);
        // One second is more than three times the limit, so a timer left running between requests
        // would show here.
        EXPECT_FALSE(cl.closedWithin(1s));
        ASSERT_TRUE(cl.send(get("/")));
        EXPECT_EQ(cl.readReply().status, 200);
        ASSERT_TRUE(cl.send("GET / HT"));
        EXPECT_TRUE(cl.closedWithin(2s));
    }
    // A slow body is not cut off: the limit covers the header alone (a body
    // has a time-out of its own, left at its default here).
    RawClient cl(srv.port);
    ASSERT_TRUE(cl.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab"));
    // The pause of 700 ms exceeds the header limit of 300 ms, and it falls in the middle of the
    // body, after the header is complete.
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(cl.send("cd"));
    EXPECT_EQ(cl.readReply().body, "abcd");
}

// Each chunk takes 3011 bytes for 3 bytes of body. 20 of them come to 60220 bytes with 60 of body,
// and 100 to 301100 bytes with 300 of body.
std::string chunksWithExtensions(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "3;x=" + std::string(3000, 'e') + "\r\nabc\r\n";
    return out;
}

TEST(HttpServer, ClosesAfterABodyOverItsLimitOrTooLargeToDrain) {
    TestServer srv([](ResponseWriter& w, Request& r) {
        if (r.path == "/ignore") {
            w.write("ignored");
            return;
        }
        // The limit includes its own value, since the first case sends exactly 1024 bytes and gets
        // them counted.
        qel::http::withBody(w, r, 1024, [&w](std::string body, std::error_code ec) {
            if (ec) {
                qel::http::plainError(w, 413, "too large");
                return;
            }
            w.write(std::to_string(body.size()));
        });
    });
    // The size is repeated as literals in the cases below, 307200 as a length and 4b000 as a chunk
    // size, so all three have to change together.
    const std::string big(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool staysOpen;
        // A chunked body's size shows only in the drain after the reply.
        bool closeAnnounced = true;
    };
    // Leftover input of 60220 bytes is drained and the connection goes on, while 301100 bytes are
    // too many, though only 300 of them are body. The drain limit lies between the two and counts
    // framing as well.
    const Case cases[] = {
        {"within limit", "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'), 200,
         true},
        {"declared over limit", "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 307200\r\n\r\n" + big, 413, false},
        {"chunked over limit",
         "POST /l HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4b000\r\n" + big + "\r\n0\r\n\r\n", 413,
         false},
        {"small unread body", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
         200, true},
        {"large unread body", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 307200\r\n\r\n" + big, 200, false},
        {"unread chunks with extensions", chunkedPost("/ignore", chunksWithExtensions(20) + "0\r\n\r\n"), 200, true},
        // A few hundred bytes of body, but framing past the drain limit.
        {"unread chunks, extensions past the drain limit",
         chunkedPost("/ignore", chunksWithExtensions(100) + "0\r\n\r\n"), 200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(srv.port);
        std::thread sender([&] { cl.send(c.request); });
        Reply r = cl.readReply();
        sender.join();
        EXPECT_EQ(r.status, c.status);
        // The reply has to arrive whole even where the server gives up on the rest of the request.
        EXPECT_TRUE(r.complete);
        if (c.staysOpen) {
            ASSERT_TRUE(cl.send(get("/ignore")));
            EXPECT_EQ(cl.readReply().body, "ignored");
        } else {
            if (c.closeAnnounced) {
                EXPECT_EQ(r.header("Connection"), "close");
            }
            EXPECT_TRUE(cl.closedWithin(2s));
        }
    }

    // A client waiting for "100 Continue" is let on, since the first bytes
    // may count, and is refused once the excess shows.
    RawClient cl(srv.port);
    // The declared 5000 bytes are over the handler's 1024 from the start, yet the interim 100
    // still comes first.
    ASSERT_TRUE(cl.send("POST /l HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
    EXPECT_EQ(cl.readReply().status, 100);
    std::thread sender([&] { cl.send(std::string(5000, 'x')); });
    Reply r = cl.readReply();
    sender.join();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("Connection"), "close");
}

TEST(HttpServer, ReportsAClientThatWentAwayAndOutlivesItsListener) {
    struct State {
        // The latches set the order: the handler opens flushed, the test drops its client and
        // opens clientGone, and the handler opens done when its writes are over.
        Latch flushed, clientGone, done;
        std::atomic<bool> writeFailed{false};
        // Writes a piece every few milliseconds until a write fails.
        void pump(ResponseWriter& w, int left) {
            // Each round books the next through a timer, so no thread is held. A single write
            // would not do, because the system may accept data for a while after the peer has
            // closed. Starting from 200 there are at most 201 rounds, and done opens even if no
            // write fails.
            qel::http::after(w, 5ms, [this, &w, left] {
                if (!w.write(std::string(8192, 'x')) || !w.flush()) writeFailed = true;
                if (writeFailed || left == 0) {
                    done.open();
                    return;
                }
                pump(w, left - 1);
            });
        }
    };
    auto st = std::make_shared<State>();
    TestServer srv([st](ResponseWriter& w, Request& r) {
        if (r.path != "/gone") {
            w.write("ok");
            return;
        }
        w.write("start");
        w.flush();
        qel::http::offload(w, [st, &w] {
            st->flushed.open();
            st->clientGone.wait();
            st->pump(w, 200);
        });
    });
    {
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(get("/gone")));
        // The client must not leave before the reply has started; its socket then goes away with
        // this scope.
        ASSERT_TRUE(st->flushed.wait());
    }
    st->clientGone.open();
    ASSERT_TRUE(st->done.wait());
    // The loop also ends when its rounds run out, so done alone does not prove that a failure was
    // noticed.
    EXPECT_TRUE(st->writeFailed);

    // Closing the listener stops new connections but not accepted ones.
    RawClient cl(srv.port);
    ASSERT_TRUE(cl.send(get("/")));
    EXPECT_EQ(cl.readReply().body, "ok");
    srv.listener->close();
    // This goes over the connection made before the close, which must go on being served.
    ASSERT_TRUE(cl.send(get("/")));
    EXPECT_EQ(cl.readReply().body, "ok");
    // A new connection finds no listener on the port any more, and the client's constructor
    // reports that by throwing.
    EXPECT_THROW(RawClient(srv.port), std::runtime_error);
}

TEST(HttpServer, AnswersAFailingHandlerWith500OrAbortsWhatItStarted) {
    using qel::http::after;
    using qel::http::offload;
    // Each form fails before any of its reply went out, or after part of it
    // did: on the loop, in a continuation, and in offloaded work; each says
    // so once, in the same words.
    auto logged = std::make_shared<std::vector<std::string>>();
    auto logMu = std::make_shared<std::mutex>();
    ServerOptions opts;
    // The server may report from a thread other than the test's, so the lines are guarded by a
    // mutex.
    opts.errorLog = [logged, logMu](const std::string& line) {
        std::lock_guard lock(*logMu);
        logged->push_back(line);
    };
    // Taking the lines also empties the list, so each check sees only what its own request logged,
    // and a second report of the same failure would stand out.
    auto takeLog = [&] {
        std::lock_guard lock(*logMu);
        return std::exchange(*logged, {});
    };
    TestServer srv([](ResponseWriter& w, Request& r) {
        const bool started = r.rawQuery == "started";
        // The field and the text below are there to be lost: an unflushed reply is dropped and
        // replaced, a flushed one cannot be taken back.
        w.header().set("X-Dropped", "1");
        w.write("partial");
        if (started) w.flush();
        auto fail = [] { throw std::runtime_error("handler failed"); };
        if (r.path == "/loop" && !started) fail();
        // Once the reply has started, the failure on this path comes from a timer, after the
        // handler itself has returned normally.
        if (r.path == "/loop") after(w, std::chrono::milliseconds(1), fail);
        if (r.path == "/offload") offload(w, fail);
        // Offloaded work books a timer whose callback throws, so the exception surfaces two steps
        // away from the handler.
        if (r.path == "/nested") offload(w, [&w, fail] { after(w, std::chrono::milliseconds(1), fail); });
    }, opts);
    for (const char* path : {"/loop", "/offload", "/nested"}) {
        SCOPED_TRACE(path);
        // The expected line names the path without its query, so it serves for the "?started"
        // request too.
        const std::vector<std::string> loggedOnce{"request failed: GET " + std::string(path) + ": handler failed"};
        {
            RawClient cl(srv.port);
            ASSERT_TRUE(cl.send(get(path)));
            Reply r = cl.readReply();
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "500 Internal Server Error");
            // The handler's own field is gone, which shows that the 500 is built afresh and not
            // laid over the unfinished reply.
            EXPECT_FALSE(r.has("X-Dropped"));
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_TRUE(cl.closedWithin(2s));
            EXPECT_EQ(takeLog(), loggedOnce);
        }
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(get(std::string(path) + "?started")));
        Reply r = cl.readReply();
        // The status is already with the client, so the only way left to signal the failure is to
        // cut the chunked body short.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "partial");
        EXPECT_FALSE(r.complete);   // the chunked body never ends
        EXPECT_TRUE(cl.closedWithin(2s));
        EXPECT_EQ(takeLog(), loggedOnce);
    }
}

// The failure's log line may wait (a log file's lock, which other processes
// take too); the loop it failed on serves its other connections meanwhile.
TEST(HttpServer, AFailureLogThatWaitsHoldsUpNoOtherConnection) {
    auto release = std::make_shared<Latch>();
    ServerOptions opts;
    opts.errorLog = [release](const std::string&) { release->wait(5s); };
    TestServer srv([](ResponseWriter& w, Request& r) {
        if (r.path == "/fail") throw std::runtime_error("handler failed");
        w.write("ok");
    }, opts);
    RawClient failing(srv.port);
    ASSERT_TRUE(failing.send(get("/fail")));
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {   // on every loop
        RawClient other(srv.port);
        ASSERT_TRUE(other.send(get("/ok")));
        EXPECT_EQ(other.readReply(false, 2s).body, "ok");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    release->open();
    EXPECT_EQ(failing.readReply().status, 500);
}

TEST(HttpServer, ServeMuxRoutesExactPathsAndGrowsWhileServing) {
    // The router is shared between the handler and the test, which goes on adding routes while
    // requests run.
    auto mux = std::make_shared<qel::http::ServeMux>();
    mux->handle("/x", [](ResponseWriter& w, Request&) { w.write("x"); });
    TestServer srv([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); });

    // These paths miss "/x" by a letter, a trailing slash, the case or its name, and none may be
    // matched loosely.
    for (const char* path : {"/y", "/x/", "/X", "/"}) {
        SCOPED_TRACE(path);
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.send(get(path)));
        Reply r = cl.readReply();
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }

    // Requests run while routes are added from another thread.
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        // The index wraps at 50, so routes are soon registered a second time and the table stops
        // growing; registering a path again has to work. "/x" is not among them.
        for (int i = 0; !stop; ++i) mux->handle("/r" + std::to_string(i % 50), [](ResponseWriter&, Request&) {});
    });
    RawClient cl(srv.port);
    for (int i = 0; i < 50; ++i) {
        // The route was added without a method, so DELETE reaches it as GET would.
        ASSERT_TRUE(cl.send("DELETE /x HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(cl.readReply().body, "x");
    }
    // The adder loops until it sees this flag, so it must be set before the join.
    stop = true;
    adder.join();
}

}  // namespace
