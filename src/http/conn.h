// One accepted client connection as the server and the proxy see it. Only
// the HTTP layer includes this; everyone else holds a Conn* opaquely.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/grammar.h"
#include "http/handler.h"
#include "http/message_parser.h"
#include "http/request_checks.h"
#include "http/server.h"
#include "http/socket_io.h"

namespace qel::http {

// What the server reads and drops of a body the handler left unread, so the
// connection can carry the next request; a larger rest closes it instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

// A piece of a request's work still to run on the connection's loop, set by
// a handler (the proxy, a continuation) before it returns.
using Step = std::function<boost::asio::awaitable<void>()>;

// How near a connection is to its end. It only ever moves forward.
enum class Closing {
    open,         // may carry another request
    afterReply,   // ends once the reply under way is out
    broken,       // nothing more can be written
};

// Why the work of the request being served was stopped short.
enum class Stopped {
    no,
    clientLeft,   // the client went: the request is withdrawn
    timedOut,     // a deadline passed
    unwanted,     // the exchange came to its end: what it still waits for is not needed
                  // (the body once the reply is done, the reply once the body proved malformed)
};

// One request on its connection, made afresh for each (Conn::beginRequest),
// so nothing of one request can leak into the next.
struct RequestState {
    // What the header said: set once by the server as it reads and checks it.
    std::optional<RequestParser> parser;
    unsigned version = 11;
    bool head = false;
    bool expectContinue = false;
    std::size_t headerBytes = 0;    // the header's size; trailers count on from it
    std::size_t headerFields = 0;   // fields before the body; trailers follow them
    std::uint64_t tunnelRevocations = 0;   // the server's TunnelSet's count as the head was read

    // Where the body stands: set from the header, then moved on by the
    // connection's body reads only.
    bool bodyDone = true;
    std::error_code bodyError;
    std::size_t starvedAt = 0;        // buf's size when the body's parser last wanted more
    ChunkFramingCheck framingCheck;   // of what the body's parser keeps buffered

    // The reply.
    bool continueSent = false;
    bool replyStarted = false;   // the final reply's header is made (by the writer)
    Step next;                   // work the handler left to do (Conn::then)

