#include "http/asio_names.h"
#include "http/transport.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/loops.h"

namespace qel::http {

using namespace std::chrono_literals;

namespace {

// A connection nobody took for this long is surplus: under steady load
// every pooled connection is taken again within moments, and a
// thread-per-connection backend holds a thread for each one kept.
constexpr auto kIdleFor = 5s;
// A bound on what one loop keeps idle, whatever the load was.
constexpr std::size_t kMaxIdlePerLoop = 512;

}  // namespace

UpConn::~UpConn() {
    boost::system::error_code ec;
    sock.close(ec);
}

void UpConn::reset() {
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
}

UpstreamAddress parseUpstream(const std::string& text) {
    UpstreamAddress u;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->scheme() != "http" || parsed->encoded_host().empty()) return u;
    std::string host(parsed->encoded_host());
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return u;
    unsigned port = 80;
    if (parsed->has_port()) {
        const std::string p(parsed->port());
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return u;
        port = static_cast<unsigned>(std::stoul(p));
        if (port > 65535) return u;
    }
    u.endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
    u.hostPort = std::string(parsed->encoded_host_and_port());
    u.valid = true;
    return u;
}

// Touched only by its own loop's thread.
struct Transport::LoopPool : std::enable_shared_from_this<LoopPool> {
    explicit LoopPool(asio::io_context& loop) : sweeper(loop) {}
    std::vector<std::shared_ptr<UpConn>> idle;   // most recently used last
    asio::steady_timer sweeper;
    bool sweeping = false;

    void remove(const UpConn* c) {
        std::erase_if(idle, [c](const std::shared_ptr<UpConn>& x) { return x.get() == c; });
    }

    // Now and then, idle connections nobody took for a while are closed.
    void sweepLater() {
        if (sweeping) return;
        sweeping = true;
        sweeper.expires_after(kIdleFor);
        sweeper.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->sweeping = false;
            const auto cutoff = std::chrono::steady_clock::now() - kIdleFor;
            std::vector<std::shared_ptr<UpConn>> stale;
            for (auto& c : self->idle)
                if (c->idleSince <= cutoff) stale.push_back(c);
            for (auto& c : stale) {
                c->wait.onFire(nullptr);
                self->remove(c.get());
                c->reset();
            }
            if (!self->idle.empty()) self->sweepLater();
        });
    }
};

Transport::Transport(UpstreamAddress address) : address_(std::move(address)) {
    Loops& loops = Loops::get();
    for (std::size_t i = 0; i < loops.size(); ++i) pools_.push_back(std::make_shared<LoopPool>(loops.at(i)));
}

Transport::~Transport() = default;

std::shared_ptr<UpConn> Transport::take() {
    const std::size_t loop = Loops::get().current();
    if (loop >= pools_.size()) return nullptr;
    auto& idle = pools_[loop]->idle;
    while (!idle.empty()) {
        std::shared_ptr<UpConn> c = std::move(idle.back());
        idle.pop_back();
        c->wait.onFire(nullptr);
        // A wait that fired while idle means the backend closed or spoke out
        // of turn; pooled connections leave when that happens, but be sure.
        if (c->sock.is_open() && c->wait.armed() && !c->wait.fired()) return c;
    }
    return nullptr;
}

void Transport::put(std::shared_ptr<UpConn> c) {
    const std::size_t loop = Loops::get().current();
    if (loop >= pools_.size() || !c->sock.is_open() || c->buf.size() > 0) return;
    if (!c->wait.armed()) {
        // Nothing says what came since the last read: look once.
        boost::system::error_code ec;
        char probe;
        c->sock.read_some(asio::buffer(&probe, 1), ec);
        if (ec != asio::error::would_block) return;
        c->wait.arm(c->sock);
    }
    if (c->wait.fired()) return;
    auto& pool = *pools_[loop];
    if (pool.idle.size() >= kMaxIdlePerLoop) return;
    // A big reply's buffer is not kept for an idle connection.
    if (c->buf.capacity() > 16384) c->buf.shrink_to_fit();
    c->idleSince = std::chrono::steady_clock::now();
    pool.idle.push_back(c);
    c->wait.onFire([weak = std::weak_ptr<LoopPool>(pools_[loop]), raw = c.get()](boost::system::error_code) {
        if (auto pool = weak.lock()) pool->remove(raw);
    });
    pool.sweepLater();
}

awaitable<std::shared_ptr<UpConn>> Transport::connect() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<UpConn> c;
    // Asio throws where it cannot get a descriptor for the socket; to the
    // client that is one more way of not reaching the backend.
    try {
        c = std::make_shared<UpConn>(executor);
        c->sock.open(address_.endpoint.protocol());
    } catch (const std::exception&) {
        co_return nullptr;
    }
    auto [ec] = co_await c->sock.async_connect(address_.endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
#if defined(BOOST_ASIO_HAS_EPOLL)
    // Waiting for the connect left the socket registered for writability,
    // and the reactor keeps that for good: every later wait for the reply
    // would then also wake for a socket that is writable anyway. Registered
    // afresh, it is watched for reading only, as accepted sockets are.
    {
        boost::system::error_code rec;
        const auto fd = c->sock.release(rec);
        if (!rec) c->sock.assign(address_.endpoint.protocol(), fd, rec);
        if (rec) co_return nullptr;
    }
#endif
    c->sock.set_option(tcp::no_delay(true), ec);
    c->sock.non_blocking(true, ec);
    // Nothing can arrive before the request is sent: the reply will be
    // awaited on this wait.
    c->wait.arm(c->sock);
    co_return c;
}

}  // namespace qel::http
