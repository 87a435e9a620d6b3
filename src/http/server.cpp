// The HTTP/1.1 server: an accept loop on the listener's io_context and one
// thread per connection doing blocking I/O, with async operations only where
// a deadline is needed (the request header, the closing linger).
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <thread>

#include "http/conn.h"
#include "http/listener_impl.h"

namespace qel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// ---- Conn -------------------------------------------------------------

Conn::Conn(std::unique_ptr<asio::io_context> context, tcp::socket socket, const ServerOptions& opts)
    : ioc(std::move(context)), sock(std::move(socket)), options(opts) {}

Conn::~Conn() {
    boost::system::error_code ec;
    sock.close(ec);
}

std::string formatPeer(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    const std::string port = std::to_string(ep.port());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
    return addr.to_string() + ":" + port;
}

bool Conn::writeAll(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    if (dead) return false;
    const std::array<asio::const_buffer, 4> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::buffer(d)};
    boost::system::error_code ec;
    asio::write(sock, bufs, ec);
    if (ec) {
        dead = true;
        mustClose = true;
    }
    return !ec;
}

void Conn::abort() {
    dead = true;
    mustClose = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

bool Conn::clientGone() {
    if (!sock.is_open()) return true;
    boost::system::error_code ec;
    char probe;
    sock.non_blocking(true, ec);
    if (ec) return true;
    sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    boost::system::error_code ignored;
    sock.non_blocking(false, ignored);
    if (!ec) {
        // Data not yet read hides a reset behind it from a peek; the
        // socket's pending error does not. (It is consumed here, which is
        // fine: a client found gone is never read from again.)
        using pendingError = asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_ERROR>;
        pendingError err;
        sock.get_option(err, ec);
        return !ec && err.value() != 0;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    // A client that sent more than we have read and then closed its side may
    // still want the replies to it; one that reset the connection is gone.
    if (ec == asio::error::eof && buf.size() > 0) return false;
    return true;
}

void Conn::closeGracefully() {
    if (!sock.is_open()) return;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        // Read and drop until the client closes, for at most half a second.
        asio::steady_timer timer(*ioc, std::chrono::milliseconds(500));
        timer.async_wait([this](boost::system::error_code e) {
            if (!e) {
                boost::system::error_code ignored;
                sock.close(ignored);
            }
        });
        auto scratch = std::make_unique<std::array<char, 16384>>();
        std::function<void()> readMore = [&] {
            sock.async_read_some(asio::buffer(*scratch), [&](boost::system::error_code e, std::size_t) {
                if (e) {
                    timer.cancel();
                    return;
                }
                readMore();
            });
        };
        readMore();
        ioc->restart();
        ioc->run();
    }
    sock.close(ec);
}

namespace {

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

std::error_code bodyErrorFrom(const boost::system::error_code& ec) {
    if (isParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return std::make_error_code(std::errc::bad_message);
    return std::make_error_code(std::errc::connection_aborted);
}

}  // namespace

std::size_t Conn::readBody(char* out, std::size_t n, std::error_code& ec) {
    ec.clear();
    if (bodyError) {
        ec = bodyError;
        return 0;
    }
    if (bodyDone || !parser || parser->is_done()) {
        bodyDone = true;
        return 0;
    }
    if (n == 0) return 0;
    if (expectContinue && !continueSent && !replyStarted) {
        continueSent = true;
        if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
            bodyError = std::make_error_code(std::errc::connection_aborted);
            ec = bodyError;
            return 0;
        }
    }
    auto& body = parser->get().body();
    for (;;) {
        body.data = out;
        body.size = n;
        body.more = true;
        boost::system::error_code bec;
        try {
            bhttp::read_some(sock, buf, *parser, bec);
        } catch (const std::length_error&) {
            bec = bhttp::error::bad_field;   // a trailer field too long to hold
        }
        if (bec == bhttp::error::need_buffer) bec = {};
        const std::size_t got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (bec) {
            // The framing is lost with the body: no further request here.
            mustClose = true;
            bodyError = bodyErrorFrom(bec);
            if (got > 0) return got;
            ec = bodyError;
            return 0;
        }
        if (parser->is_done()) bodyDone = true;
        if (got > 0 || bodyDone) return got;
    }
}

bool Conn::discardBody(std::uint64_t maxBytes) {
    if (bodyDone) return true;
    if (bodyError || dead) return false;
    // A client still waiting for "100 Continue" may or may not send the
    // body now; the connection's framing is unknowable.
    if (expectContinue && !continueSent) return false;
    if (auto left = parser->content_length_remaining(); left && *left > maxBytes) return false;

    // This read only leads to the next request's header, so it gets the
    // same time limit: a client that declares a body and never sends it
    // must not hold its thread longer than one that sends nothing at all.
    auto scratch = std::make_unique<std::array<char, 16384>>();
    std::uint64_t total = 0;
    bool drained = false;
    asio::steady_timer timer(*ioc, options.readHeaderTimeout);
    timer.async_wait([this](boost::system::error_code e) {
        if (e) return;
        boost::system::error_code ignored;
        sock.cancel(ignored);
    });
    auto& body = parser->get().body();
    std::function<void()> readMore = [&] {
        body.data = scratch->data();
        body.size = scratch->size();
        body.more = true;
        bhttp::async_read_some(sock, buf, *parser, [&](boost::system::error_code e, std::size_t) {
            if (e == bhttp::error::need_buffer) e = {};
            total += scratch->size() - body.size;
            body.data = nullptr;
            body.size = 0;
            if (!e && parser->is_done()) drained = true;
            if (e || drained || total > maxBytes) {
                timer.cancel();
                return;
            }
            readMore();
        });
    };
    readMore();
    ioc->restart();
    try {
        ioc->run();
    } catch (const std::length_error&) {
        // A trailer field too long to hold.
        timer.cancel();
        ioc->restart();
        ioc->run();
        drained = false;
    }
    if (!drained) {
        mustClose = true;
        return false;
    }
    bodyDone = true;
    return true;
}

// ---- reading one request ----------------------------------------------

namespace {

enum class HeaderRead { ok, closed, tooLarge, bad };

HeaderRead readHeader(Conn& c) {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(c.options.maxHeaderBytes, UINT32_MAX)));
    c.parser->body_limit(boost::none);

    boost::system::error_code result;
    bool timedOut = false;
    asio::steady_timer timer(*c.ioc, c.options.readHeaderTimeout);
    timer.async_wait([&](boost::system::error_code e) {
        if (e) return;
        timedOut = true;
        boost::system::error_code ignored;
        c.sock.cancel(ignored);
    });
    bhttp::async_read_header(c.sock, c.buf, *c.parser, [&](boost::system::error_code e, std::size_t) {
        result = e;
        timer.cancel();
    });
    c.ioc->restart();
    try {
        c.ioc->run();
    } catch (const std::length_error&) {
        // One field longer than the parser can hold (64 KiB).
        timer.cancel();
        c.ioc->restart();
        c.ioc->run();
        return HeaderRead::tooLarge;
    }

    if (timedOut) return HeaderRead::closed;
    if (!result) return HeaderRead::ok;
    if (result == bhttp::error::header_limit) return HeaderRead::tooLarge;
    if (result == bhttp::error::end_of_stream || result == bhttp::error::partial_message) return HeaderRead::closed;
    if (isParseError(result)) return HeaderRead::bad;
    return HeaderRead::closed;
}

