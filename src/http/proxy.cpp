// The streaming reverse proxy. A forwarded request runs on its client's
// loop. Its reply is read from the backend and streamed to the client piece
// by piece while, at the same time, the request body (if any) goes up as it
// arrives: a backend that answers before it has read an upload is heard at
// once. Meanwhile the client's connection is watched (ClientWatch), so a
// client that leaves is seen the moment its connection ends: that stops the
// request's work wherever it waits and resets the backend's connection,
// which withdraws the request there too.
#include "http/asio_names.h"
#include "http/proxy.h"

#include <array>
#include <charconv>
#include <chrono>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "http/chunk_decoder.h"
#include "http/conn.h"
#include "http/message_parser.h"
#include "http/parse.h"
#include "http/proxy_rules.h"
#include "http/reply_head.h"
#include "http/transport.h"
#include "http/tunnels.h"

namespace qel::http {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
// A backend's reply head may be as large as a client's request head.
constexpr std::size_t kReplyHeadLimit = 1 << 20;
// How long a client that expects "100 Continue" waits for the backend's
// before it is let on regardless: a second, as common clients wait.
constexpr std::chrono::seconds kContinueWait{1};

struct Proxy {
    Proxy(UpstreamAddress a, TransportLimits limits) : transport(std::move(a), limits) {}
    Transport transport;
    std::function<void(const Request&, Headers&)> director;
    std::function<bool(std::string_view)> directorField;
};

// A piece buffer, left uninitialised: it is only ever written before read.
struct Piece {
    std::unique_ptr<char[]> data{new char[kPiece]};
    static constexpr std::size_t size = kPiece;
};

// The trailers of a client's chunked body (the fields its parser added
// after the header) that may go on to the backend.
std::string requestTrailers(const RequestParser::value_type& msg, std::size_t headerFields, const Request& r,
                            const std::function<bool(std::string_view)>& directorField) {
    std::string out;
    const ConnectionNames connection(connectionList(r.headers));
    std::size_t i = 0;
    for (const auto& f : msg) {
        if (i++ < headerFields) continue;
        if (requestTrailerPasses(f.name_string(), connection, directorField))
            appendField(out, f.name_string(), f.value());
    }
    return out;
}

// The last chunk of a reply, with the backend's trailers that may pass.
template <class Trailers>
std::string lastChunk(const Trailers& trailers, const std::string& connection) {
    const ConnectionNames names(connection);
    std::string tail = "0\r\n";
    for (const Field& f : trailers)
        if (allowedInTrailer(f.name) && !forThisHop(f.name, names)) appendField(tail, f.name, f.value);
    return tail += "\r\n";
}

// An interim reply (103 Early Hints, 102 Processing) as the client gets it.
std::string interimHead(const ReplyHead& in) {
    Headers h;
    for (const FieldView f : in) h.add(f.name, f.value);
    removeHopByHop(h);
    std::string out = "HTTP/1.1 ";
    out.append(std::to_string(in.status())).append(" ").append(in.reason()).append("\r\n");
    for (const FieldView f : h) appendField(out, f.name, f.value);
    out += "\r\n";
    return out;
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

std::string_view bufferedText(const beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

// How an exchange ended. The reply side comes to one of the first four;
// the request withdrawn (Conn::withdrawn), or a malformed body, overrides
// what it came to.
enum class Ending {
    completed,   // the whole reply went to the client
    upgraded,    // a "101 Switching Protocols": the connection is to become a tunnel
    noReply,     // the backend failed before a reply the client could be given
    brokenOff,   // ended part way: the client left, or was cut off from a reply that broke
    clientLeft,  // the client went, which withdrew the request
    badBody,     // the client's body was malformed while nothing of the reply had gone
};

// What forward() acts on once an exchange is over.
struct Outcome {
    Ending ending;
    bool replySeen = false;   // noReply: some byte of a reply had arrived, so it may not go again
    bool reusable = false;    // completed: the backend's connection may serve another request
};

// The request's start as it goes upstream: its head with a body handed on
// in full or the first piece of one, and what ends that piece's chunk.
struct RequestStart {
    std::array<asio::const_buffer, 4> head;
    std::string_view tail;
};

// One forwarded request on one upstream connection.
struct Exchange {
    Exchange(Conn& c, Request& req, ResponseWriter& writer, ClientWatch& cw, std::shared_ptr<UpConn> u,
             const std::function<bool(std::string_view)>& ownField)
        : client(c), r(req), w(writer), watch(cw), up(std::move(u)), headRequest(req.method == "HEAD"),
          directorField(ownField) {}

    Conn& client;
    Request& r;
    ResponseWriter& w;
    ClientWatch& watch;
    std::shared_ptr<UpConn> up;
    bool headRequest;
    const std::function<bool(std::string_view)>& directorField;
    // Once the request is stopped, the backend's connection is of no more
    // use: reset, so the backend sees the request withdrawn at once, and
    // whatever this exchange does with it next fails at once too, even
    // what starts after the stop.
    StopHook resetUpOnStop{client, [this] { up->reset(); }};

    // the request body
    bool bodySent = false;          // the whole request body went upstream
    asio::steady_timer* continueWait = nullptr;   // sendBody's, while it waits for the backend's 100
    bool badBody = false;           // the client's body was malformed

    // the reply
    ReplyHead upHead;               // the backend's, as it came
    bool replySeen = false;         // some byte of a reply arrived
    SpareText replyHead;            // made once the reply is known to go to the client
    bool headSent = false;

    // The request, its body and the reply; what they came to. A body that
    // came with the header whole is in `body` (empty when there is none).
    awaitable<Outcome> run(const RequestStart& start, std::optional<Piece>& body) {
        const bool streamBody = body.has_value();
        // Written at once as a rule: no coroutine unless it has to wait.
        PendingWrite head = writeNow(up->sock, start.head);
        bool sent = !head.failed;
        if (!head.done()) sent = co_await finishWrite(up->sock, head);
        if (sent && !start.tail.empty()) sent = co_await writeUp(start.tail);
        // A reused connection the backend closed just now fails here.
        if (!sent) co_return outcome(Ending::noReply);

        Ending reply = Ending::noReply;
        if (streamBody && !client.req().bodyDone) {
            reply = co_await (sendBody(std::move(*body)) && replyBesideBody());
        } else {
            if (streamBody) {
                // The whole body came with the header: only its end (and a
                // chunked body's trailers) is still to go.
                co_await sendBody(std::move(*body));
                if (!bodySent) co_return outcome(Ending::noReply);
            } else {
                bodySent = true;
            }
            reply = co_await receiveReply();
        }
        co_return outcome(reply);
    }

    // The one place an exchange's ending is decided. A withdrawn request
    // overrides whatever the reply came to; a malformed body gets its 400
    // only while nothing of a reply has been written for the client.
    Outcome outcome(Ending reply) const {
        if (client.withdrawn()) return {Ending::clientLeft};
        if (badBody && !w.headerSent()) return {Ending::badBody};
        if (reply == Ending::noReply) return {reply, replySeen};
        if (reply == Ending::completed) return {reply, false, bodySent && upHead.keepAlive()};
        return {reply};
    }

    // The client is gone: the request is withdrawn, which also ends
    // whatever the exchange waits for.
    void withdraw() { client.stop(Stopped::clientLeft); }

    // ---- the request body -----------------------------------------------

    awaitable<bool> writeUp(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        const std::array<asio::const_buffer, 4> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c),
                                                     asio::const_buffer()};
        const bool ok = co_await writeAll(up->sock, bufs);
        co_return ok;
    }

    // While a write upstream waits for room, the client is not read from;
    // one that resets its connection meanwhile is still noticed.
    awaitable<bool> writeUpWatched(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        PendingWrite pw = writeNow(up->sock, {asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::const_buffer()});
        if (pw.done()) co_return !pw.failed;
        ClientWatch::Resets resets(client);
        const bool ok = co_await finishWrite(up->sock, pw);
        co_return ok;
    }

    // A branch of the exchange's `&&` runs as a coroutine of its own,
    // which would throw at its next co_await once stopped; here a stop
    // shows as the error of what it interrupted, as in the connection's
    // own coroutine.
    awaitable<void> sendBody(Piece piece) {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (client.awaitsContinue()) {
            // The backend is asked first: its own 100 lets the client on,
            // and a final reply that comes first turns the body away before
            // the client was invited to send it. A backend that stays silent
            // may not know the expectation; the client is let on after a
            // while all the same (the first body read answers it).
            asio::steady_timer wait(client.sock.get_executor(), kContinueWait);
            continueWait = &wait;
            co_await wait.async_wait(kUse);
            continueWait = nullptr;
            if (client.stopped() != Stopped::no) co_return;
        }
        std::array<char, 24> sizeLine;
        while (!client.req().bodyDone) {
            std::error_code error;
            const std::size_t n = co_await client.readBodyAsync(piece.data.get(), piece.size, error);
            if (error == std::errc::bad_message) badBody = true;
            // Stopped: the reply is done, or the request was withdrawn.
            if (error == std::errc::operation_canceled || client.stopped() != Stopped::no) co_return;
            if (badBody) {
                // A malformed body ends the exchange with a 400; whatever
                // the reply side waits for is not wanted.
                client.stop(Stopped::unwanted);
                co_return;
            }
            if (error || (n == 0 && !client.req().bodyDone)) {
                // A body that broke off means the client has gone.
                withdraw();
                co_return;
            }
            if (n == 0) break;
            const std::string_view data(piece.data.get(), n);
            const std::string_view frame = r.chunked ? chunkSizeLine(sizeLine, n) : std::string_view{};
            const std::string_view end = r.chunked ? "\r\n" : "";
            const bool ok = co_await writeUpWatched(frame, data, end);
            // The backend stopped reading: it may be answering already.
            if (!ok || client.stopped() != Stopped::no) co_return;
        }
        if (r.chunked) {
            const std::string trailers = requestTrailers(client.req().parser->get(), client.req().headerFields, r, directorField);
            if (!co_await writeUp("0\r\n", trailers, "\r\n")) co_return;
        }
        bodySent = true;
        // From here on the client is watched as for a request without body.
        if (client.stopped() == Stopped::no) watch.start();
    }

    // ---- the reply ------------------------------------------------------

    // Nothing suspended since the last read upstream, so the connection's
    // wait may be armed without missing anything that came meanwhile.
    bool upFresh = false;
    // What the reply's Connection fields name, as connectionList makes it:
    // for this hop only, in its header and trailers alike. Split where it
    // is used, by plain functions, so the exchange's frame keeps its size.
    std::string replyConnection;

    // What a read of the reply came to: some of it seen, or the end of the
    // connection. (The read itself is inline at each caller: a coroutine of
    // its own would cost a frame per read.)
    bool readUpDone(std::size_t n, const boost::system::error_code& ec) {
        upFresh = true;
        if (n > 0) replySeen = true;
        return !ec;
    }

    // The reply is complete: the connection's wait is armed now, straight
    // after the read that completed it, and carries it into the pool.
    // Otherwise the pool looks once before keeping the connection.
    void replyComplete() {
        if (upFresh) up->wait.arm(up->sock);
    }

    // The backend broke its reply's framing: a 502 while the client has
    // nothing of it yet, else the client's connection is cut so it cannot
    // take the reply for whole.
    Ending brokenReply() {
        if (!headSent) return Ending::noReply;
        w.abort();
        return Ending::brokenOff;
    }

    // The reply's connection ended before its body did: the client, unless
    // it has left, must not take the reply for whole.
    Ending brokenOff() {
        if (!client.withdrawn()) w.abort();
        return Ending::brokenOff;
    }

    // An interim reply goes to the client as it arrives (an HTTP/1.0 client
    // knows none). A 100 Continue goes at most once: the client may have
    // been let on already, by the backend or after the wait for it.
    awaitable<bool> passInterim() {
        if (client.req().version < 11) co_return true;
        if (upHead.status() == 100 && !client.takeContinue()) co_return true;
        const std::string interim = interimHead(upHead);
        PendingWrite pw = startToClient(interim);
        if (!pw.done()) co_await finishToClient(pw);
        if (upHead.status() == 100 && continueWait) continueWait->cancel();
        co_return !pw.failed;
    }

    // The reply's head for the client, made once (it settles the reply's
    // status and fields): status and fields from the backend after those
    // set in front of the proxy.
    void makeHead() {
        if (!replyHead.text.empty()) return;
        replyConnection = connectionList(upHead);
        const ConnectionNames names(replyConnection);
        // Fields set in front of the proxy follow the same rule.
        if (!w.header().empty()) removeHopByHop(w.header());
        // The backend's fields go into the head as they are, by view: a
        // few on the stack, as a rule, and many in a vector.
        std::array<FieldView, 24> few;
        std::vector<FieldView> many;
        if (upHead.size() + 1 > few.size()) many.resize(upHead.size() + 1);
        const std::span<FieldView> room = many.empty() ? std::span<FieldView>(few) : std::span<FieldView>(many);
        std::size_t relayed = 0;
        // Trailers the backend announced are announced again where they
        // can follow: after a chunked body on both sides.
        const bool trailersFollow = upHead.chunked() && client.req().version == 11 && !headRequest;
        std::string announced;
        for (const FieldView f : upHead) {
            if (!forThisHop(f.name, names)) {
                room[relayed++] = f;
            } else if (trailersFollow && iequals(f.name, "Trailer")) {
                eachListToken(f.value, [&](std::string_view name) {
                    if (allowedInTrailer(name) && !forThisHop(name, names))
                        announced.append(announced.empty() ? "" : ", ").append(name);
                    return false;
                });
            }
        }
        if (!announced.empty()) room[relayed++] = FieldView{"Trailer", announced};
        w.writeHeader(static_cast<int>(upHead.status()));
        w.headerBlock(false, room.first(relayed), replyHead.text);
        w.markReplied();
    }

    // Writes to the client what its socket takes at once (no coroutine for
    // the usual case); finishToClient() sends any rest once there is room.
    // A failed write withdraws the request and shows in pw.failed.
    PendingWrite startToClient(std::string_view a, std::string_view b = {}, std::string_view c = {},
                               std::string_view d = {}) {
        PendingWrite pw;
        client.writeNow({asio::buffer(a), asio::buffer(b), asio::buffer(c), asio::buffer(d)}, pw);
        if (pw.failed) withdraw();
        return pw;
    }

    // The same for the reply's bytes, with its head (made beforehand) in
    // front of the first of them. Every caller ends the reply when the
    // write fails, so the head counts as sent from here on.
    PendingWrite startReply(std::string_view a = {}, std::string_view b = {}, std::string_view c = {}) {
        const std::string_view head = headSent ? std::string_view{} : std::string_view(replyHead.text);
        headSent = true;
        return startToClient(head, a, b, c);
    }

    awaitable<void> finishToClient(PendingWrite& pw) {
        upFresh = false;
        const bool ok = co_await finishWrite(client.sock, pw);
        if (ok) co_return;
        pw.failed = true;
        client.mark(Closing::broken);
        withdraw();
    }

    // A body of known length goes through as it comes, without parsing:
    // from the connection's buffer straight to the client.
    awaitable<Ending> streamSized(std::uint64_t length) {
        makeHead();
        std::uint64_t left = length;
        for (;;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, up->buf.size()));
            left -= n;
            if (left == 0) replyComplete();
            if (n > 0 || !headSent) {
                PendingWrite pw = startSized(n, left);
                if (!pw.done()) co_await finishToClient(pw);
                if (pw.failed) co_return Ending::brokenOff;
                up->buf.consume(n);
            }
            if (left == 0) break;
            boost::system::error_code ec;
            const std::size_t got = co_await readSome(up->sock, up->wait, up->buf, ec, static_cast<std::size_t>(left));
            if (!readUpDone(got, ec)) co_return brokenOff();
        }
        co_return Ending::completed;
    }

    // The next n buffered bytes of a sized body, of which `left` bytes come
    // after them, as the client gets them (framed as chunks for a client
    // that takes them, which an HTTP/1.0 one never does).
    std::array<char, 24> sizedLine;
    PendingWrite startSized(std::size_t n, std::uint64_t left) {
        const bool chunked = w.chunkedOut();
        const std::string_view data = bufferedText(up->buf).substr(0, n);
        const std::string_view frame = chunked && n > 0 ? chunkSizeLine(sizedLine, n) : std::string_view{};
        const std::string_view end = chunked && n > 0 ? (left == 0 ? "\r\n0\r\n\r\n" : "\r\n")
                                                      : (chunked && left == 0 ? "0\r\n\r\n" : "");
        return startReply(frame, data, end);
    }

    // The chunks buffered behind one that is about to go, joined to it in
    // `joined` (which must last until they are written), so that they go
    // in one write: a backend that writes a row at a time would otherwise
    // cost a write per row. Nothing waits for more: what arrives later goes
    // as it comes. `used` grows by the buffer they take; a fault or the
    // body's end is left for the next step to find.
    std::string_view joinBuffered(ChunkDecoder& body, std::string_view first, std::size_t& used, std::string& joined) {
        const std::string_view buffered = bufferedText(up->buf);
        std::string_view data = first;
        joined.clear();
        while (used < buffered.size() && data.size() < kPiece && !body.done() && !body.failed()) {
            const ChunkDecoder::Step more = body.next(buffered.substr(used, kPiece - data.size()));
            if (more.skip == 0 && more.data.empty()) break;   // the rest is not all here
            used += more.skip + more.data.size();
            if (more.data.empty()) continue;
            if (joined.empty()) joined.assign(data);
            joined.append(more.data);
            data = joined;
        }
        return data;
    }

    // A chunked body, read straight out of the connection's buffer and
    // passed on piece by piece, then the trailers that may follow. The
    // header waits until a piece goes with it or the body has to be waited
    // for, so a reply broken before then still becomes a 502.
    awaitable<Ending> streamChunked() {
        ChunkDecoder body;
        bool chunked = false;
        std::array<char, 24> sizeLine;
        std::string joined;
        for (;;) {
            const ChunkDecoder::Step step = body.next(bufferedText(up->buf));
            if (body.failed()) co_return brokenReply();
            if (!headSent) {
                makeHead();
                chunked = w.chunkedOut();
            }
            if (step.data.empty()) {
                up->buf.consume(step.skip);
                if (body.done()) break;
                if (!headSent) {
                    // Nothing to go with the header now: it goes alone, so a
                    // slow stream's header is not held back.
                    PendingWrite pw = startReply();
                    if (!pw.done()) co_await finishToClient(pw);
                    if (pw.failed) co_return Ending::brokenOff;
                }
                boost::system::error_code ec;
                const std::size_t got = co_await readSome(up->sock, up->wait, up->buf, ec, Piece::size);
                if (!readUpDone(got, ec)) co_return brokenOff();
                continue;
            }
            std::size_t used = step.skip + step.data.size();
            const std::string_view data = joinBuffered(body, step.data, used, joined);
            const std::string_view frame = chunked ? chunkSizeLine(sizeLine, data.size()) : std::string_view{};
            const std::string_view end = chunked ? "\r\n" : "";
            PendingWrite pw = startReply(frame, data, end);
            if (!pw.done()) co_await finishToClient(pw);
            if (pw.failed) co_return Ending::brokenOff;
            up->buf.consume(used);
        }
        replyComplete();
        const std::string tail = chunked ? lastChunk(body.trailers(), replyConnection) : std::string();
        if (!headSent || !tail.empty()) {
            PendingWrite pw = startReply(tail);
            if (!pw.done()) co_await finishToClient(pw);
            if (pw.failed) co_return Ending::brokenOff;
        }
        co_return Ending::completed;
    }

    // A body that ends where the backend's connection does: passed on as
    // it comes. Only an orderly close ends it; a reset breaks it off.
    awaitable<Ending> streamToClose() {
        makeHead();
        const bool chunked = w.chunkedOut();
        std::array<char, 24> sizeLine;
        for (;;) {
            const std::size_t n = up->buf.size();
            if (n > 0 || !headSent) {
                const std::string_view frame = chunked && n > 0 ? chunkSizeLine(sizeLine, n) : std::string_view{};
                const std::string_view end = chunked && n > 0 ? "\r\n" : "";
                PendingWrite pw = startReply(frame, bufferedText(up->buf), end);
                if (!pw.done()) co_await finishToClient(pw);
                if (pw.failed) co_return Ending::brokenOff;
                up->buf.consume(n);
            }
            boost::system::error_code ec;
            const std::size_t got = co_await readSome(up->sock, up->wait, up->buf, ec, Piece::size);
            if (readUpDone(got, ec)) continue;
            if (client.withdrawn() || ec != asio::error::eof) co_return brokenOff();
            break;
        }
        if (chunked) {
            PendingWrite pw = startReply("0\r\n\r\n");
            if (!pw.done()) co_await finishToClient(pw);
            if (pw.failed) co_return Ending::brokenOff;
        }
        co_return Ending::completed;
    }

    // Reads the reply up to its final header, passing interim ones on, and
    // then its body. (Inline rather than in coroutines of their own, which
    // would cost a frame each for every request, are the header's reading
    // and a body that came whole with it.)
    awaitable<Ending> receiveReply() {
        for (;;) {
            upHead.clear();
            for (;;) {
                std::size_t used = 0;
                const auto read = upHead.parse(bufferedText(up->buf), kReplyHeadLimit, headRequest, used);
                // A malformed header: none to pass on.
                if (read == ReplyHead::Parse::malformed) co_return Ending::noReply;
                if (read == ReplyHead::Parse::complete) {
                    up->buf.consume(used);
                    break;
                }
                boost::system::error_code ec;
                const std::size_t got = co_await readSome(up->sock, up->wait, up->buf, ec);
                if (!readUpDone(got, ec)) co_return Ending::noReply;
            }
            const unsigned status = upHead.status();
            // No HTTP status: none to pass on.
            if (status < 100 || status > 599) co_return Ending::noReply;
            if (status >= 200 || status == 101) break;
            if (!co_await passInterim()) co_return Ending::noReply;
        }
        if (upHead.status() == 101) co_return Ending::upgraded;
        std::size_t n = 0;   // a body that is all here already
        if (!upHead.bodyless()) {
            // A transfer coding the client would get unnamed.
            if (upHead.otherCoding()) co_return Ending::noReply;
            if (upHead.chunked()) co_return co_await streamChunked();
            if (!upHead.length()) co_return co_await streamToClose();
            if (*upHead.length() > up->buf.size()) co_return co_await streamSized(*upHead.length());
            n = static_cast<std::size_t>(*upHead.length());
        }
        makeHead();
        replyComplete();
        PendingWrite pw = n > 0 ? startSized(n, 0) : startReply();
        if (!pw.done()) co_await finishToClient(pw);
        if (pw.failed) co_return Ending::brokenOff;
        up->buf.consume(n);
        co_return Ending::completed;
    }

    // The reply and the request body at the same time. Once the reply is
    // done, what the body still waits for is no longer wanted: a read from
    // the client, or (when the backend answered before taking all of it) a
    // write upstream. (A connection that becomes a tunnel is kept for it.)
    awaitable<Ending> replyBesideBody() {
        co_await asio::this_coro::throw_if_cancelled(false);
        const Ending reply = co_await receiveReply();
        if (!bodySent && reply != Ending::upgraded) client.stop(Stopped::unwanted);
        co_return reply;
    }
};

