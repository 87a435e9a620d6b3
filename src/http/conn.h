// One accepted client connection as the server and the proxy see it. Only
// the HTTP layer includes this; everyone else holds a Conn* opaquely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/handler.h"
#include "http/server.h"

namespace qel::http {

// What the server reads and drops of a body the handler left unread, so the
// connection can carry the next request; a larger rest closes it instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct Conn {
    Conn(std::unique_ptr<boost::asio::io_context> context, boost::asio::ip::tcp::socket socket,
         const ServerOptions& options);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The connection's own io_context: every socket of this thread that
    // needs a deadline or a wait runs its async operations here.
    std::unique_ptr<boost::asio::io_context> ioc;
    boost::asio::ip::tcp::socket sock;
    // Bytes read from the client beyond what the parser has consumed (the
    // rest of a request header's read, a pipelined request, tunnel data).
    boost::beast::flat_buffer buf;
    ServerOptions options;
    std::string peer;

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

    // ---- the connection ----
    bool mustClose = false;   // no further request on this connection
    bool dead = false;        // nothing more can be written

    // Streams the request body; see Request::readBody.
    std::size_t readBody(char* out, std::size_t n, std::error_code& ec);
    // Reads and drops what is left of the body, up to maxBytes. True when
    // the body was consumed and the connection can carry another request.
    bool discardBody(std::uint64_t maxBytes);
    // The client may send nothing more we could read without blocking.
    bool bodyUnread() const { return !bodyDone; }

    // Writes every byte or marks the connection dead.
    bool writeAll(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {});
    // Closes at once, so a reply under way reaches the client incomplete.
    void abort();
    // Half-closes and gives the client a moment to read what was sent
    // before the socket goes, so unread input does not reset the reply.
    void closeGracefully();
    // True when the client has closed or reset its side. Does not block and
    // does not consume anything.
    bool clientGone();
};

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 peers in their IPv4 form.
std::string formatPeer(const boost::asio::ip::tcp::endpoint& ep);

// Spaces and tabs off both ends.
std::string_view trimSpace(std::string_view s);
// The comma-separated tokens of every field of that name, trimmed, empty
// ones left out.
std::vector<std::string> headerTokens(const Headers& h, std::string_view name);
// Whether one of those tokens equals token (letter case ignored).
bool hasToken(const Headers& h, std::string_view name, std::string_view token);
// Status codes whose replies never carry a body.
inline bool bodyAllowedForStatus(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace qel::http