    // Set by Conn::stop, the first reason only.
    Stopped stopped = Stopped::no;
};

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerOptions> options);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    boost::asio::ip::tcp::socket sock;
    // Pending between requests and while one is served without a body, so
    // the next request (or the client leaving) is seen without a read.
    ReadWait wait;
    // Starts that wait once a request has no more body to read. justRead:
    // nothing suspended since the last read of the socket; else it is
    // looked at once first.
    void watchForNext(bool justRead);
    // Bytes read from the client beyond what the parser has consumed (the
    // rest of a request header's read, a pipelined request, tunnel data).
    boost::beast::flat_buffer buf;
    std::shared_ptr<const ServerOptions> options;
    std::string peer;
    bool loopbackPeer = false;   // as Request::loopbackPeer

    // ---- the request being served ----
    RequestState& req() { return *req_; }
    const RequestState& req() const { return *req_; }
    void beginRequest();
    // Adds a step after those already left; they run in order.
    void then(Step step);

    // ---- how the connection ends ----
    Closing closing() const { return closing_; }
    // Moves the state on to `to`, never back.
    void mark(Closing to);
    // Closes at once, so a reply under way reaches the client incomplete.
    void abort();
    // Half-closes and gives the client a moment to read what was sent
    // before the socket goes, so unread input does not reset the reply.
    boost::asio::awaitable<void> closeGracefully();

    // ---- stopping the request's work ----
    // Every operation the connection's coroutine awaits is bound to this
    // signal (through the coroutine's cancellation state), the proxy's
    // upstream reads and writes and its wait for a backend connection
    // included: stop() ends whichever are pending, with operation_aborted.
    // A signal reaches only what is pending at that moment; what must stay
    // stopped (the proxy's backend connection) is ended by a StopHook.
    const std::shared_ptr<boost::asio::cancellation_signal>& stopSignal() const { return stop_; }
    void stop(Stopped why);
    Stopped stopped() const { return req().stopped; }
    // The request is given up on the client's account: it left, or its body
    // stopped arriving.
    bool withdrawn() const { return stopped() == Stopped::clientLeft || stopped() == Stopped::timedOut; }
    // A deadline on the connection: a request header once its first byte
    // is in, each body read, a drain, the linger. On expiry it stops the
    // request's work (Stopped::timedOut).
    void armDeadline(std::chrono::steady_clock::duration d);
    void disarmDeadline();

    // Reads the next piece of the body on the loop; 0 means done. Sends
    // "100 Continue" first when the client waits for it. A client whose body
    // stops arriving for the body's idle time-out fails it with timed_out
    // (and the connection closes after); a read stopped otherwise fails with
    // operation_canceled.
    boost::asio::awaitable<std::size_t> readBodyAsync(char* out, std::size_t n, std::error_code& ec);
    // Only what is already buffered, without reading: 0 with no error when
    // the next piece is not here yet.
    std::size_t readBufferedBody(char* out, std::size_t n, std::error_code& ec);
    // The client waits for "100 Continue" before it sends its body.
    bool awaitsContinue() const { return needContinue(); }
    // An interim "100 Continue" from elsewhere (the backend) may go to the
    // client: none went yet. Counts it as sent.
    bool takeContinue();
    // Whether the body the handler left unread can be drained so the
    // connection carries another request: it is done, or its client does
    // not wait for "100 Continue" and it declares no more than maxBytes.
    bool drainable(std::uint64_t maxBytes) const;
    // Reads and drops what is left of the body, up to maxBytes read from
    // the socket (framing included), bounded by the read-header time-out.
    // True when the connection can carry another request.
    boost::asio::awaitable<bool> discardBody(std::uint64_t maxBytes);

    // Writes every byte or marks the connection broken.
    boost::asio::awaitable<bool> writeAll(boost::asio::const_buffer a, boost::asio::const_buffer b = {},
                                          boost::asio::const_buffer c = {}, boost::asio::const_buffer d = {});
    // Writes what the socket takes at once; true when that was all (or the
    // write failed, which marks the connection broken). The rest, if any, is
    // left in w for finishWrite.
    bool writeNow(std::array<boost::asio::const_buffer, 4> bufs, PendingWrite& w);
    // Reply bytes framed on the loop, sent by sendOutbox. The connection's
    // write buffer, as buf is its read buffer: it keeps its capacity from
    // one request to the next.
    void queue(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {});
    bool queued() const { return !outbox_.empty(); }
    boost::asio::awaitable<bool> sendOutbox();

private:
    friend class ClientWatch;
    friend class StopHook;
    std::function<void()> onStop_;   // a StopHook's, run once by stop()
    std::optional<RequestState> req_;
    Closing closing_ = Closing::open;
    std::string outbox_;
    std::shared_ptr<boost::asio::cancellation_signal> stop_;
    boost::asio::steady_timer timer_;

    bool needContinue() const {
        return req().expectContinue && !req().continueSent && !req().replyStarted;
    }
    // The client's wait fired while its request is served: pipelined bytes
    // are taken in (up to a limit), and a client that closed with nothing
    // pending has left.
    void clientReadable(boost::system::error_code ec);
    // Where every body read starts: true when there is nothing (more) to
    // read, with ec saying why when it is an error.
    bool nothingToRead(std::size_t n, std::error_code& ec);
    // What the header left of the header budget, for the trailers.
    std::size_t trailerBudget() const;
    // One step of the parser over what is buffered: a chunk's line, or
    // body bytes up to the end of a chunk. needMore: it wants more bytes.
    std::size_t takeParsedBody(char* out, std::size_t n, std::error_code& ec, bool& needMore);
    // Steps on through as many buffered chunks as fit in out: each piece
    // taken goes on in one write, so a body of small chunks would cost a
    // write per chunk. A fault found past what was taken shows at the next
    // read (bodyError).
    std::size_t takeBufferedBody(char* out, std::size_t n, std::error_code& ec, bool& needMore);
};

