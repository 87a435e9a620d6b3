// The proxy's transport: connections to the one upstream, kept alive in a
// pool per loop, within a budget shared by all loops. A connection's wait
// for readability is armed the moment its reply is complete and stays
// armed while it is pooled: one the backend closes leaves the pool when the
// close arrives, not when the next request trips over it, and the next
// request's reply is awaited on that same wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/socket_io.h"

namespace qel::http {

struct ConnBudget;
struct LoopPool;

// A place in the connection budget, given back when dropped: to the
// request waiting longest, if any.
class BudgetSlot {
public:
    BudgetSlot() = default;
    BudgetSlot(std::shared_ptr<ConnBudget> budget, std::weak_ptr<LoopPool> pool);
    BudgetSlot(BudgetSlot&& o) noexcept = default;
    BudgetSlot& operator=(BudgetSlot&& o) noexcept;
    ~BudgetSlot();

private:
    void release();
    std::shared_ptr<ConnBudget> budget_;
    std::weak_ptr<LoopPool> pool_;
};

struct UpConn {
    explicit UpConn(const boost::asio::any_io_executor& ex) : sock(ex) {}
    ~UpConn();
    boost::asio::ip::tcp::socket sock;
    ReadWait wait;
    boost::beast::flat_buffer buf;
    std::chrono::steady_clock::time_point idleSince;
    std::weak_ptr<LoopPool> pooledIn;   // while idle: the pool its wait reports to
    BudgetSlot slot;   // given back after the destructor closed the socket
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

struct TransportLimits {
    // Connections open to the backend at once, across all loops; 0: no
    // limit.
    std::size_t maxConnections = 0;
    // How long a request waits for one when all are in use.
    std::chrono::milliseconds wait{10000};
};

class Transport {
public:
    Transport(UpstreamAddress address, TransportLimits limits = {});
    ~Transport();
    const UpstreamAddress& address() const { return address_; }

    struct Lease {
        std::shared_ptr<UpConn> conn;   // null: none to be had
        bool reused = false;            // kept from an earlier exchange
        bool busy = false;              // the wait for one ran out
    };
    // A connection for one exchange: an idle one of the calling loop, one
    // handed over by an exchange that just ended, or a new one. Loop
    // threads only. Cancelled (its request withdrawn), it leaves the line
    // at once and gives on any place that reached it: no connection.
    boost::asio::awaitable<Lease> acquire();
    // The usual case of acquire(), without a coroutine: an idle connection
    // of the calling loop, or null.
    std::shared_ptr<UpConn> takeIdle();
    // Back to the calling loop after a complete exchange: to a request
    // waiting for one, or to the pool.
    void put(std::shared_ptr<UpConn> c);

private:
    std::shared_ptr<UpConn> take(LoopPool& pool);
    boost::asio::awaitable<std::shared_ptr<UpConn>> connect();
    bool handOver(LoopPool& pool, std::shared_ptr<UpConn>& c);
    void shedElsewhere(std::size_t loop);

    UpstreamAddress address_;
    std::chrono::milliseconds wait_;
    std::shared_ptr<ConnBudget> budget_;
    std::vector<std::shared_ptr<LoopPool>> pools_;   // one per loop
};

}  // namespace qel::http