void replyRaw(Conn& c, int status, std::string_view reason, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    c.writeAll(head, body);
    c.mustClose = true;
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

Rejection buildRequest(Conn& c, Request& r) {
    auto& msg = c.parser->get();
    c.version = msg.version() >= 11 ? 11 : 10;
    r.version = c.version;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.add(f.name_string(), f.value());
    r.peer = c.peer;
    r.conn = &c;

    const auto hosts = r.headers.values("Host");
    if (hosts.size() > 1 || (hosts.empty() && c.version == 11))
        return {400, "Bad Request", "400 Bad Request: missing required Host header"};

    // Body framing, so that no body can pass for the next request.
    const auto te = r.headers.values("Transfer-Encoding");
    if (!te.empty()) {
        if (c.version == 10 || r.headers.has("Content-Length"))
            return {400, "Bad Request", "400 Bad Request: conflicting framing"};
        if (te.size() != 1 || !iequals(trimSpace(te[0]), "chunked") || !c.parser->chunked())
            return {501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding"};
    }

    const std::string_view expect = r.headers.get("Expect");
    const bool hasBody = !c.parser->is_done();
    if (iequals(expect, "100-continue")) {
        c.expectContinue = c.version == 11 && hasBody;
    } else if (!expect.empty()) {
        return {417, "Expectation Failed", "417 Expectation Failed"};
    }

    if (!parseTarget(r)) return {400, "Bad Request", "400 Bad Request: malformed request target"};

    r.chunked = c.parser->chunked();
    if (const auto length = c.parser->content_length(); length && !r.chunked) r.contentLength = *length;
    c.head = r.method == "HEAD";
    c.clientKeepAlive = c.parser->keep_alive();
    c.bodyDone = !hasBody;
    r.readBody = [&c](char* out, std::size_t n, std::error_code& ec) { return c.readBody(out, n, ec); };
    return {};
}

void resetRequestState(Conn& c) {
    c.version = 11;
    c.head = false;
    c.clientKeepAlive = true;
    c.expectContinue = false;
    c.continueSent = false;
    c.replyStarted = false;
    c.bodyDone = true;
    c.bodyError.clear();
}

void serveConn(const Handler& handler, Conn& c) {
    boost::system::error_code ec;
    const auto remote = c.sock.remote_endpoint(ec);
    if (ec) return;
    c.peer = formatPeer(remote);
    c.sock.set_option(tcp::no_delay(true), ec);

    for (;;) {
        resetRequestState(c);
        const HeaderRead got = readHeader(c);
        if (got == HeaderRead::closed) {
            c.abort();
            return;
        }
        if (got == HeaderRead::tooLarge) {
            replyRaw(c, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
            break;
        }
        if (got == HeaderRead::bad) {
            replyRaw(c, 400, "Bad Request", "400 Bad Request");
            break;
        }

        Request req;
        if (const Rejection no = buildRequest(c, req); no.status != 0) {
            replyRaw(c, no.status, no.reason, no.body);
            break;
        }
        ResponseWriter w(c);
        try {
            handler(w, req);
        } catch (...) {
            // A handler that throws leaves its reply in an unknown state.
            c.abort();
            return;
        }
        w.finish();
        if (w.hijacked() || c.dead) return;
        if (c.mustClose || w.wantsClose() || !c.clientKeepAlive) break;
        if (!c.discardBody(kDrainLimit)) break;
    }
    c.closeGracefully();
}

void startConnection(const std::shared_ptr<const Handler>& handler, const ServerOptions& options,
                     std::unique_ptr<asio::io_context> ioc, tcp::socket sock) {
    // Out of threads or memory, the one connection is lost (its socket
    // closes as the arguments go) and the server goes on.
    try {
        auto conn = std::make_shared<Conn>(std::move(ioc), std::move(sock), options);
        std::thread([handler, conn] { serveConn(*handler, *conn); }).detach();
    } catch (const std::exception&) {
    }
}

// A connection's own io_context, with its reactor already made: the
// reactor needs descriptors of its own, and running out of them must fail
// here, where it can be retried, not inside the accept.
std::unique_ptr<asio::io_context> connectionContext() {
    try {
        auto ioc = std::make_unique<asio::io_context>(1);
        tcp::socket warmUp(*ioc);
        return ioc;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

void serve(std::shared_ptr<Listener> listener, Handler handler, ServerOptions options) {
    auto& impl = listener->impl();
    const auto shared = std::make_shared<const Handler>(std::move(handler));
    asio::steady_timer backoff(impl.ioc);
    std::chrono::milliseconds delay{0};

    std::function<void()> acceptNext;
    // Out of descriptors or buffers: back off instead of spinning, then try
    // again; connections that end meanwhile give them back.
    auto retryLater = [&] {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        backoff.async_wait([&](boost::system::error_code e) {
            if (!e && !impl.closed) acceptNext();
        });
    };
    acceptNext = [&] {
        // Each connection gets its own io_context, so its thread can wait on
        // it without seeing any other connection's work.
        auto connIoc = connectionContext();
        if (!connIoc) {
            retryLater();
            return;
        }
        asio::io_context& target = *connIoc;
        auto accepted = [&, connIoc = std::move(connIoc)](boost::system::error_code ec, tcp::socket sock) mutable {
            if (!ec) {
                delay = std::chrono::milliseconds(0);
                startConnection(shared, options, std::move(connIoc), std::move(sock));
            }
            if (impl.closed || ec == asio::error::operation_aborted || !impl.acceptor.is_open()) return;
            if (ec && ec != asio::error::connection_aborted) {
                retryLater();
                return;
            }
            acceptNext();
        };
        try {
            impl.acceptor.async_accept(target, std::move(accepted));
        } catch (const std::exception&) {
            retryLater();
        }
    };
    if (!impl.closed) acceptNext();
    impl.ioc.run();
}

}  // namespace qel::http
