// Listening sockets and the HTTP/1.1 server that serves them. Asio stays
// behind this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/handler.h"

namespace qel::http {

// A bound, listening TCP socket. Shared between whoever may close it and
// the server accepting on it.
class Listener {
public:
    ~Listener();
    int port() const;
    // Stops accepting and closes the socket; connections already accepted
    // are left alone. Once it returns, the port refuses new connections
    // (unless called from a connection's own work, which must not wait).
    // Safe from any thread, more than once.
    void close();

    struct Impl;
    explicit Listener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> implShared();

private:
    std::shared_ptr<Impl> impl_;
};

// Listens on "host:port" exactly as given (the port in decimal, so an
// out-of-range or negative number fails). "127.0.0.1:N" binds loopback only;
// "0.0.0.0:N" binds the IPv6 wildcard as a dual-stack socket, so IPv4 peers
// arrive too (as IPv4-mapped addresses, reported in their IPv4 form).
// A failure reads "listen tcp <host:port>: <the system's text>".
Result<std::shared_ptr<Listener>> listenTcp(const std::string& hostPort);

// Listens on loopback port (0: one the system picks) and closes again at
// once, for a port another program is about to bind: the port it was
// free on, or 0 when it was taken. The probe never joins a running loop,
// whose poller could keep the closed socket listening a moment longer.
int probeLoopbackPort(int port);

// The upgraded connections (tunnels) of the servers that share it. A tunnel
// carries raw bytes no later request check sees, so whoever admitted it
// must be able to end it when the grounds for admitting it are gone.
class TunnelSet {
public:
    // pick: whose tunnels a revocation ends, by their client peer
    // ("a.b.c.d:port" or "[v6]:port").
    explicit TunnelSet(std::function<bool(std::string_view peer)> pick);
    ~TunnelSet();
    TunnelSet(const TunnelSet&) = delete;
    TunnelSet& operator=(const TunnelSet&) = delete;
    // Ends the picked peers' tunnels: closes both ends of every open one,
    // on the tunnels' own loops, promptly but after the call returns; one
    // whose request head was read before this call but that opens only
    // after it (it waited for the backend) is closed as it opens. Called
    // once the request checks read the access that replaces the revoked
    // one. Returns how many open tunnels were closed. Safe from any thread.
    int revoke();
    // How many revocations there have been: noted by the server for each
    // request as its head is read, before any handler runs. Acquire, to
    // pair with revoke(): a request that sees a revocation's count also
    // sees the access published before it, so its tunnel may stay.
    std::uint64_t revocations() const { return revocations_.load(std::memory_order_acquire); }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> revocations_{0};
};

struct ServerOptions {
    // Counted from a request's first byte: an idle kept-alive connection
    // waits for its next request as long as its client likes.
    std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(20)};
    // A request body that stops arriving for this long is given up, so a
    // stalled upload holds neither its connection nor a backend's. Counted
    // per read, so a slow but steady upload goes on.
    std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(20)};
    std::size_t maxHeaderBytes = 1 << 20;
    // Told "request failed: <method> <path>: <why>" when a handler or the
    // work it left throws, wherever it ran (the query stays out: it may
    // carry a secret).
    std::function<void(const std::string&)> errorLog;
    // Where this server's upgraded connections are registered; none when null.
    std::shared_ptr<TunnelSet> tunnels;
};

// Serves the listener on the event loops until it is closed: one coroutine
// per connection, no thread of its own. Returns at once.
void serve(const std::shared_ptr<Listener>& listener, Handler handler, ServerOptions options = {});

}  // namespace qel::http
