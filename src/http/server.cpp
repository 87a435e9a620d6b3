// The HTTP/1.1 server: an accept loop per listener and one coroutine per
// connection on the event loops. A handler runs on its connection's loop;
// whatever it leaves to do (the proxy's exchange, a continuation) runs there
// too before the reply is finished and the next request is read.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <exception>

#include "http/asio_names.h"
#include "http/conn.h"
#include "http/listener_impl.h"
#include "http/loops.h"
#include "http/parse.h"
#include "http/request_checks.h"

namespace qel::http {


namespace {

// ---- reading one request ----------------------------------------------

enum class HeaderRead { ok, closed, tooLarge, bad, badVersion };

HeaderRead classify(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return HeaderRead::tooLarge;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return HeaderRead::closed;
    if (isParseError(ec)) return HeaderRead::bad;
    return HeaderRead::closed;
}

void newParser(Conn& c) {
    c.req().parser.emplace();
    c.req().parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(c.options->maxHeaderBytes, UINT32_MAX)));
    c.req().parser->body_limit(boost::none);
}

// The parser refuses every version but 1.0 and 1.1. A higher 1.x is served
// as 1.1 (the request line is mended in the buffer and parsed again); any
// other major version is answered as unsupported rather than malformed.
enum class Retry { stop, parseAgain, readMore };
Retry retryVersion(Conn& c, HeaderRead& result) {
    auto* head = static_cast<char*>(c.buf.data().data());
    std::size_t minorAt = 0;
    switch (checkRequestVersion(std::string_view(head, c.buf.size()), minorAt)) {
    case VersionCheck::incomplete:
        newParser(c);
        return Retry::readMore;
    case VersionCheck::higherMinor:
        head[minorAt] = '1';
        newParser(c);
        return Retry::parseAgain;
    case VersionCheck::unsupported:
        result = HeaderRead::badVersion;
        return Retry::stop;
    case VersionCheck::bad:
        break;
    }
    result = HeaderRead::bad;
    return Retry::stop;
}

// The read-header time-out counts from a request's first byte, and for a
// connection's first request from its opening: a kept-alive connection
// waits for its next request as long as its client likes, but a connection
// that never says anything is not held. justRead tells whether the header
// ended with a read of the socket (nothing suspended since).
awaitable<HeaderRead> readHeader(Conn& c, bool first, bool& justRead) {
    newParser(c);
    RequestState& r = c.req();

    // Blank lines before a request line are skipped, as clients that end a
    // body with an extra line break expect. Only before it: once the parser
    // has taken part of a head, a line break at the front of the buffer is
    // the head's own end, which arrived in a read of its own.
    auto skipBlankLines = [&c] {
        for (;;) {
            const auto* p = static_cast<const char*>(c.buf.data().data());
            const std::size_t n = c.buf.size();
            if (n >= 2 && p[0] == '\r' && p[1] == '\n') c.buf.consume(2);
            else if (n >= 1 && p[0] == '\n') c.buf.consume(1);
            else return n == 1 && p[0] == '\r';   // half a line break: need more
        }
    };

    bool armed = false;
    if (first) {
        c.armDeadline(c.options->readHeaderTimeout);
        armed = true;
    }
    justRead = false;
    HeaderRead result = HeaderRead::ok;
    for (;;) {
        const bool partialBreak = !r.parser->got_some() && skipBlankLines();
        if (c.buf.size() > 0 && !partialBreak) {
            boost::system::error_code ec;
            const std::size_t before = c.buf.size();
            feedParser(*r.parser, c.buf, ec);
            r.headerBytes += before - c.buf.size();
            if (r.parser->is_header_done()) break;
            if (ec == bhttp::error::bad_version) {
                // Nothing of the request line was consumed: it is parsed
                // again from the start.
                r.headerBytes = 0;
                const Retry retry = retryVersion(c, result);
                if (retry == Retry::stop) break;
                if (retry == Retry::parseAgain) continue;
            } else if (ec && ec != bhttp::error::need_more) {
                result = classify(ec);
                break;
            }
        }
        // Bytes of a request are in and more are needed: from here on the
        // header has its deadline.
        if (!armed && (c.buf.size() > 0 || r.parser->got_some())) {
            c.armDeadline(c.options->readHeaderTimeout);
            armed = true;
        }
        boost::system::error_code ec;
        co_await readSome(c.sock, c.wait, c.buf, ec);
        justRead = true;
        if (ec) {
            result = HeaderRead::closed;
            break;
        }
    }
    if (armed) c.disarmDeadline();
    co_return result;
}

void replyRaw(Conn& c, int status, std::string_view reason, std::string_view body) {
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    c.queue(head, body);
    c.mark(Closing::afterReply);
}

struct Rejection {
    int status = 0;
    std::string_view reason;
    std::string_view body;
};

