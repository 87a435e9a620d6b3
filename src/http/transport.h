// The proxy's transport: connections to the one upstream, kept alive in a
// pool per loop. A connection's wait for readability is armed the moment
// its reply is complete and stays armed while it is pooled: one the backend
// closes leaves the pool when the close arrives, not when the next request
// trips over it, and the next request's reply is awaited on that same wait,
// so taking a connection costs no system call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/socket_io.h"

namespace qel::http {

struct UpConn {
    explicit UpConn(const boost::asio::any_io_executor& ex) : sock(ex) {}
    ~UpConn();
    boost::asio::ip::tcp::socket sock;
    ReadWait wait;
    boost::beast::flat_buffer buf;
    std::chrono::steady_clock::time_point idleSince;
    // Drops the connection with a reset: whatever was still queued for the
    // backend is discarded rather than sent ahead of the close, so the
    // backend sees the request withdrawn at once, even while not reading.
    void reset();
};

struct UpstreamAddress {
    bool valid = false;
    boost::asio::ip::tcp::endpoint endpoint;
    std::string hostPort;   // for a request that came without Host
};

// "http://127.0.0.1:PORT"; only literal addresses (the backend's).
UpstreamAddress parseUpstream(const std::string& url);

class Transport {
public:
    explicit Transport(UpstreamAddress address);
    ~Transport();
    const UpstreamAddress& address() const { return address_; }

    // An idle connection of the calling loop, or null. Loop threads only.
    std::shared_ptr<UpConn> take();
    // A new connection; null when it cannot be had (refused, out of
    // descriptors).
    boost::asio::awaitable<std::shared_ptr<UpConn>> connect();
    // Back to the calling loop's pool after a complete exchange.
    void put(std::shared_ptr<UpConn> c);

private:
    struct LoopPool;
    UpstreamAddress address_;
    std::vector<std::shared_ptr<LoopPool>> pools_;   // one per loop
};

}  // namespace qel::http
