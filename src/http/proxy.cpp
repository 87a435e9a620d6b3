// The streaming reverse proxy. A forwarded request runs on its client's
// loop as two halves at once: one sends the request body upstream as it
// arrives and then keeps a read pending on the client, the other reads the
// backend's reply and streams it to the client. So a backend that answers
// before it has read an upload is heard at once, and a client that leaves is
// seen the moment its connection ends, which withdraws the request.
#include "http/proxy.h"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/conn.h"
#include "http/parse.h"
#include "http/proxy_rules.h"
#include "http/transport.h"
#include "http/tunnels.h"

namespace qel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 32 * 1024;
// Pipelined requests read while a reply is awaited are kept up to this
// much; past it the client simply waits until its turn.
constexpr std::size_t kPipelineLimit = 64 * 1024;

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

struct Proxy {
    explicit Proxy(UpstreamAddress a) : transport(std::move(a)) {}
    Transport transport;
    std::function<void(const Request&, Headers&)> director;
};

// "1a2b\r\n" for a chunk of n bytes.
std::string_view chunkSize(std::array<char, 24>& out, std::size_t n) {
    char* end = std::to_chars(out.data(), out.data() + 16, n, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

// Fields a parser added after the header: the trailers of a chunked body.
template <class Message>
std::string trailerBlock(const Message& msg, std::size_t headerFields) {
    std::string out;
    std::size_t i = 0;
    for (const auto& f : msg) {
        if (i++ < headerFields) continue;
        out.append(f.name_string()).append(": ");
        for (char c : f.value()) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        out.append("\r\n");
    }
    return out;
}

template <class Message>
std::size_t fieldCount(const Message& msg) {
    return static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
}

void badGateway(ResponseWriter& w) {
    if (w.headerSent()) {
        w.abort();
        return;
    }
    // Fields set in front of the proxy (a pairing cookie) stay: they belong
    // to the reply whoever writes it.
    w.writeHeader(502);
}

// One forwarded request on one upstream connection.
struct Exchange {
    Exchange(Conn& c, Request& req, ResponseWriter& writer, std::shared_ptr<UpConn> u)
        : client(c), r(req), w(writer), up(std::move(u)), head(req.method == "HEAD") {}

    Conn& client;
    Request& r;
    ResponseWriter& w;
    std::shared_ptr<UpConn> up;
    bool head;

    // client half
    bool bodySent = false;          // the whole request body went upstream
    bool clientLeft = false;
    std::error_code clientError;    // a body that broke off or was malformed
    bool stopClient = false;        // the reply is done: the client half ends

    // reply half
    std::optional<ResponseParser> parser;
    bool replySeen = false;         // some byte of a reply arrived
    bool replyFailed = false;       // the backend failed before a final reply
    bool replyDone = false;
    bool upgraded = false;

    // The client is gone: the request is withdrawn, which also ends
    // whatever the reply half waits for.
    void withdraw() {
        clientLeft = true;
        up->reset();
    }

    awaitable<bool> writeUp(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        const std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
        auto [ec, n] = co_await asio::async_write(up->sock, bufs, use);
        (void)n;
        co_return !ec;
    }

    // While the body goes up, the client is read only as fast as the backend
    // takes it; a client that resets its connection meanwhile (as one that
    // abandons an upload stuck behind full buffers does) is noticed by a
    // wait for an error on its socket.
    std::shared_ptr<bool> errorWatch;

    void watchClientErrors() {
        errorWatch = std::make_shared<bool>(true);
        client.sock.async_wait(tcp::socket::wait_error, [this, live = errorWatch](boost::system::error_code ec) {
            if (ec || !*live) return;
            *live = false;
            if (!stopClient) withdraw();
        });
    }

    void stopWatchingClientErrors() {
        if (!errorWatch || !*errorWatch) return;
        *errorWatch = false;
        boost::system::error_code ignored;
        client.sock.cancel(ignored);
    }

    awaitable<void> sendBody(std::vector<char>& piece, std::size_t first) {
        watchClientErrors();
        co_await pumpBody(piece, first);
        stopWatchingClientErrors();
    }

    awaitable<void> pumpBody(std::vector<char>& piece, std::size_t first) {
        std::array<char, 24> sizeLine;
        std::size_t n = first;
        for (;;) {
            if (n > 0) {
                const std::string_view data(piece.data(), n);
                const bool ok = r.chunked ? co_await writeUp(chunkSize(sizeLine, n), data, "\r\n")
                                          : co_await writeUp(data);
                // The backend stopped reading: it may be answering already.
                if (!ok) co_return;
            }
            if (client.bodyDone) break;
            if (stopClient) co_return;
            n = co_await client.readBodyAsync(piece.data(), piece.size(), clientError);
            if (stopClient) co_return;
            if (clientError) {
                // A malformed body ends the exchange with a 400; a broken
                // one means the client has gone.
                if (clientError == std::errc::bad_message) up->reset();
                else withdraw();
                co_return;
            }
            if (n == 0 && !client.bodyDone) {
                clientError = std::make_error_code(std::errc::connection_aborted);
                withdraw();
                co_return;
            }
        }
        if (r.chunked) {
            const std::string trailers = trailerBlock(client.parser->get(), client.headerFields);
            if (!co_await writeUp("0\r\n", trailers, "\r\n")) co_return;
        }
        bodySent = true;
    }

    // Sends the body on, then keeps a read pending on the client until the
    // reply is done: its completion is how a vanished client is noticed,
    // and what it reads is the next pipelined request.
    awaitable<void> clientHalf(std::vector<char> piece, std::size_t first, bool streamBody) {
        if (piece.empty()) piece.resize(kPiece);
        if (streamBody) {
            co_await sendBody(piece, first);
            if (!bodySent) co_return;
        } else {
            bodySent = true;
        }
        piece = {};
        while (!stopClient && client.buf.size() < kPipelineLimit) {
            auto [ec, n] = co_await client.sock.async_read_some(client.buf.prepare(readSize(client.buf)), use);
            client.buf.commit(n);
            if (stopClient) co_return;
            if (ec) {
                // A client that sent more and then closed its side may still
                // want the replies; one that left with nothing pending is gone.
                if (client.buf.size() == 0) withdraw();
                co_return;
            }
        }
    }

    awaitable<bool> readReplyHeader() {
        for (;;) {
            parser.emplace();
            parser->header_limit(1 << 20);
            parser->body_limit(boost::none);
            if (head) parser->skip(true);
            boost::system::error_code ec;
            for (;;) {
                feedParser(*parser, up->buf, ec);
                if (parser->is_header_done()) break;
                if (ec && ec != bhttp::error::need_more) co_return false;
                auto [rec, n] = co_await up->sock.async_read_some(up->buf.prepare(readSize(up->buf)), use);
                up->buf.commit(n);
                if (n > 0) replySeen = true;
                if (rec) co_return false;
            }
            const unsigned status = parser->get().result_int();
            if (status < 100 || status >= 200 || status == 101) co_return true;
            // An interim reply (100 Continue, 103 Early Hints): the final
            // one follows.
        }
    }

    // Reads the next piece of the reply body; 0 with ec clear at its end.
    awaitable<std::size_t> readReplyBody(std::vector<char>& piece, boost::system::error_code& ec) {
        auto& body = parser->get().body();
        for (;;) {
            body.data = piece.data();
            body.size = piece.size();
            body.more = true;
            feedParser(*parser, up->buf, ec);
            const bool needMore = ec == bhttp::error::need_more;
            if (ec == bhttp::error::need_buffer || needMore) ec = {};
            const std::size_t got = piece.size() - body.size;
            body.data = nullptr;
            if (ec) co_return 0;
            if (got > 0 || parser->is_done()) co_return got;
            if (!needMore) continue;
            auto [rec, n] = co_await up->sock.async_read_some(up->buf.prepare(readSize(up->buf)), use);
            up->buf.commit(n);
            if (rec == asio::error::eof) {
                // A reply without length ends where the connection does.
                parser->put_eof(ec);
                if (!ec && parser->is_done()) co_return 0;
                ec = bhttp::error::partial_message;
                co_return 0;
            }
            if (rec) {
                ec = rec;
                co_return 0;
            }
        }
    }

    // The client's reply: status and fields from the backend after those
    // set in front of the proxy, the body streamed piece by piece, each
    // piece written as soon as it is read.
    awaitable<void> streamReply() {
        auto& msg = parser->get();
        const std::size_t headerFields = fieldCount(msg);
        Headers& h = w.header();
        std::string announced;
        for (const auto& f : msg) {
            h.add(f.name_string(), f.value());
            if (iequals(f.name_string(), "Trailer")) announced.append(announced.empty() ? "" : ", ").append(f.value());
        }
        removeHopByHop(h);
        // Trailers the backend announced are announced again where they
        // can follow: after a chunked body on both sides.
        if (!announced.empty() && parser->chunked() && client.version == 11 && !head) h.set("Trailer", announced);
        w.writeHeader(static_cast<int>(msg.result_int()));
        std::string head = w.headerBlock(false);
        const bool chunked = w.chunkedOut();
        w.markReplied();

        std::vector<char> piece(kPiece);
        std::array<char, 24> sizeLine;
        boost::system::error_code ec;
        bool headSent = false;
        while (!parser->is_done()) {
            // The header goes out at once unless body bytes are already here
            // to go with it, so a slow stream's header is not held back.
            if (!headSent && up->buf.size() == 0) {
                if (!co_await client.writeAll(asio::buffer(head))) co_return withdraw();
                headSent = true;
            }
            const std::size_t n = co_await readReplyBody(piece, ec);
            if (clientLeft) co_return;
            if (n > 0) {
                const auto headPart = headSent ? asio::const_buffer() : asio::buffer(head);
                const auto sizePart = chunked ? asio::buffer(chunkSize(sizeLine, n)) : asio::const_buffer();
                const auto endPart = chunked ? asio::buffer("\r\n", 2) : asio::const_buffer();
                headSent = true;
                if (!co_await client.writeAll(headPart, sizePart, asio::buffer(piece.data(), n), endPart))
                    co_return withdraw();
            }
            // The backend's reply broke off: the client must not take it for whole.
            if (ec) {
                replyFailed = false;
                w.abort();
                co_return;
            }
        }
        std::string tail;
        if (chunked) tail = "0\r\n" + trailerBlock(msg, headerFields) + "\r\n";
        if (!headSent || !tail.empty()) {
            const auto headPart = headSent ? asio::const_buffer() : asio::buffer(head);
            if (!co_await client.writeAll(headPart, asio::buffer(tail))) co_return withdraw();
        }
        replyDone = true;
    }

    awaitable<void> replyHalf() {
        const bool gotHeader = co_await readReplyHeader();
        if (!gotHeader) {
            if (!clientLeft) replyFailed = true;
        } else if (parser->get().result_int() == 101) {
            upgraded = true;
        } else {
            co_await streamReply();
        }
        // Whatever the client half still waits for is no longer wanted: its
        // read on the client, or (when the backend answered before taking
        // the whole body) its write upstream.
        stopClient = true;
        boost::system::error_code ignored;
        client.sock.cancel(ignored);
        if (!bodySent && !upgraded) up->reset();
    }
};

// The two-way byte stream after a "101 Switching Protocols". Ends, and
// closes both sides, as soon as either direction ends.
awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> piece(kPiece);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(piece), use);
        if (ec) break;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(piece.data(), n), use);
        (void)written;
        if (wec) break;
    }
    boost::system::error_code ignored;
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> tunnel(Exchange& ex) {
    Conn& client = ex.client;
    auto& msg = ex.parser->get();
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const Field& f : ex.w.header().all()) reply.append(f.name).append(": ").append(f.value).append("\r\n");
    for (const auto& f : msg) reply.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    reply += "\r\n";
    ex.w.markHijacked();
    client.mustClose = true;
    const std::string_view fromUp(static_cast<const char*>(ex.up->buf.data().data()), ex.up->buf.size());
    if (!co_await client.writeAll(asio::buffer(reply), asio::buffer(fromUp))) co_return;
    ex.up->buf.consume(ex.up->buf.size());
    const std::string_view fromClient(static_cast<const char*>(client.buf.data().data()), client.buf.size());
    if (!co_await ex.writeUp(fromClient)) co_return;
    client.buf.consume(client.buf.size());

    // A tunnel can be ended from outside (access it was admitted under was
    // revoked); closing both sockets ends both pumps.
    TunnelRegistration registration(client, ex.up);
    co_await (pump(client.sock, ex.up->sock) && pump(ex.up->sock, client.sock));
}