// Splits the request target into decoded path and raw query. Only the forms
// an origin server serves are taken: a path, "*" for OPTIONS, and an
// absolute http(s) URL, whose authority then is the request's Host (the
// request names its host twice; only the target's counts, so nothing after
// us can read the other one).
bool parseTarget(Request& r) {
    std::string_view t = r.target;
    if (t == "*") {
        if (r.method != "OPTIONS") return false;
        r.path = "*";
        return true;
    }
    std::string_view pathPart;
    if (!t.empty() && t.front() == '/') {
        const std::size_t q = t.find('?');
        pathPart = t.substr(0, q);
        if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
    } else {
        auto abs = boost::urls::parse_absolute_uri(t);
        if (!abs) return false;
        if (!iequals(abs->scheme(), "http") && !iequals(abs->scheme(), "https")) return false;
        if (!abs->has_authority() || abs->encoded_host().empty() || abs->has_userinfo()) return false;
        pathPart = abs->encoded_path();
        if (abs->has_query()) r.rawQuery = std::string(abs->encoded_query());
        if (pathPart.empty()) pathPart = "/";
        r.headers.set("Host", abs->encoded_host_and_port());
    }
    // Lenient about characters browsers leave unescaped ("|", "^"), strict
    // about broken escapes.
    auto pct = boost::urls::make_pct_string_view(pathPart);
    if (!pct) return false;
    r.path = pct->decode();
    return true;
}

