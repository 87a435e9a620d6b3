// A client connection's I/O, all of it on the connection's loop: the request
// body, writes, and the ways a connection ends.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/asio_names.h"
#include "http/conn.h"
#include "http/parse.h"
#include "http/request_checks.h"

namespace qel::http {


namespace {

std::error_code bodyErrorFrom(const boost::system::error_code& ec) {
    if (isParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return std::make_error_code(std::errc::bad_message);
    return std::make_error_code(std::errc::connection_aborted);
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Conn::Conn(tcp::socket socket, std::shared_ptr<const ServerOptions> opts)
    : sock(std::move(socket)), options(std::move(opts)), timer(sock.get_executor()) {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
}

void Conn::watchForNext(bool justRead) {
    if (wait.armed() || !sock.is_open()) return;
    if (!justRead) {
        // What came since the last read is unknown: look once.
        boost::system::error_code ec;
        const std::size_t n = sock.read_some(buf.prepare(readSize(buf)), ec);
        buf.commit(n);
        // An end or an error shows again at the next read.
        if (ec && ec != asio::error::would_block) return;
    }
    wait.arm(sock);
}



Conn::~Conn() {
    boost::system::error_code ec;
    sock.close(ec);
}

void Conn::then(Step step) {
    if (!next) {
        next = std::move(step);
        return;
    }
    next = [first = std::move(next), second = std::move(step)]() -> awaitable<void> {
        co_await first();
        co_await second();
    };
}

void Conn::armDeadline(std::chrono::steady_clock::duration d) {
    const std::uint64_t gen = ++deadlineGen_;
    deadlineHit_ = false;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](boost::system::error_code e) {
        if (e || self->deadlineGen_ != gen) return;
        self->deadlineHit_ = true;
        self->sock.cancel();
    });
}

void Conn::disarmDeadline() {
    ++deadlineGen_;
    timer.cancel();
}

std::string formatPeer(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    // Appended piece by piece: GCC 12 sees a bogus overflow in chains of +.
    std::string out;
    if (addr.is_v6()) out.push_back('[');
    out.append(addr.to_string());
    if (addr.is_v6()) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(ep.port()));
    return out;
}

// ---- the request body ---------------------------------------------------

std::size_t Conn::takeParsedBody(char* out, std::size_t n, std::error_code& ec, bool& needMore) {
    // The parser must not be handed again what it just found too short (it
    // asserts so at the last chunk's line): only once more bytes are in.
    if (starvedAt != 0 && buf.size() <= starvedAt) {
        needMore = true;
        return 0;
    }
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    boost::system::error_code bec;
    const char* const start = static_cast<const char*>(buf.data().data());
    const std::size_t before = buf.size();
    feedParser(*parser, buf, bec);
    needMore = bec == bhttp::error::need_more;
    if (bec == bhttp::error::need_buffer || needMore) bec = {};
    starvedAt = needMore ? buf.size() : 0;
    const std::size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (!bec && parser->chunked()) {
        // Chunked framing is checked wherever the parser took or keeps it:
        // what it leaves buffered while it wants more is a line it waits to
        // see whole (unchecked, one that never ends would grow the buffer
        // without bound); a step that took bytes but gave no body took a
        // chunk's line; the step that ended the body took the last chunk's
        // line and the trailer section. Consumed bytes stay where they were
        // until the next read.
        if (buf.size() != before) framingCheck.reset();   // the parser took some: what is left starts anew
        bool fits = true;
        if (needMore && buf.size() > 0) {
            fits = framingCheck.fits(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()),
                                     trailerBudget());
        } else if (!needMore && got == 0 && buf.size() != before) {
            ChunkFramingCheck taken;
            fits = taken.fits(std::string_view(start, before - buf.size()), trailerBudget());
        }
        if (!fits) {
            bec = bhttp::error::bad_chunk;
            needMore = false;
        }
    }
    if (bec) {
        // The framing is lost with the body: no further request here.
        mustClose = true;
        bodyError = bodyErrorFrom(bec);
        if (got == 0) ec = bodyError;
        return got;
    }
    if (parser->is_done()) bodyDone = true;
    return got;
}

std::size_t Conn::trailerBudget() const {
    return options->maxHeaderBytes > headerBytes ? options->maxHeaderBytes - headerBytes : 0;
}

bool Conn::nothingToRead(std::size_t n, std::error_code& ec) {
    ec.clear();
    if (bodyError) {
        ec = bodyError;
        return true;
    }
    if (bodyDone || !parser || parser->is_done()) {
        bodyDone = true;
        return true;
    }
    return n == 0;
}

