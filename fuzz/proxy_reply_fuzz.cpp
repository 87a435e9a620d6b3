// Arbitrary bytes as a backend's answer, through the real reverse proxy to
// a real client. Whatever the backend sends, the client must get HTTP: a
// whole reply, a 502, or a reply cut off by a close. Never the backend's
// raw bytes, never a hang, and never bytes the backend sent past the end
// of its reply handed on as the answer to the client's next request.
//
// The first byte picks the client's request (bits 0-1: GET, HEAD, POST
// with a body, GET asking for an upgrade), whether the backend keeps its
// connection open after answering (bit 2), and whether a POST expects
// "100 Continue" before its body (bit 3): the client then sends the body
// once a 100 comes, and the backend answers without waiting for it. The
// rest is what the backend sends, in one write, to the first request of
// the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/proxy.h"
#include "http/server.h"

namespace {

using namespace qel;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

std::mutex answerMu;
std::string answer;
bool keepOpen = false;

// The most the backend sends, in one write.
constexpr std::size_t kMaxAnswer = 60000;
constexpr std::string_view kAgainReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";
// How long the backend waits for a connection's next request: a proxy that
// still waits for the rest of a reply then sees the close.
constexpr int kBackendIdleMs = 50;

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One connection of the backend: each request's head is read (a body the
// harness sends is five bytes long), then answered. Its buffers live on
// its own stack: a connection may still be open when the process ends,
// and heap memory it held would then be reported as leaked.
void backendConnection(int fd) {
    char in[16384];
    std::size_t have = 0;
    char reply[kMaxAnswer];
    bool answered = false;
    auto readMore = [&](int waitMs) {
        pollfd p{fd, POLLIN, 0};
        if (have == sizeof in || ::poll(&p, 1, waitMs) <= 0) return false;
        const ssize_t n = ::recv(fd, in + have, sizeof in - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        return true;
    };
    for (;;) {
        std::size_t end;
        while ((end = std::string_view(in, have).find("\r\n\r\n")) == std::string_view::npos)
            if (!readMore(answered ? kBackendIdleMs : 2000)) return (void)::close(fd);
        const std::string_view head(in, end);
        const bool again = head.find(" /again ") != std::string_view::npos;
        std::size_t used = end + 4;
        // A body the client holds back until it is let on is not waited for.
        if (head.find("Content-Length: 5") != std::string_view::npos && head.find("Expect:") == std::string_view::npos)
            used += 5;
        while (have < used)
            if (!readMore(2000)) return (void)::close(fd);
        std::memmove(in, in + used, have - used);
        have -= used;
        answered = true;
        if (again) {
            if (!sendAll(fd, kAgainReply)) return (void)::close(fd);
            continue;
        }
        std::size_t size;
        bool open;
        {
            std::lock_guard lock(answerMu);
            size = answer.copy(reply, sizeof reply);
            open = keepOpen;
        }
        if (!sendAll(fd, std::string_view(reply, size)) || !open) {
            ::shutdown(fd, SHUT_WR);
            // Whatever the proxy still sends is read, so the close is a
            // clean one and not a reset that could overtake the reply.
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, kBackendIdleMs) > 0 && ::recv(fd, in, sizeof in, 0) > 0) {
            }
            return (void)::close(fd);
        }
    }
}

int backendPort() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fail("backend cannot listen");
        std::thread([fd] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) std::thread(backendConnection, c).detach();
            }
        }).detach();
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    return port;
}

int frontPort() {
    static const int port = [] {
        auto front = http::listenTcp("127.0.0.1:0");
        if (!front) fail("front cannot listen");
        http::ProxyOptions proxy;
        proxy.upstream = "http://127.0.0.1:" + std::to_string(backendPort());
        http::ServerOptions opts;
        opts.readHeaderTimeout = std::chrono::milliseconds(500);
        opts.bodyIdleTimeout = std::chrono::milliseconds(500);
        http::serve(*front, http::reverseProxy(std::move(proxy)), opts);
        return (*front)->port();
    }();
    return port;
}