// The two-way byte stream after a "101 Switching Protocols". Ends, and
// closes both sides, as soon as either direction ends.
awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    Piece piece;
    for (;;) {
        const auto into = asio::buffer(piece.data.get(), piece.size);
        auto [ec, n] = co_await from.async_read_some(into, kUse);
        if (ec) break;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(piece.data.get(), n), kUse);
        (void)written;
        if (wec) break;
    }
    boost::system::error_code ignored;
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> tunnel(Exchange& ex) {
    Conn& client = ex.client;
    // A tunnel can be ended from outside (access it was admitted under was
    // revoked; closing both sockets ends both pumps), and one whose access
    // went while it waited for the backend must not open: registered
    // before the client has its 101 or the backend a byte from it.
    TunnelRegistration registration(client, ex.up);
    if (registration.refused()) co_return plainError(ex.w, 403, "Forbidden");
    ex.watch.end();
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const FieldView f : ex.w.header()) appendField(reply, f.name, f.value);
    for (const FieldView f : ex.upHead) appendField(reply, f.name, f.value);
    reply += "\r\n";
    ex.w.markHijacked();
    client.mark(Closing::afterReply);
    const std::string_view fromUp = bufferedText(ex.up->buf);
    const bool replied = co_await client.writeAll(asio::buffer(reply), asio::buffer(fromUp));
    if (!replied) co_return;
    ex.up->buf.consume(ex.up->buf.size());
    const std::string_view fromClient = bufferedText(client.buf);
    const bool passed = co_await ex.writeUp(fromClient);
    if (!passed) co_return;
    client.buf.consume(client.buf.size());
    co_await (pump(client.sock, ex.up->sock) && pump(ex.up->sock, client.sock));
}

