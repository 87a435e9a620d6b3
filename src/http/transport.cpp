#include "http/transport.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/loops.h"

namespace qel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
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

    // A pending read on an idle connection: it completes only when the
    // backend closes the connection (or, wrongly, sends something), and
    // then the connection is of no further use.
    void watch(const std::shared_ptr<UpConn>& c) {
        const std::uint64_t spell = ++c->watch;
        c->sock.async_read_some(asio::buffer(&c->probe, 1),
                                [self = shared_from_this(), c, spell](boost::system::error_code, std::size_t) {
                                    if (c->watch != spell) return;   // taken meanwhile
                                    ++c->watch;
                                    self->remove(c.get());
                                });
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
                ++c->watch;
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
        ++c->watch;   // the watch's completion now belongs to nobody
        boost::system::error_code ec;
        c->sock.cancel(ec);
        if (!ec && c->sock.is_open()) return c;
    }
    return nullptr;
}

void Transport::put(std::shared_ptr<UpConn> c) {
    const std::size_t loop = Loops::get().current();
    if (loop >= pools_.size() || !c->sock.is_open()) return;
    auto& pool = *pools_[loop];
    if (pool.idle.size() >= kMaxIdlePerLoop) return;
    c->idleSince = std::chrono::steady_clock::now();
    pool.idle.push_back(c);
    pool.watch(c);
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
    c->sock.set_option(tcp::no_delay(true), ec);
    co_return c;
}

}  // namespace qel::http