struct Reply {
    unsigned status = 0;
    bool keepAlive = false;
    bool whole = false;      // framing came to its end (or the close ended it)
    std::string body;
};

// Reads one final reply (interim ones skipped, a 100 also handed to
// onContinue) from what is buffered and from fd while it is open (with
// closed set, from what is buffered alone). nullopt: the bytes are not HTTP.
std::optional<Reply> readReply(int fd, std::string& pending, bool head, bool& closed, Clock::time_point deadline,
                               const std::function<void()>& onContinue = {}) {
    for (;;) {
        bhttp::response_parser<bhttp::string_body> p;
        p.eager(true);
        p.skip(head);
        p.header_limit(8u << 20);
        p.body_limit(boost::none);
        while (!p.is_done()) {
            boost::system::error_code ec;
            if (!pending.empty()) {
                const std::size_t used = p.put(boost::asio::buffer(pending), ec);
                if (ec && ec != bhttp::error::need_more) return std::nullopt;
                pending.erase(0, used);
                if (used > 0) continue;
            }
            if (closed) {
                Reply r;
                if (p.is_header_done()) r.status = p.get().result_int();
                if (p.got_some()) {
                    p.put_eof(ec);
                    r.whole = !ec;
                    r.body = p.get().body();
                }
                return r;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) fail("proxy neither finished its reply nor closed");
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) closed = true;
            else pending.append(buf, static_cast<std::size_t>(n));
        }
        const unsigned status = p.get().result_int();
        if (status == 100 && onContinue) onContinue();
        if (status >= 100 && status < 200 && status != 101) continue;
        return Reply{status, p.keep_alive(), true, p.get().body()};
    }
}

int connectFront() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(frontPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot reach the proxy");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxAnswer + 1) return 0;
    const unsigned kind = data[0] & 3u;
    const bool open = (data[0] & 4u) != 0;
    const bool expects = kind == 2 && (data[0] & 8u) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    frontPort();
    {
        std::lock_guard lock(answerMu);
        answer.assign(bytes);
        keepOpen = open;
    }
    const bool head = kind == 1;
    std::string request = std::string(head ? "HEAD" : kind == 2 ? "POST" : "GET") + " /fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (expects) request += "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    else if (kind == 2) request += "Content-Length: 5\r\n\r\nhello";
    else if (kind == 3) request += "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    else request += "\r\n";

    const int fd = connectFront();
    if (!sendAll(fd, request)) fail("proxy refused the request");
    std::string pending;
    bool closed = false;
    int continues = 0;
    const auto sendBody = [&] {
        if (expects && ++continues == 1) (void)sendAll(fd, "hello");
    };
    const auto reply = readReply(fd, pending, head, closed, Clock::now() + std::chrono::seconds(5), sendBody);
    if (!reply) fail("proxy sent bytes that are not HTTP");
    if (continues > 1) fail("proxy let the client on more than once");
    // Whatever the backend did, the client is answered: at least a head.
    if (reply->status == 0) fail("proxy closed without a reply");
    if (reply->status == 101 && kind != 3) fail("proxy passed on an upgrade nobody asked for");
    if (reply->whole && reply->status != 101 && reply->status != 502) {
        // A reply passed on whole must be the backend's own.
        std::string sent(bytes);
        bool ended = true;
        const auto meant = readReply(-1, sent, head, ended, Clock::now());
        if (meant && meant->whole && meant->status == reply->status && meant->body != reply->body)
            fail("proxy changed the reply's body");
    }
    if (reply->whole && reply->status != 101 && reply->keepAlive && !closed) {
        if (!pending.empty()) fail("proxy sent more than one reply to one request");
        if (!sendAll(fd, "GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            ::close(fd);
            return 0;
        }
        const auto next = readReply(fd, pending, false, closed, Clock::now() + std::chrono::seconds(5));
        if (!next) fail("proxy's next reply is not HTTP");
        // A server may close a kept-alive connection instead of answering;
        // what it answers must be the answer to this request.
        if (next->whole && (next->status != 200 || next->body != "again"))
            fail("proxy answered the next request with something the backend sent before it");
    }
    ::close(fd);
    return 0;
}
