// A client connection's I/O, all of it on the connection's loop: the request
// body, writes, and the ways a connection ends.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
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
// Pipelined requests read while a request is served elsewhere are kept up
// to this much; past it the client simply waits until its turn.
constexpr std::size_t kPipelineLimit = 64 * 1024;

}  // namespace

Conn::Conn(tcp::socket socket, std::shared_ptr<const ServerOptions> opts)
    : sock(std::move(socket)), options(std::move(opts)), req_(std::in_place),
      stop_(std::make_shared<asio::cancellation_signal>()), timer_(sock.get_executor()) {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
}

void Conn::beginRequest() { req_.emplace(); }

void Conn::watchForNext(bool justRead) {
    // The read-ahead stops here for every watch, the first of each request
    // served as well as the next after each read: a client that pipelines
    // without end would otherwise grow the buffer without end.
    if (wait.armed() || !sock.is_open() || buf.size() >= kPipelineLimit) return;
    if (!justRead) {
        // What came since the last read is unknown: look once.
        boost::system::error_code ec;
        const std::size_t n = wait.read(sock, buf.prepare(readSize(buf)), ec);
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
    Step& next = req().next;
    if (!next) {
        next = std::move(step);
        return;
    }
    next = [first = std::move(next), second = std::move(step)]() -> awaitable<void> {
        co_await first();
        co_await second();
    };
}

void Conn::mark(Closing to) {
    if (to > closing_) closing_ = to;
}

void Conn::stop(Stopped why) {
    if (req().stopped == Stopped::no) req().stopped = why;
    if (onStop_) {
        const std::function<void()> f = std::move(onStop_);
        onStop_ = nullptr;
        f();
    }
    stop_->emit(asio::cancellation_type::terminal);
}

StopHook::StopHook(Conn& c, std::function<void()> f) : c_(c) {
    if (c_.stopped() != Stopped::no) f();
    else c_.onStop_ = std::move(f);
}

void Conn::armDeadline(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
        // A deadline moved or disarmed since is not this one (its handler
        // may have been queued already when that happened).
        if (e || self->timer_.expiry() > std::chrono::steady_clock::now()) return;
        self->stop(Stopped::timedOut);
    });
}

void Conn::disarmDeadline() { timer_.expires_at(std::chrono::steady_clock::time_point::max()); }

void Conn::clientReadable(boost::system::error_code wec) {
    if (wec || withdrawn()) return;
    wait.consume();
    boost::system::error_code ec;
    const std::size_t n = wait.read(sock, buf.prepare(readSize(buf)), ec);
    buf.commit(n);
    if (!ec || ec == asio::error::would_block) {
        watchForNext(true);
        return;
    }
    // A client that sent more and then closed its side may still want
    // the replies; one that left with nothing pending is gone.
    if (buf.size() == 0) stop(Stopped::clientLeft);
}

ClientWatch::ClientWatch(Conn& c) : c_(c) {
    if (c_.req().bodyDone) start();
}

void ClientWatch::start() {
    if (on_) return;
    on_ = true;
    c_.watchForNext(false);
    c_.wait.onFire([&c = c_](boost::system::error_code ec) { c.clientReadable(ec); });
}

void ClientWatch::end() {
    if (!on_) return;
    on_ = false;
    c_.wait.onFire(nullptr);
}

struct ClientWatch::Resets::State {
    asio::cancellation_signal cancel;
    bool live = true;   // a reset seen after the guard went is not this watch's
};

ClientWatch::Resets::Resets(Conn& c) : state_(std::make_shared<State>()) {
    // Only this wait is cancelled afterwards: the reply may be waiting to
    // write to the same socket.
    c.sock.async_wait(tcp::socket::wait_error,
                      asio::bind_cancellation_slot(state_->cancel.slot(),
                                                   [st = state_, &c](boost::system::error_code e) {
                                                       if (!e && st->live) c.stop(Stopped::clientLeft);
                                                   }));
}

ClientWatch::Resets::~Resets() {
    state_->live = false;
    state_->cancel.emit(asio::cancellation_type::terminal);
}

namespace {

asio::ip::address unmapped(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr;
}

}  // namespace

bool isLoopbackAddress(const tcp::endpoint& ep) { return unmapped(ep).is_loopback(); }

