// The streaming reverse proxy. Each forwarded request runs on its client
// connection's thread; upstream connections carry an io_context of their own
// so that thread can wait on the upstream while it keeps an eye on the
// client, and so they can move between threads through the idle pool.
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "http/conn.h"
#include "http/proxy.h"

namespace qel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxIdle = 8;
constexpr auto kIdleFor = 90s;              // an idle upstream connection older than this is not reused
constexpr auto kClientCheckEvery = 200ms;   // how soon a vanished client cancels the forwarded request
constexpr std::size_t kPiece = 32 * 1024;

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

struct UpConn {
    asio::io_context ioc{1};
    tcp::socket sock{ioc};
    beast::flat_buffer buf;
    // A flat_buffer reads only as much as it has room for; left at the size
    // the reply header needed, it would split a body into reads of a few
    // hundred bytes, each then flushed to the client as a chunk of its own.
    UpConn() { buf.reserve(kPiece); }
    std::chrono::steady_clock::time_point idleSince;

    ~UpConn() {
        boost::system::error_code ec;
        sock.close(ec);
    }
};

// Drops the connection with a reset: whatever was still queued for the
// backend is discarded rather than sent ahead of the close, so the backend
// sees the request withdrawn at once, even while it is not reading.
void resetUpstream(UpConn& up) {
    boost::system::error_code ignored;
    up.sock.set_option(asio::socket_base::linger(true, 0), ignored);
    up.sock.close(ignored);
}

struct Upstream {
    bool valid = false;
    std::string host;       // without brackets
    std::string port;
    std::string hostPort;   // for a request that came without Host
};

Upstream parseUpstream(const std::string& text) {
    Upstream u;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->scheme() != "http" || parsed->encoded_host().empty()) return u;
    u.host = std::string(parsed->encoded_host());
    if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    u.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    u.hostPort = std::string(parsed->encoded_host_and_port());
    u.valid = true;
    return u;
}