// While it lives, a stop of the request also runs `f` (at once when the
// request is stopped already): for what the work in its scope holds that
// must end for good, not just be woken, as the proxy's backend connection.
class StopHook {
public:
    StopHook(Conn& c, std::function<void()> f);
    ~StopHook() { c_.onStop_ = nullptr; }
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

private:
    Conn& c_;
};

// Watches the client while its request is served elsewhere (the proxy
// waiting for, or talking to, the backend): a client that leaves stops the
// request (Stopped::clientLeft). The watch ends with its scope, so nothing
// is left behind to call into an exchange that is over.
class ClientWatch {
public:
    // Watches at once when the body is all read; else from start().
    explicit ClientWatch(Conn& c);
    ~ClientWatch() { end(); }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;
    // The body is all read: from here on the client's next bytes, or its
    // leaving, are what is watched.
    void start();
    // While the body cannot be passed on (its write upstream waits for
    // room) the client is not read from, so only a reset shows: as one
    // that abandons an upload stuck behind full buffers does. Watched
    // until the guard returned goes.
    class Resets {
    public:
        explicit Resets(Conn& c);
        ~Resets();
        Resets(const Resets&) = delete;
        Resets& operator=(const Resets&) = delete;

    private:
        struct State;
        std::shared_ptr<State> state_;
    };
    // Before the connection becomes a tunnel, or at the end of scope.
    void end();

private:
    Conn& c_;
    bool on_ = false;
};

// Runs work on a worker thread while the connection's coroutine waits on
// its loop; the work's failure is thrown again there. The work must not
// touch the socket.
boost::asio::awaitable<void> runOnWorker(Conn& c, std::function<void()> work);

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 peers in their IPv4 form.
std::string formatPeer(const boost::asio::ip::tcp::endpoint& ep);
// In 127.0.0.0/8, also IPv4-mapped, or ::1.
bool isLoopbackAddress(const boost::asio::ip::tcp::endpoint& ep);

// Calls each with every token of a comma-separated list, trimmed, empty
// ones left out, until it says enough (returns true); true then.
template <class Each>
bool eachListToken(std::string_view list, Each&& each) {
    return !everyListElement(list, [&](std::string_view t) { return t.empty() || !each(t); });
}
// Whether such a list holds the token (letter case ignored).
bool listHasToken(std::string_view list, std::string_view token);
// Whether a token of any field of that name (its comma-separated list)
// equals token (letter case ignored).
bool hasToken(const Headers& h, std::string_view name, std::string_view token);
// A head written at the end of `out` in place: the string is sized once
// for what is expected, grown only if more comes, and trimmed to what was
// written when the writer goes.
class HeadWriter {
public:
    HeadWriter(std::string& out, std::size_t expected) : out_(out), at_(out.size()) { out.resize(at_ + expected); }
    ~HeadWriter() { out_.resize(at_); }
    HeadWriter(const HeadWriter&) = delete;
    HeadWriter& operator=(const HeadWriter&) = delete;

    void text(std::string_view s) { copy(room(s.size()), s); }
    // "Name: value\r\n" as it may go on the wire: a line break or NUL in
    // the value would let its writer add fields or a second message, so
    // each becomes a blank.
    void field(std::string_view name, std::string_view value);
    // The same for a field a parser let through, whose value holds no
    // control byte but tabs already: copied as it is.
    void parsedField(std::string_view name, std::string_view value);

private:
    char* room(std::size_t n) {
        if (out_.size() - at_ < n) out_.resize(std::max(2 * out_.size(), at_ + n));
        char* const p = out_.data() + at_;
        at_ += n;
        return p;
    }
    static char* copy(char* p, std::string_view s) {
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    char* fieldStart(std::string_view name, std::size_t valueSize);

    std::string& out_;
    std::size_t at_;
};

// One field appended to `out`, as HeadWriter::field writes it.
void appendField(std::string& out, std::string_view name, std::string_view value);
// "1a2b\r\n", the line that opens a chunk of n bytes, written into out.
std::string_view chunkSizeLine(std::array<char, 24>& out, std::size_t n);
// Status codes whose replies never carry a body.
inline bool bodyAllowedForStatus(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace qel::http