awaitable<void> forward(std::shared_ptr<Proxy> p, ResponseWriter& w, Request& r) {
    Conn& client = w.conn();
    w.noDefaultContentType();
    const UpstreamAddress& upstream = p->transport.address();
    if (!upstream.valid) co_return badGateway(w);

    const Headers out = outgoingHeaders(r, upstream.hostPort, p->director);
    const std::string head = requestHead(r, out);
    const bool hasBody = r.chunked || r.contentLength.value_or(0) > 0;
    const bool streamBody = hasBody && !r.replacedBody();
    const std::string_view replaced = r.replacedBody() ? std::string_view(*r.replacedBody()) : std::string_view{};
    const bool mayReplay = replayable(r);

    if (streamBody && !co_await client.sendContinue()) co_return w.abort();
    // Body bytes that came with the header go with the request's head.
    std::vector<char> piece;
    std::size_t first = 0;
    if (streamBody) {
        piece.resize(kPiece);
        std::error_code ec;
        first = client.readBufferedBody(piece.data(), piece.size(), ec);
        if (ec == std::errc::bad_message) {
            // A malformed body: the connection closes after this reply.
            w.writeHeader(400);
            co_return;
        }
        if (ec) co_return w.abort();
    }
    std::array<char, 24> sizeLine;
    std::string_view firstFrame, firstTail;
    if (first > 0 && r.chunked) {
        firstFrame = chunkSize(sizeLine, first);
        firstTail = "\r\n";
    }

    for (int attempt = 0;; ++attempt) {
        Exchange ex(client, r, w, p->transport.take());
        const bool reused = ex.up != nullptr;
        if (!ex.up) ex.up = co_await p->transport.connect();
        if (!ex.up) co_return badGateway(w);
        // A reused connection the backend closed just now fails before any
        // reply; only a request a client could itself send twice goes again.
        const bool retryable = reused && mayReplay && attempt == 0;

        const std::array<asio::const_buffer, 5> start{asio::buffer(head), asio::buffer(replaced),
                                                      asio::buffer(firstFrame), asio::buffer(piece.data(), first),
                                                      asio::buffer(firstTail)};
        auto [wec, written] = co_await asio::async_write(ex.up->sock, start, use);
        (void)written;
        if (wec) {
            ex.up->reset();
            if (retryable) continue;
            co_return badGateway(w);
        }

        co_await (ex.clientHalf(std::move(piece), 0, streamBody) && ex.replyHalf());

        if (ex.clientLeft) {
            ex.up->reset();
            co_return w.abort();
        }
        if (ex.clientError == std::errc::bad_message && !w.headerSent()) {
            // A malformed body: the connection closes after this reply.
            ex.up->reset();
            w.writeHeader(400);
            co_return;
        }
        if (ex.replyFailed) {
            ex.up->reset();
            if (retryable && !ex.replySeen) continue;
            co_return badGateway(w);
        }
        if (ex.upgraded) {
            if (upgradeType(out).empty() ||
                !iequals(ex.parser->get()[bhttp::field::upgrade], upgradeType(out)))
                co_return badGateway(w);
            co_return co_await tunnel(ex);
        }
        if (!ex.replyDone) {
            ex.up->reset();
            co_return;
        }
        if (ex.bodySent && ex.parser->keep_alive() && ex.up->buf.size() == 0) p->transport.put(std::move(ex.up));
        else ex.up->reset();
        co_return;
    }
}

}  // namespace

Handler reverseProxy(ProxyOptions options) {
    auto p = std::make_shared<Proxy>(parseUpstream(options.upstream));
    p->director = std::move(options.director);
    return [p](ResponseWriter& w, Request& r) {
        w.conn().then([p, &w, &r] { return forward(p, w, r); });
    };
}

}  // namespace qel::http