// Sets what the header said in the request's state, and its Request.
Rejection buildRequest(Conn& c, Request& r) {
    RequestState& s = c.req();
    auto& msg = s.parser->get();
    s.version = msg.version() >= 11 ? 11 : 10;
    r.version = s.version;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.headers.reserve(msg.size() + 2, msg.fieldBytes() + 64);
    for (const auto& f : msg) r.headers.add(f.name_string(), f.value());
    s.headerFields = r.headers.size();
    r.peer = c.peer;
    r.loopbackPeer = c.loopbackPeer;
    r.conn = &c;

    const auto hosts =
        std::count_if(r.headers.begin(), r.headers.end(), [](FieldView f) { return iequals(f.name, "Host"); });
    if (hosts > 1 || (hosts == 0 && s.version == 11))
        return {400, "Bad Request", "400 Bad Request: missing required Host header"};
    // Checked before any handler, so that the host guard, the pairing gate
    // and the backend only ever see a host they can make sense of.
    if (hosts == 1 && !validHostField(r.headers.get("Host")))
        return {400, "Bad Request", "400 Bad Request: malformed Host header"};

    // Body framing, so that no body can pass for the next request.
    const auto te = r.headers.values("Transfer-Encoding");
    if (!te.empty()) {
        if (s.version == 10 || r.headers.has("Content-Length"))
            return {400, "Bad Request", "400 Bad Request: conflicting framing"};
        if (te.size() != 1 || !iequals(trimSpace(te[0]), "chunked") || !s.parser->chunked())
            return {501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding"};
    }

    const std::string_view expect = r.headers.get("Expect");
    const bool hasBody = !s.parser->is_done();
    if (iequals(expect, "100-continue")) {
        // A client whose body came with its head has answered its own
        // expectation: nothing is left to invite, or to wait for.
        s.expectContinue = s.version == 11 && hasBody && c.buf.size() == 0;
    } else if (!expect.empty()) {
        return {417, "Expectation Failed", "417 Expectation Failed"};
    }

    if (!parseTarget(r)) return {400, "Bad Request", "400 Bad Request: malformed request target"};

    r.chunked = s.parser->chunked();
    if (const auto length = s.parser->content_length(); length && !r.chunked) r.contentLength = *length;
    s.head = r.method == "HEAD";
    // A client that allows no further request gets none.
    if (!s.parser->keep_alive()) c.mark(Closing::afterReply);
    s.bodyDone = !hasBody;
    return {};
}

// Runs the handler and whatever work it left, then finishes the reply.
// What the handler flushed goes out before the next step runs. False when
// the connection must end without another word.
awaitable<bool> serveRequest(const Handler& handler, Conn& c, Request& req, ResponseWriter& w) {
    bool sentSome = false;   // bytes of the handler's own reply reached the socket
    std::string failure;   // why the handler or its work threw
    bool threw = false;
    try {
        handler(w, req);
        while (c.req().next) {
            if (c.queued()) {
                sentSome = true;
                co_await c.sendOutbox();
            }
            Step step = std::move(c.req().next);
            c.req().next = nullptr;
            co_await step();
        }
    } catch (const std::exception& e) {
        threw = true;
        failure = e.what();
    } catch (...) {
        threw = true;
        failure = "unknown exception";
    }
    if (threw) {
        if (c.options->errorLog) {
            // A log may wait for a lock other processes take too (a file's):
            // on a worker, while the loop serves the other connections.
            const std::string line = "request failed: " + req.method + " " + req.path + ": " + failure;
            std::function<void()> write = [&c, &line] {
                try {
                    c.options->errorLog(line);
                } catch (...) {
                }
            };
            co_await runOnWorker(c, std::move(write));
        }
        // The reply is in an unknown state: a client that has none of it
        // yet is told the request failed, one that has part of it must see
        // it break off rather than end as if complete.
        if (sentSome || w.replied() || w.hijacked()) {
            c.abort();
            co_return false;
        }
        replyRaw(c, 500, "Internal Server Error", c.req().head ? "" : "500 Internal Server Error");
    } else {
        w.finish();
    }
    if (c.queued()) co_await c.sendOutbox();
    co_return !(w.hijacked() || c.closing() == Closing::broken);
}

awaitable<void> session(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler) {
    Conn& c = *conn;
    boost::system::error_code ec;
    const auto remote = c.sock.remote_endpoint(ec);
    if (ec) co_return;
    c.peer = formatPeer(remote);
    c.loopbackPeer = isLoopbackAddress(remote);
    c.sock.set_option(tcp::no_delay(true), ec);
    // Work that Conn::stop cancels ends with an error to look at, as every
    // other failure here does, not with an exception at the next co_await.
    co_await asio::this_coro::throw_if_cancelled(false);

    for (bool first = true;; first = false) {
        c.beginRequest();
        co_await asio::this_coro::reset_cancellation_state();
        bool justRead = false;
        const HeaderRead got = co_await readHeader(c, first, justRead);
        if (got == HeaderRead::closed) {
            c.abort();
            co_return;
        }
        if (got == HeaderRead::tooLarge) {
            replyRaw(c, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
            break;
        }
        if (got == HeaderRead::bad) {
            replyRaw(c, 400, "Bad Request", "400 Bad Request");
            break;
        }
        if (got == HeaderRead::badVersion) {
            replyRaw(c, 505, "HTTP Version Not Supported", "505 HTTP Version Not Supported");
            break;
        }

        // Before any handler: a handler admitting this request reads access
        // at least as recent as this count, so a revocation counted later
        // is one its tunnel must not outlive.
        if (c.options->tunnels) c.req().tunnelRevocations = c.options->tunnels->revocations();
        Request req;
        if (const Rejection no = buildRequest(c, req); no.status != 0) {
            replyRaw(c, no.status, no.reason, no.body);
            break;
        }
        // Without a body to read, the client's next bytes (or its leaving)
        // are watched for while the request is served.
        if (c.req().bodyDone) c.watchForNext(justRead);
        ResponseWriter w(c);
        if (!co_await serveRequest(*handler, c, req, w)) co_return;
        if (c.closing() != Closing::open) break;
        if (!c.req().bodyDone) {
            const bool drained = co_await c.discardBody(kDrainLimit);
            if (!drained) break;
        }
        // An idle connection keeps no more buffer than a small request needs.
        if (c.buf.size() == 0 && c.buf.capacity() > 16384) c.buf.shrink_to_fit();
    }
    if (c.queued()) co_await c.sendOutbox();
    co_await c.closeGracefully();
}

// ---- accepting ----------------------------------------------------------

awaitable<void> acceptLoop(std::shared_ptr<Listener::Impl> impl, std::shared_ptr<const Handler> handler,
                           std::shared_ptr<const ServerOptions> options) {
    Loops& loops = Loops::get();
    std::chrono::milliseconds delay{0};
    asio::steady_timer backoff(impl->acceptor.get_executor());
    while (!impl->closed) {
        asio::io_context& target = loops.next();
        auto [ec, sock] = co_await impl->acceptor.async_accept(target, kUse);
        if (!ec) {
            delay = std::chrono::milliseconds(0);
            auto conn = std::make_shared<Conn>(std::move(sock), options);
            // The signal outlives the coroutine it is bound to: the handler
            // at its end holds it too.
            auto stop = conn->stopSignal();
            asio::co_spawn(target, session(std::move(conn), handler),
                           asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
            continue;
        }
        if (impl->closed || ec == asio::error::operation_aborted || !impl->acceptor.is_open()) break;
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors or buffers: back off instead of spinning, then
        // try again; connections that end meanwhile give them back.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUse);
    }
}

}  // namespace

void serve(const std::shared_ptr<Listener>& listener, Handler handler, ServerOptions options) {
    auto impl = listener->implShared();
    auto h = std::make_shared<const Handler>(std::move(handler));
    auto opts = std::make_shared<const ServerOptions>(std::move(options));
    asio::co_spawn(impl->acceptor.get_executor(), acceptLoop(impl, std::move(h), std::move(opts)), asio::detached);
}

}  // namespace qel::http