awaitable<std::size_t> Conn::readBodyAsync(char* out, std::size_t n, std::error_code& ec) {
    if (nothingToRead(n, ec)) co_return 0;
    if (needContinue()) {
        continueSent = true;
        if (!co_await writeAll(asio::buffer(kContinue))) {
            bodyError = ec = std::make_error_code(std::errc::connection_aborted);
            co_return 0;
        }
    }
    for (;;) {
        bool needMore = buf.size() == 0;
        if (!needMore) {
            const std::size_t got = takeParsedBody(out, n, ec, needMore);
            if (ec || got > 0 || bodyDone || bodyError) co_return got;
        }
        if (!needMore) continue;   // a chunk header or the like, no data yet
        boost::system::error_code rec;
        const auto left = parser->content_length_remaining();
        const std::size_t want = left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, n)) : n;
        armDeadline(options->bodyIdleTimeout);
        co_await readSome(sock, wait, buf, rec, want);
        const bool stalled = deadlineHit_ && rec == asio::error::operation_aborted;
        disarmDeadline();
        if (stalled) {
            mustClose = true;
            bodyError = ec = std::make_error_code(std::errc::timed_out);
            co_return 0;
        }
        if (rec == asio::error::operation_aborted) {
            // Stopped by whoever no longer needs the body (the proxy, once
            // the reply is out); what is left may still be drained.
            ec = std::make_error_code(std::errc::operation_canceled);
            co_return 0;
        }
        if (rec) {
            mustClose = true;
            bodyError = ec = std::make_error_code(std::errc::connection_aborted);
            co_return 0;
        }
    }
}

std::size_t Conn::readBufferedBody(char* out, std::size_t n, std::error_code& ec) {
    ec.clear();
    if (bodyError) {
        ec = bodyError;
        return 0;
    }
    if (bodyDone || !parser || n == 0 || needContinue()) return 0;
    for (;;) {
        bool needMore = buf.size() == 0;
        if (needMore) return 0;
        const std::size_t got = takeParsedBody(out, n, ec, needMore);
        if (ec || got > 0 || bodyDone || bodyError || needMore) return got;
    }
}

awaitable<bool> Conn::sendContinue() {
    if (!needContinue() || bodyDone) co_return true;
    continueSent = true;
    co_return co_await writeAll(asio::buffer(kContinue));
}

awaitable<bool> Conn::discardBody(std::uint64_t maxBytes) {
    if (bodyDone) co_return true;
    if (bodyError || dead) co_return false;
    // A client still waiting for "100 Continue" may or may not send the
    // body now; the connection's framing is unknowable.
    if (expectContinue && !continueSent) co_return false;
    if (auto left = parser->content_length_remaining(); left && *left > maxBytes) co_return false;

    // This read only leads to the next request's header, so it gets the
    // same time limit: a client that declares a body and never sends it
    // must not hold its connection longer than one that sends nothing.
    armDeadline(options->readHeaderTimeout);
    std::array<char, 16384> scratch;
    // Counted as read from the socket, framing included: a body of endless
    // chunk extensions or of one-byte chunks is no cheaper to drain than a
    // plain one of the same size.
    std::uint64_t total = 0;
    std::error_code ec;
    while (!bodyDone && !bodyError) {
        bool needMore = buf.size() == 0;
        if (!needMore) {
            takeParsedBody(scratch.data(), scratch.size(), ec, needMore);
            if (!needMore) continue;
        }
        if (total > maxBytes) break;
        boost::system::error_code rec;
        total += co_await readSome(sock, wait, buf, rec, scratch.size());
        if (rec) break;
    }
    disarmDeadline();
    if (!bodyDone) {
        mustClose = true;
        co_return false;
    }
    co_return true;
}

// ---- writing and ending -------------------------------------------------

awaitable<bool> Conn::writeAll(asio::const_buffer a, asio::const_buffer b, asio::const_buffer c, asio::const_buffer d) {
    if (dead) co_return false;
    PendingWrite w = http::writeNow(sock, {a, b, c, d});
    bool ok = !w.failed;
    if (!w.done()) ok = co_await finishWrite(sock, w);
    if (!ok) {
        dead = true;
        mustClose = true;
    }
    co_return ok;
}

bool Conn::writeNow(std::array<asio::const_buffer, 4> bufs, PendingWrite& w) {
    if (dead) {
        w.failed = true;
        return false;
    }
    w = http::writeNow(sock, bufs);
    if (w.failed) {
        dead = true;
        mustClose = true;
    }
    return w.done();
}

awaitable<bool> Conn::sendOutbox() {
    if (outbox.empty()) co_return !dead;
    const bool ok = co_await writeAll(asio::buffer(outbox));
    outbox.clear();
    co_return ok;
}

void Conn::abort() {
    dead = true;
    mustClose = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

awaitable<void> Conn::closeGracefully() {
    if (!sock.is_open()) co_return;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        // Read and drop until the client closes, for at most half a second.
        armDeadline(std::chrono::milliseconds(500));
        for (;;) {
            boost::system::error_code rec;
            co_await readSome(sock, wait, buf, rec);
            buf.consume(buf.size());
            if (rec) break;
        }
        disarmDeadline();
    }
    sock.close(ec);
}

}  // namespace qel::http