std::string formatPeer(const tcp::endpoint& ep) {
    const auto addr = unmapped(ep);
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
    RequestState& r = req();
    auto& parser = r.parser;
    // The parser must not be handed again what it just found too short (it
    // asserts so at the last chunk's line): only once more bytes are in.
    if (r.starvedAt != 0 && buf.size() <= r.starvedAt) {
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
    r.starvedAt = needMore ? buf.size() : 0;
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
        if (buf.size() != before) r.framingCheck.reset();   // the parser took some: what is left starts anew
        bool fits = true;
        if (needMore && buf.size() > 0) {
            fits = r.framingCheck.fits(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()),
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
        mark(Closing::afterReply);
        r.bodyError = bodyErrorFrom(bec);
        if (got == 0) ec = r.bodyError;
        return got;
    }
    if (parser->is_done()) r.bodyDone = true;
    return got;
}

std::size_t Conn::takeBufferedBody(char* out, std::size_t n, std::error_code& ec, bool& needMore) {
    const RequestState& r = req();
    std::size_t got = takeParsedBody(out, n, ec, needMore);
    while (got > 0 && got < n && !r.bodyDone && !r.bodyError && !needMore && buf.size() > 0) {
        std::error_code later;
        const std::size_t before = buf.size();
        got += takeParsedBody(out + got, n - got, later, needMore);
        if (buf.size() == before) break;
    }
    return got;
}

std::size_t Conn::trailerBudget() const {
    const std::size_t used = req().headerBytes;
    return options->maxHeaderBytes > used ? options->maxHeaderBytes - used : 0;
}

bool Conn::nothingToRead(std::size_t n, std::error_code& ec) {
    RequestState& r = req();
    ec.clear();
    if (r.bodyError) {
        ec = r.bodyError;
        return true;
    }
    if (r.bodyDone || !r.parser || r.parser->is_done()) {
        r.bodyDone = true;
        return true;
    }
    return n == 0;
}

awaitable<std::size_t> Conn::readBodyAsync(char* out, std::size_t n, std::error_code& ec) {
    if (nothingToRead(n, ec)) co_return 0;
    RequestState& r = req();
    if (needContinue()) {
        r.continueSent = true;
        if (!co_await writeAll(asio::buffer(kContinue))) {
            r.bodyError = ec = std::make_error_code(std::errc::connection_aborted);
            co_return 0;
        }
    }
    for (;;) {
        bool needMore = buf.size() == 0;
        if (!needMore) {
            const std::size_t got = takeBufferedBody(out, n, ec, needMore);
            if (ec || got > 0 || r.bodyDone || r.bodyError) co_return got;
        }
        if (!needMore) continue;   // a chunk header or the like, no data yet
        boost::system::error_code rec;
        const auto left = r.parser->content_length_remaining();
        const std::size_t want = left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, n)) : n;
        armDeadline(options->bodyIdleTimeout);
        co_await readSome(sock, wait, buf, rec, want);
        disarmDeadline();
        if (rec == asio::error::operation_aborted && r.stopped == Stopped::timedOut) {
            mark(Closing::afterReply);
            r.bodyError = ec = std::make_error_code(std::errc::timed_out);
            co_return 0;
        }
        if (rec == asio::error::operation_aborted) {
            // Stopped by whoever no longer needs the body (the proxy, once
            // the reply is out, or the client left); what is left may still
            // be drained.
            ec = std::make_error_code(std::errc::operation_canceled);
            co_return 0;
        }
        if (rec) {
            mark(Closing::afterReply);
            r.bodyError = ec = std::make_error_code(std::errc::connection_aborted);
            co_return 0;
        }
    }
}

std::size_t Conn::readBufferedBody(char* out, std::size_t n, std::error_code& ec) {
    const RequestState& r = req();
    ec.clear();
    if (r.bodyError) {
        ec = r.bodyError;
        return 0;
    }
    if (r.bodyDone || !r.parser || n == 0 || needContinue()) return 0;
    for (;;) {
        bool needMore = buf.size() == 0;
        if (needMore) return 0;
        const std::size_t got = takeBufferedBody(out, n, ec, needMore);
        if (ec || got > 0 || r.bodyDone || r.bodyError || needMore) return got;
    }
}

bool Conn::takeContinue() {
    if (req().continueSent) return false;
    req().continueSent = true;
    return true;
}

bool Conn::drainable(std::uint64_t maxBytes) const {
    const RequestState& r = req();
    if (r.bodyDone) return true;
    // A client still waiting for "100 Continue" may or may not send the
    // body now; the connection's framing is unknowable.
    if (r.expectContinue && !r.continueSent) return false;
    const auto left = r.parser->content_length_remaining();
    return !(left && *left > maxBytes);
}

awaitable<bool> Conn::discardBody(std::uint64_t maxBytes) {
    RequestState& r = req();
    if (r.bodyDone) co_return true;
    if (r.bodyError || closing_ == Closing::broken || !drainable(maxBytes)) co_return false;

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
    while (!r.bodyDone && !r.bodyError) {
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
    if (!r.bodyDone) {
        mark(Closing::afterReply);
        co_return false;
    }
    co_return true;
}

// ---- writing and ending -------------------------------------------------

awaitable<bool> Conn::writeAll(asio::const_buffer a, asio::const_buffer b, asio::const_buffer c, asio::const_buffer d) {
    if (closing_ == Closing::broken) co_return false;
    PendingWrite w = http::writeNow(sock, {a, b, c, d});
    bool ok = !w.failed;
    if (!w.done()) ok = co_await finishWrite(sock, w);
    if (!ok) mark(Closing::broken);
    co_return ok;
}

bool Conn::writeNow(std::array<asio::const_buffer, 4> bufs, PendingWrite& w) {
    if (closing_ == Closing::broken) {
        w.failed = true;
        return false;
    }
    w = http::writeNow(sock, bufs);
    if (w.failed) mark(Closing::broken);
    return w.done();
}

void Conn::queue(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    outbox_.reserve(outbox_.size() + a.size() + b.size() + c.size() + d.size());
    outbox_.append(a).append(b).append(c).append(d);
}

awaitable<bool> Conn::sendOutbox() {
    if (outbox_.empty()) co_return closing_ != Closing::broken;
    const bool ok = co_await writeAll(asio::buffer(outbox_));
    outbox_.clear();
    co_return ok;
}

void Conn::abort() {
    mark(Closing::broken);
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