// Whether an idle upstream connection is still usable: nothing to read and
// not closed by the other side.
bool stillOpen(tcp::socket& s) {
    boost::system::error_code ec;
    char probe;
    s.non_blocking(true, ec);
    if (ec) return false;
    s.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    boost::system::error_code ignored;
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

class Pool {
public:
    std::unique_ptr<UpConn> take() {
        for (;;) {
            std::unique_ptr<UpConn> c;
            {
                std::lock_guard lock(mu_);
                if (idle_.empty()) return nullptr;
                c = std::move(idle_.back());
                idle_.pop_back();
            }
            if (std::chrono::steady_clock::now() - c->idleSince < kIdleFor && stillOpen(c->sock)) return c;
        }
    }
    void put(std::unique_ptr<UpConn> c) {
        c->idleSince = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<UpConn>> idle_;
};

struct Proxy {
    Upstream upstream;
    std::function<void(const Request&, Headers&)> director;
    Pool pool;
};

// Runs one async operation on the upstream's io_context to its end. Every
// little while it looks at the client; once the client has gone, the
// upstream connection is closed, which cancels the operation and tells the
// backend the request is no longer wanted.
template <class Start>
boost::system::error_code runWatched(UpConn& up, Conn& client, bool& clientLeft, Start start) {
    boost::system::error_code result;
    bool done = false;
    asio::steady_timer timer(up.ioc);
    std::function<void()> arm = [&] {
        timer.expires_after(kClientCheckEvery);
        timer.async_wait([&](boost::system::error_code e) {
            if (e || done) return;
            if (client.clientGone()) {
                clientLeft = true;
                resetUpstream(up);   // also cancels the operation
                return;
            }
            arm();
        });
    };
    arm();
    start([&](boost::system::error_code e, std::size_t) {
        result = e;
        done = true;
        timer.cancel();
    });
    up.ioc.restart();
    try {
        up.ioc.run();
    } catch (const std::length_error&) {
        // A reply field longer than the parser can hold.
        done = true;
        timer.cancel();
        up.ioc.restart();
        up.ioc.run();
        result = bhttp::error::bad_field;
    }
    return result;
}

// ---- header rewriting ---------------------------------------------------

void removeHopByHop(Headers& h) {
    for (const std::string& named : headerTokens(h, "Connection"))
        if (!iequals(named, "Host")) h.remove(named);
    for (std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                  "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
        h.remove(name);
}

// The protocol the request asks to switch to, or "".
std::string upgradeType(const Headers& h) {
    if (!hasToken(h, "Connection", "upgrade")) return {};
    return std::string(h.get("Upgrade"));
}

std::string clientIp(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        const std::size_t close = peer.find(']');
        return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(peer.substr(0, peer.rfind(':')));
}

Headers outgoingHeaders(const Proxy& p, const Request& r) {
    Headers out = r.headers;
    const std::string upType = upgradeType(out);
    removeHopByHop(out);
    if (!upType.empty()) {
        out.set("Connection", "Upgrade");
        out.set("Upgrade", upType);
    }
    std::string forwarded;
    for (std::string_view prior : out.values("X-Forwarded-For")) {
        forwarded.append(prior);
        forwarded += ", ";
    }
    forwarded += clientIp(r.peer);
    out.set("X-Forwarded-For", forwarded);
    if (p.director) p.director(r, out);

    // The body's framing follows the request object, not the client's
    // fields, so a handler before the proxy may hand on a body it read.
    out.remove("Content-Length");
    out.remove("Transfer-Encoding");
    if (r.chunked)
        out.set("Transfer-Encoding", "chunked");
    else if (r.contentLength)
        out.set("Content-Length", std::to_string(*r.contentLength));
    if (!out.has("Host")) out.set("Host", p.upstream.hostPort);
    return out;
}

std::string requestHead(const Request& r, const Headers& out) {
    std::string target = r.target;
    if (target.empty() || (target.front() != '/' && target != "*")) {
        // Absolute form from the client: the upstream gets path and query.
        auto abs = boost::urls::parse_absolute_uri(r.target);
        target = abs && !abs->encoded_path().empty() ? std::string(abs->encoded_path()) : "/";
        if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    }
    std::string head = r.method + " " + target + " HTTP/1.1\r\n";
    for (const Field& f : out.all()) {
        head += f.name;
        head += ": ";
        for (char c : f.value) head.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// ---- the exchange -------------------------------------------------------

std::unique_ptr<UpConn> connectUpstream(const Upstream& u, Conn& client, bool& clientLeft) {
    // Asio throws when it cannot get the descriptors an io_context needs;
    // to the client that is one more way of not reaching the backend.
    try {
        auto up = std::make_unique<UpConn>();
        boost::system::error_code ec;
        tcp::resolver resolver(up->ioc);
        auto endpoints = resolver.resolve(u.host, u.port, tcp::resolver::numeric_service, ec);
        if (ec) return nullptr;
        ec = runWatched(*up, client, clientLeft, [&](auto done) {
            asio::async_connect(up->sock, endpoints,
                                [done](boost::system::error_code e, const tcp::endpoint&) { done(e, 0); });
        });
        if (ec) return nullptr;
        up->sock.set_option(tcp::no_delay(true), ec);
        return up;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Writes to the upstream while watching the client: a backend that stops
// reading must not keep the request alive after its client has gone.
bool writeUp(UpConn& up, Conn& client, bool& clientLeft, std::string_view a, std::string_view b = {},
             std::string_view c = {}) {
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    return !runWatched(up, client, clientLeft, [&](auto done) { asio::async_write(up.sock, bufs, done); });
}

enum class BodySent { ok, upstreamFailed, clientFailed };

// Streams the request body as it arrives from the client.
BodySent sendBody(UpConn& up, Conn& client, Request& r, bool& clientLeft, std::error_code& clientError) {
    if (!r.readBody) return BodySent::ok;
    std::uint64_t left = r.contentLength.value_or(0);
    if (!r.chunked && left == 0) return BodySent::ok;
    std::vector<char> piece(kPiece);
    for (;;) {
        std::size_t want = piece.size();
        if (!r.chunked) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        const std::size_t n = r.readBody(piece.data(), want, clientError);
        if (clientError) return BodySent::clientFailed;
        if (n == 0) {
            if (!r.chunked) {
                // Fewer bytes than declared: the upstream would wait for them.
                clientError = std::make_error_code(std::errc::connection_aborted);
                return BodySent::clientFailed;
            }
            return writeUp(up, client, clientLeft, "0\r\n\r\n") ? BodySent::ok : BodySent::upstreamFailed;
        }
        const std::string_view data(piece.data(), n);
        if (r.chunked) {
            char sizeLine[24];
            char* end = std::to_chars(sizeLine, sizeLine + 16, n, 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            if (!writeUp(up, client, clientLeft, std::string_view(sizeLine, static_cast<std::size_t>(end - sizeLine)),
                         data, "\r\n"))
                return BodySent::upstreamFailed;
        } else {
            if (!writeUp(up, client, clientLeft, data)) return BodySent::upstreamFailed;
            left -= n;
            if (left == 0) return BodySent::ok;
        }
    }
}

// The two-way byte stream after a "101 Switching Protocols". Ends, and
// closes both sides, as soon as either direction ends.
void tunnel(Conn& client, UpConn& up) {
    std::atomic<bool> stopped{false};
    auto stop = [&] {
        if (stopped.exchange(true)) return;
        boost::system::error_code ignored;
        client.sock.shutdown(tcp::socket::shutdown_both, ignored);
        up.sock.shutdown(tcp::socket::shutdown_both, ignored);
    };
    auto pump = [&](tcp::socket& from, tcp::socket& to) {
        std::vector<char> piece(kPiece);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = from.read_some(asio::buffer(piece), ec);
            if (ec) break;
            asio::write(to, asio::buffer(piece.data(), n), ec);
            if (ec) break;
        }
        stop();
    };
    std::thread toUpstream;
    try {
        toUpstream = std::thread([&] { pump(client.sock, up.sock); });
    } catch (const std::system_error&) {
        stop();
        return;
    }
    pump(up.sock, client.sock);
    toUpstream.join();
}

// An exchange that ends any other way than complete withdraws its request.
struct WithdrawUnlessDone {
    std::unique_ptr<UpConn>& up;
    bool done = false;
    ~WithdrawUnlessDone() {
        if (!done && up) resetUpstream(*up);
    }
};

void badGateway(ResponseWriter& w) {
    if (w.headerSent()) {
        w.abort();
        return;
    }
    w.header() = Headers{};
    w.writeHeader(502);
}

void forward(Proxy& p, ResponseWriter& w, Request& r) {
    Conn& client = w.conn();
    w.noDefaultContentType();
    if (!p.upstream.valid) return badGateway(w);

    const Headers out = outgoingHeaders(p, r);
    const std::string head = requestHead(r, out);
    const std::string upType = upgradeType(out);
    const bool hasBody = r.chunked || r.contentLength.value_or(0) > 0;
    bool clientLeft = false;

    std::unique_ptr<UpConn> up;
    WithdrawUnlessDone exchange{up};
    std::optional<ResponseParser> parser;
    bool bodyIncomplete = false;
    for (int attempt = 0;; ++attempt) {
        up = p.pool.take();
        const bool reused = up != nullptr;
        if (!up) up = connectUpstream(p.upstream, client, clientLeft);
        if (clientLeft) return w.abort();
        if (!up) return badGateway(w);

        // A reused connection the backend closed meanwhile fails before any
        // reply; a request without a body can safely go again on a new one.
        const bool retryable = reused && !hasBody && attempt == 0;
        if (!writeUp(*up, client, clientLeft, head)) {
            if (clientLeft) return w.abort();
            if (retryable) continue;
            return badGateway(w);
        }
        std::error_code clientError;
        const BodySent sent = sendBody(*up, client, r, clientLeft, clientError);
        if (clientLeft) return w.abort();
        if (sent == BodySent::clientFailed) {
            if (clientError == std::errc::bad_message && !w.headerSent()) {
                w.writeHeader(400);   // the connection closes after this reply
                return;
            }
            return w.abort();
        }
        // The backend may have answered before taking the whole body.
        bodyIncomplete = sent == BodySent::upstreamFailed;

        boost::system::error_code ec;
        for (;;) {
            parser.emplace();
            parser->header_limit(1 << 20);
            parser->body_limit(boost::none);
            if (r.method == "HEAD") parser->skip(true);
            ec = runWatched(*up, client, clientLeft,
                            [&](auto done) { bhttp::async_read_header(up->sock, up->buf, *parser, done); });
            if (ec || !parser->is_header_done()) break;
            const unsigned status = parser->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
            // An interim reply (100 Continue, 103 Early Hints): the final one follows.
        }
        if (clientLeft) return w.abort();
        if (ec) {
            if (retryable && up->buf.size() == 0 &&
                (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                 ec == asio::error::eof))
                continue;
            return badGateway(w);
        }
        break;
    }

    auto& msg = parser->get();
    const int status = static_cast<int>(msg.result_int());

    if (status == 101) {
        if (upType.empty() || !iequals(msg[bhttp::field::upgrade], upType)) return badGateway(w);
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
        for (const auto& f : msg) {
            reply += f.name_string();
            reply += ": ";
            reply += f.value();
            reply += "\r\n";
        }
        reply += "\r\n";
        w.markHijacked();
        const std::string_view fromUp(static_cast<const char*>(up->buf.data().data()), up->buf.size());
        if (!client.writeAll(reply, fromUp)) return;
        up->buf.consume(up->buf.size());
        const std::string_view fromClient(static_cast<const char*>(client.buf.data().data()), client.buf.size());
        if (!writeUp(*up, client, clientLeft, fromClient)) return;
        client.buf.consume(client.buf.size());
        tunnel(client, *up);
        client.mustClose = true;
        exchange.done = true;
        return;
    }

    Headers& h = w.header();
    for (const auto& f : msg) h.add(f.name_string(), f.value());
    removeHopByHop(h);
    w.writeHeader(status);

    // Send the header at once unless body bytes are already here to go
    // with it, so a slow stream's header is not held back.
    if (!parser->is_done() && up->buf.size() == 0 && !w.flush()) return;

    std::vector<char> piece(kPiece);
    while (!parser->is_done()) {
        auto& body = parser->get().body();
        body.data = piece.data();
        body.size = piece.size();
        boost::system::error_code ec = runWatched(*up, client, clientLeft, [&](auto done) {
            bhttp::async_read_some(up->sock, up->buf, *parser, done);
        });
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = piece.size() - body.size;
        body.data = nullptr;
        if (got > 0 && (!w.write(std::string_view(piece.data(), got)) || !w.flush())) return;
        if (clientLeft) return w.abort();
        // The backend's reply broke off: the client must not take it for whole.
        if (ec) return w.abort();
    }

    exchange.done = true;
    if (parser->keep_alive() && !bodyIncomplete && up->buf.size() == 0) p.pool.put(std::move(up));
}

}  // namespace

Handler reverseProxy(ProxyOptions options) {
    auto p = std::make_shared<Proxy>();
    p->upstream = parseUpstream(options.upstream);
    p->director = std::move(options.director);
    return [p](ResponseWriter& w, Request& r) { forward(*p, w, r); };
}

}  // namespace qel::http
