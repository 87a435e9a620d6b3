// One accepted client connection as the server and the proxy see it. Only
// the HTTP layer includes this; everyone else holds a Conn* opaquely.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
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
    // Bounds a request header once its first byte is in, a drain, and the
    // linger: on expiry the socket's pending operation is cancelled.
    boost::asio::steady_timer timer;
    void armDeadline(std::chrono::steady_clock::duration d);
    void disarmDeadline();

    // ---- the request being served ----
    std::optional<RequestParser> parser;
    unsigned version = 11;
    bool head = false;
    bool clientKeepAlive = true;   // the client allows another request
    bool expectContinue = false;
    bool continueSent = false;
    bool replyStarted = false;     // the final reply's header went out
    bool bodyDone = true;
    std::error_code bodyError;
    Step next;                     // work the handler left to do
    // Adds a step after those already left; they run in order.
    void then(Step step);
    std::string outbox;            // reply bytes framed on the loop, not yet sent
    std::size_t headerFields = 0;  // fields before the body; trailers follow them
    std::size_t headerBytes = 0;   // the request header's size; trailers count on from it
    std::size_t starvedAt = 0;     // buf's size when the body's parser last wanted more
    ChunkFramingCheck framingCheck;   // of what the body's parser keeps buffered

    // ---- the connection ----
    bool mustClose = false;   // no further request on this connection
    bool dead = false;        // nothing more can be written

    // Reads the next piece of the body on the loop; 0 means done. Sends
    // "100 Continue" first when the client waits for it. A client whose body
    // stops arriving for the read-header time-out fails it with timed_out
    // (and the connection closes after).
    boost::asio::awaitable<std::size_t> readBodyAsync(char* out, std::size_t n, std::error_code& ec);
    // Only what is already buffered, without reading: 0 with no error when
    // the next piece is not here yet.
    std::size_t readBufferedBody(char* out, std::size_t n, std::error_code& ec);
    // Sends "100 Continue" when the client waits for it before its body.
    boost::asio::awaitable<bool> sendContinue();
    // Reads and drops what is left of the body, up to maxBytes read from
    // the socket (framing included), bounded by the read-header time-out.
    // True when the connection can carry another request.
    boost::asio::awaitable<bool> discardBody(std::uint64_t maxBytes);

    // Writes every byte or marks the connection dead.
    boost::asio::awaitable<bool> writeAll(boost::asio::const_buffer a, boost::asio::const_buffer b = {},
                                          boost::asio::const_buffer c = {}, boost::asio::const_buffer d = {});
    // Writes what the socket takes at once; true when that was all (or the
    // write failed, which marks the connection dead). The rest, if any, is
    // left in w for finishWrite.
    bool writeNow(std::array<boost::asio::const_buffer, 4> bufs, PendingWrite& w);
    // Sends what the loop framed into outbox.
    boost::asio::awaitable<bool> sendOutbox();
    // Closes at once, so a reply under way reaches the client incomplete.
    void abort();
    // Half-closes and gives the client a moment to read what was sent
    // before the socket goes, so unread input does not reset the reply.
    boost::asio::awaitable<void> closeGracefully();

private:
    // A deadline that expired just as its operation finished must not
    // cancel whatever the connection does next.
    std::uint64_t deadlineGen_ = 0;
    bool deadlineHit_ = false;   // the last deadline armed expired
    bool needContinue() const { return expectContinue && !continueSent && !replyStarted; }
    // Where every body read starts: true when there is nothing (more) to
    // read, with ec saying why when it is an error.
    bool nothingToRead(std::size_t n, std::error_code& ec);
    // What the header left of the header budget, for the trailers.
    std::size_t trailerBudget() const;
    std::size_t takeParsedBody(char* out, std::size_t n, std::error_code& ec, bool& progress);
};

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 peers in their IPv4 form.
std::string formatPeer(const boost::asio::ip::tcp::endpoint& ep);

// The comma-separated tokens of every field of that name, trimmed, empty
// ones left out.
std::vector<std::string> headerTokens(const Headers& h, std::string_view name);
// Whether one of those tokens equals token (letter case ignored).
bool hasToken(const Headers& h, std::string_view name, std::string_view token);
// "Name: value\r\n" as it may go on the wire: a line break or NUL in the
// value would let its writer add fields or a second message, so each
// becomes a blank.
void appendField(std::string& out, std::string_view name, std::string_view value);
// "1a2b\r\n", the line that opens a chunk of n bytes, written into out.
std::string_view chunkSizeLine(std::array<char, 24>& out, std::size_t n);
// Status codes whose replies never carry a body.
inline bool bodyAllowedForStatus(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace qel::http
