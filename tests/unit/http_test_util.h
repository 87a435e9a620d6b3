// Raw-socket tools for the HTTP tests: a server running on its own thread,
// a byte-level client and a tiny reply parser, so tests see exactly what
// goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/handler.h"
#include "http/server.h"

namespace qel::testing {

using namespace std::chrono_literals;

// Serves a handler on an ephemeral loopback port until destroyed. The
// handler runs on the server's loop as the launcher's do: one that waits
// (for the body, for the test) does so through the continuations.
struct TestServer {
    std::shared_ptr<http::Listener> listener;
    int port = 0;

    explicit TestServer(http::Handler h, http::ServerOptions opts = {}, const std::string& addr = "127.0.0.1:0") {
        auto r = http::listenTcp(addr);
        if (!r) throw std::runtime_error(r.error());
        listener = *r;
        port = listener->port();
        http::serve(listener, std::move(h), std::move(opts));
    }
    ~TestServer() { listener->close(); }
};

struct Reply {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;   // the body ended as its framing said

    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (qel::iequals(n, name)) return v;
        return {};
    }
    bool has(std::string_view name) const {
        for (const auto& h : headers)
            if (qel::iequals(h.first, name)) return true;
        return false;
    }
};

class RawClient {
public:
    struct Adopt {};
    // Takes over an accepted socket (the upstream side of a test).
    RawClient(Adopt, int fd) : fd_(fd) {}
    explicit RawClient(int port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) throw std::runtime_error("connect failed");
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Ends a send blocked on another thread, which close() must not race.
    void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }
    int localPort() const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits up to timeout for more bytes; false on EOF, error or time-out.
    bool fill(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // True when the server closes the connection within the time-out (any
    // bytes still arriving before the close are kept).
    bool closedWithin(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!fill(left) && !eof_) return false;
        }
        return true;
    }

    // Exactly n bytes, or what arrived before EOF / time-out.
    std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        while (in_.size() < n && fill(timeout)) {
        }
        return take(std::min(n, in_.size()));
    }

    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s) {
        for (;;) {
            if (auto pos = in_.find("\r\n"); pos != std::string::npos) return take(pos + 2).substr(0, pos);
            if (!fill(timeout)) return std::nullopt;
        }
    }

    // Reads one reply; headOnly for replies to HEAD (no body follows).
    Reply readReply(bool headOnly = false, std::chrono::milliseconds timeout = 5s) {
        Reply r;
        auto line = readLine(timeout);
        if (!line) return r;
        r.statusLine = *line;
        if (line->size() >= 12) r.status = std::atoi(line->substr(9, 3).c_str());
        for (;;) {
            auto h = readLine(timeout);
            if (!h) return r;
            if (h->empty()) break;
            const auto colon = h->find(':');
            std::string value = h->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(h->substr(0, colon), value);
        }
        if (headOnly || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
            r.complete = true;
            return r;
        }
        if (qel::iequals(r.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                auto sizeLine = readLine(timeout);
                if (!sizeLine) return r;
                const std::size_t n = std::stoul(*sizeLine, nullptr, 16);
                if (n == 0) {
                    while (auto t = readLine(timeout))
                        if (t->empty()) break;
                    r.complete = true;
                    return r;
                }
                r.body += readExactly(n, timeout);
                if (readExactly(2, timeout) != "\r\n") return r;
            }
        }
        if (r.has("Content-Length")) {
            const std::size_t n = std::stoul(r.header("Content-Length"));
            r.body = readExactly(n, timeout);
            r.complete = r.body.size() == n;
            return r;
        }
        while (fill(timeout)) {
        }
        r.body = take(in_.size());
        r.complete = eof_;
        return r;
    }

    std::string& pending() { return in_; }

private:
    std::string take(std::size_t n) {
        std::string out = in_.substr(0, n);
        in_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// A socket listening on a free loopback port, which it returns in port.
inline int listenLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A scripted upstream speaking raw bytes: each accepted connection runs the
// script on a thread of its own.
class RawUpstream {
public:
    using Script = std::function<void(RawClient&)>;
    explicit RawUpstream(Script script) : script_(std::move(script)) {
        fd_ = listenLoopback(16, port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(mu_);
                conns_.emplace_back([this, c] {
                    RawClient peer(RawClient::Adopt{}, c);
                    script_(peer);
                });
            }
        });
    }
    ~RawUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : conns_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    int port = 0;

private:
    Script script_;
    int fd_ = -1;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
};

// Sends s in two parts, cut at `at`, with a pause between them long
// enough, as a rule, for the peer to read the first part on its own.
inline bool sendCut(RawClient& c, std::string_view s, std::size_t at) {
    if (!c.send(s.substr(0, at))) return false;
    std::this_thread::sleep_for(5ms);
    return c.send(s.substr(at));
}

// A request head as an upstream receives it, up to the empty line.
inline std::string readHead(RawClient& c, std::chrono::milliseconds timeout = 5s) {
    std::string head;
    while (auto line = c.readLine(timeout)) {
        if (line->empty()) break;
        head += *line + "\n";
    }
    return head;
}

// A one-shot signal between a handler thread and the test.
class Latch {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Reads the whole body on the loop, then calls then with it.
inline void withWholeBody(http::ResponseWriter& w, http::Request& r,
                          std::function<void(std::string body, std::error_code ec)> then) {
    http::withBody(w, r, std::size_t{1} << 30, std::move(then));
}

inline std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace qel::testing