awaitable<void> forward(std::shared_ptr<Proxy> p, ResponseWriter& w, Request& r) {
    Conn& client = w.conn();
    w.noDefaultContentType();
    const UpstreamAddress& upstream = p->transport.address();
    if (!upstream.valid) co_return badGateway(w);

    const Headers out = outgoingHeaders(r, upstream.hostPort, p->director);
    SpareText head;
    requestHead(r, out, head.text);
    const bool hasBody = r.chunked || r.contentLength.value_or(0) > 0;
    const bool streamBody = hasBody && !r.replacedBody();
    const std::string_view replaced = r.replacedBody() ? std::string_view(*r.replacedBody()) : std::string_view{};
    const bool mayReplay = replayable(r);

    // Body bytes that came with the header go with the request's head.
    std::optional<Piece> firstPiece;
    std::size_t first = 0;
    if (streamBody) {
        firstPiece.emplace();
        std::error_code ec;
        first = client.readBufferedBody(firstPiece->data.get(), Piece::size, ec);
        if (ec == std::errc::bad_message) {
            // A malformed body: the connection closes after this reply.
            w.writeHeader(400);
            co_return;
        }
        if (ec) co_return w.abort();
    }
    std::array<char, 24> sizeLine;
    std::string_view firstData, firstFrame, firstTail;
    if (first > 0) {
        firstData = std::string_view(firstPiece->data.get(), first);
        if (r.chunked) {
            firstFrame = chunkSizeLine(sizeLine, first);
            firstTail = "\r\n";
        }
    }

    // The head, with a body handed on in full or the first piece of one.
    const RequestStart start{{asio::buffer(head.text), asio::buffer(replaced), asio::buffer(firstFrame), asio::buffer(firstData)},
                             firstTail};

    // From here until forward() returns, a client that leaves withdraws
    // the request: while it waits for a backend connection as while the
    // exchange runs.
    ClientWatch watch(client);
    for (int attempt = 0;; ++attempt) {
        Transport::Lease lease{p->transport.takeIdle(), true};
        if (!lease.conn) lease = co_await p->transport.acquire();
        if (client.withdrawn()) {
            // Gone while it waited: a connection it got meanwhile serves the
            // next request instead.
            if (lease.conn) p->transport.put(std::move(lease.conn));
            co_return w.abort();
        }
        if (lease.busy) co_return plainError(w, 503, "the application is busy; try again");
        if (!lease.conn) co_return badGateway(w);
        const bool reused = lease.reused;
        Exchange ex(client, r, w, watch, std::move(lease.conn), p->directorField);
        // A reused connection the backend closed just now fails before any
        // reply; only a request a client could itself send twice goes again.
        const bool mayRetry = reused && mayReplay && attempt == 0;

        const Outcome outcome = co_await ex.run(start, firstPiece);
        switch (outcome.ending) {
        case Ending::completed:
            // A backend may answer without reading a body (a handler that
            // ignores it); the body then stays on the connection, and the
            // next request's head would complete whatever request the body
            // spelled out, lending it that request's fields: this
            // computer's marks, the launch token. So a connection that
            // carried a body serves nobody else.
            if (!outcome.reusable) ex.up->reset();
            else if (hasBody) ex.up = nullptr;   // an ordinary end, as an idle one gets
            else p->transport.put(std::move(ex.up));
            co_return;
        case Ending::upgraded:
            if (!upgradeAccepted(upgradeType(r), ex.upHead.get("Upgrade"))) co_return badGateway(w);
            co_return co_await tunnel(ex);
        case Ending::noReply:
            ex.up->reset();
            if (mayRetry && !outcome.replySeen) continue;
            co_return badGateway(w);
        case Ending::brokenOff:
            // The client has what it will get (its connection was cut, or it left).
            ex.up->reset();
            co_return;
        case Ending::clientLeft:
            ex.up->reset();
            co_return w.abort();
        case Ending::badBody:
            // The connection closes after this reply.
            ex.up->reset();
            w.writeHeader(400);
            co_return;
        }
    }
}

}  // namespace

Handler reverseProxy(ProxyOptions options) {
    const TransportLimits limits{options.maxConnections, options.connectionWait};
    auto p = std::make_shared<Proxy>(parseUpstream(options.upstream), limits);
    p->director = std::move(options.director);
    p->directorField = std::move(options.directorField);
    return [p](ResponseWriter& w, Request& r) {
        w.conn().then([p, &w, &r] { return forward(p, w, r); });
    };
}

}  // namespace qel::http
