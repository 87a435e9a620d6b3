#include "http/asio_names.h"
#include "http/transport.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "http/loops.h"

namespace qel::http {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// An idle connection is kept this long, and never used once older: Python
// servers close theirs after 2 to 5 s idle, and a request sent the moment
// the backend closes one is lost (one that may not be sent twice becomes a
// 502). Under load connections are never idle this long, and a new one on
// loopback costs microseconds.
constexpr auto kIdleFor = 1s;
// A connection idle this long is looked at once more before use, in case
// its close arrived but the loop has not yet heard of it. A busy
// connection is taken again well within it, so that costs nothing under
// load.
constexpr auto kLookAfter = 100ms;
// A bound on what one loop keeps idle, whatever the load was.
constexpr std::size_t kMaxIdlePerLoop = 512;

// Something (the close, most likely) came in on an idle connection that its
// wait has not reported yet. When nothing has, the wait learns that the
// socket is empty, so arming it next costs no fresh look.
bool heardFrom(UpConn& c) {
    char probe;
    boost::system::error_code ec;
    c.sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec != asio::error::would_block) return true;
    c.wait.drained(c.sock);
    return false;
}

// Open, and its wait, armed since its last reply, has seen nothing: neither
// the backend's close nor bytes out of turn.
bool quiet(UpConn& c) { return c.sock.is_open() && c.wait.armed() && !c.wait.fired(); }

}  // namespace

// A request waiting for a connection. It waits on its loop's list, for a
// connection an exchange of that loop hands over, and in the budget's
// queue, for a place another connection's close gives up.
struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::size_t l) : executor(ex), loop(l), timer(ex) {}
    const asio::any_io_executor executor;
    const std::size_t loop;
    asio::steady_timer timer;   // the bounded wait; cancelled by either outcome
    // Under the budget's mutex.
    bool queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator at;
    // Its own loop's.
    std::shared_ptr<UpConn> conn;
    bool granted = false;
};

// The connections open to the backend at once, across loops. Taking and
// giving back a place is an atomic counter; the mutex is taken only when
// requests wait, never on the way of a request while there is room.
struct ConnBudget {
    ConnBudget(std::size_t c, std::size_t loops) : cap(c), share((c + loops - 1) / loops) {}
    const std::size_t cap;
    // A loop's part of the budget, spread evenly: a loop holding this many
    // serves its waiting requests from its own connections.
    const std::size_t share;
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> waiting{0};   // queue.size(), for a look without the lock
    std::mutex mu;
    std::list<std::shared_ptr<Waiter>> queue;   // in order of arrival

    bool tryTake() {
        std::size_t u = used.load();
        while (u < cap)
            if (used.compare_exchange_weak(u, u + 1)) return true;
        return false;
    }

    // Nobody waits and there is room.
    bool take() { return waiting.load() == 0 && tryTake(); }

    // A giver lowers `used` and then looks at `waiting`; a waiter raises
    // `waiting` and then looks at `used` (both sequentially consistent), so
    // at least one of them sees the other, and no place is left unused
    // while someone waits.
    void release() {
        used.fetch_sub(1);
        if (waiting.load() == 0) return;
        std::lock_guard lock(mu);
        grantLocked(nullptr);
    }

    // Queues w; true when a place was free after all (w is not queued).
    bool enqueue(const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(mu);
        w->at = queue.insert(queue.end(), w);
        w->queued = true;
        waiting.store(queue.size());
        return grantLocked(w.get());
    }

    // Leaves the queue on time-out; false when a place is already on its
    // way to w.
    bool leave(Waiter& w) {
        std::lock_guard lock(mu);
        if (!w.queued) return false;
        unqueueLocked(w);
        return true;
    }

    void unqueueLocked(Waiter& w) {
        queue.erase(w.at);
        w.queued = false;
        waiting.store(queue.size());
    }

    // Free places go to the requests waiting longest, each on its own
    // loop; true when self was one of them.
    bool grantLocked(const Waiter* self) {
        bool mine = false;
        while (!queue.empty() && tryTake()) {
            std::shared_ptr<Waiter> w = queue.front();
            unqueueLocked(*w);
            if (w.get() == self) {
                mine = true;
                continue;
            }
            // A waiter leaves the queue only here, on a hand-over or on
            // time-out, so it is still waiting when this arrives.
            asio::post(w->executor, [w] {
                w->granted = true;
                w->timer.cancel();
            });
        }
        return mine;
    }
};

// Touched only by its own loop's thread; the atomics are read by others.
struct LoopPool : std::enable_shared_from_this<LoopPool> {
    explicit LoopPool(asio::io_context& l) : loop(l), sweeper(l) {}
    asio::io_context& loop;
    std::vector<std::shared_ptr<UpConn>> idle;   // most recently used last
    std::atomic<std::size_t> idleCount{0};       // for other loops deciding whether to ask for one
    std::deque<std::shared_ptr<Waiter>> waiters; // this loop's waiting requests, oldest first
    std::atomic<std::size_t> open{0};            // budget places held on this loop
    asio::steady_timer sweeper;
    bool sweeping = false;

    void counted() { idleCount.store(idle.size(), std::memory_order_relaxed); }

    void remove(const UpConn* c) {
        std::erase_if(idle, [c](const std::shared_ptr<UpConn>& x) { return x.get() == c; });
        counted();
    }

    // Closed gracefully: the backend sees an ordinary end of a kept-alive
    // connection, and its place in the budget goes to whoever waits.
    void closeOldest(std::size_t n) {
        n = std::min(n, idle.size());
        for (std::size_t i = 0; i < n; ++i) idle[i]->wait.onFire(nullptr);
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
        counted();
    }

    // Idle connections close once they reach their age (oldest first).
    void sweepLater() {
        if (sweeping || idle.empty()) return;
        sweeping = true;
        sweeper.expires_at(idle.front()->idleSince + kIdleFor);
        sweeper.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->sweeping = false;
            const auto cutoff = Clock::now() - kIdleFor;
            std::size_t stale = 0;
            while (stale < self->idle.size() && self->idle[stale]->idleSince <= cutoff) ++stale;
            self->closeOldest(stale);
            self->sweepLater();
        });
    }
};

BudgetSlot::BudgetSlot(std::shared_ptr<ConnBudget> budget, std::weak_ptr<LoopPool> pool)
    : budget_(std::move(budget)), pool_(std::move(pool)) {
    if (auto p = pool_.lock()) p->open.fetch_add(1, std::memory_order_relaxed);
}

BudgetSlot& BudgetSlot::operator=(BudgetSlot&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        pool_ = std::move(o.pool_);
    }
    return *this;
}

BudgetSlot::~BudgetSlot() { release(); }

void BudgetSlot::release() {
    if (!budget_) return;
    if (auto p = pool_.lock()) p->open.fetch_sub(1, std::memory_order_relaxed);
    budget_->release();
    budget_.reset();
}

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

Transport::Transport(UpstreamAddress address, TransportLimits limits)
    : address_(std::move(address)), wait_(limits.wait) {
    Loops& loops = Loops::get();
    for (std::size_t i = 0; i < loops.size(); ++i) pools_.push_back(std::make_shared<LoopPool>(loops.at(i)));
    if (limits.maxConnections > 0) budget_ = std::make_shared<ConnBudget>(limits.maxConnections, loops.size());
}

Transport::~Transport() = default;

std::shared_ptr<UpConn> Transport::take(LoopPool& pool) {
    const auto now = Clock::now();
    std::shared_ptr<UpConn> found;
    while (!found && !pool.idle.empty()) {
        std::shared_ptr<UpConn> c = std::move(pool.idle.back());
        pool.idle.pop_back();
        c->wait.onFire(nullptr);
        // A wait that fired while idle means the backend closed or spoke out
        // of turn; pooled connections leave when that happens, but be sure.
        if (!quiet(*c)) continue;
        const auto idleFor = now - c->idleSince;
        if (idleFor >= kIdleFor) {
            // The sweep is late; the rest are older still.
            pool.closeOldest(pool.idle.size());
            break;
        }
        if (idleFor >= kLookAfter && heardFrom(*c)) continue;
        found = std::move(c);
    }
    pool.counted();
    return found;
}

bool Transport::handOver(LoopPool& pool, std::shared_ptr<UpConn>& c) {
    std::shared_ptr<Waiter> to;
    bool drop = false;
    {
        std::lock_guard lock(budget_->mu);
        // Those given a place meanwhile connect by themselves.
        while (!pool.waiters.empty() && !pool.waiters.front()->queued) pool.waiters.pop_front();
        if (!budget_->queue.empty()) {
            // Connections cannot move between loops. This one goes to the
            // request waiting longest when that is on this loop; else it
            // closes and its place goes to that request, unless that
            // request's loop holds its share already (its own connections
            // come free for it): then this loop's longest waiting gets it.
            const Waiter& head = *budget_->queue.front();
            const bool headHere = !pool.waiters.empty() && pool.waiters.front().get() == &head;
            const bool headServed = pools_[head.loop]->open.load(std::memory_order_relaxed) >= budget_->share;
            if (headHere || (!pool.waiters.empty() && headServed)) {
                to = pool.waiters.front();
                pool.waiters.pop_front();
                budget_->unqueueLocked(*to);
            } else {
                drop = true;
            }
        }
    }
    if (to) {
        to->conn = std::move(c);
        to->timer.cancel();
        return true;
    }
    if (drop) c.reset();   // closed here, before its place is given on
    return drop;
}

void Transport::put(std::shared_ptr<UpConn> c) {
    const std::size_t loop = Loops::get().current();
    if (loop >= pools_.size() || !c->sock.is_open() || c->buf.size() > 0) return;
    if (!c->wait.armed()) {
        // Nothing says what came since the last read: look once.
        if (heardFrom(*c)) return;
        c->wait.arm(c->sock);
    }
    if (c->wait.fired()) return;
    auto& pool = *pools_[loop];
    c->idleSince = Clock::now();
    if (budget_ && (!pool.waiters.empty() || budget_->waiting.load() > 0) && handOver(pool, c)) return;
    if (pool.idle.size() >= kMaxIdlePerLoop) return;
    // A big reply's buffer is not kept for an idle connection.
    if (c->buf.capacity() > 16384) c->buf.shrink_to_fit();
    pool.idle.push_back(c);
    pool.counted();
    // The pool is reached through the connection, so the callback holds a
    // plain pointer and needs no allocation of its own; the wait forgets it
    // when the connection goes.
    c->pooledIn = pools_[loop];
    c->wait.onFire([raw = c.get()](boost::system::error_code) {
        if (auto owner = raw->pooledIn.lock()) owner->remove(raw);
    });
    pool.sweepLater();
}

void Transport::shedElsewhere(std::size_t loop) {
    for (std::size_t i = 0; i < pools_.size(); ++i) {
        if (i == loop || pools_[i]->idleCount.load(std::memory_order_relaxed) == 0) continue;
        asio::post(pools_[i]->loop, [weak = std::weak_ptr<LoopPool>(pools_[i])] {
            if (auto pool = weak.lock()) pool->closeOldest(1);
        });
    }
}

std::shared_ptr<UpConn> Transport::takeIdle() {
    const std::size_t loop = Loops::get().current();
    return loop < pools_.size() ? take(*pools_[loop]) : nullptr;
}

awaitable<Transport::Lease> Transport::acquire() {
    const std::size_t loop = Loops::get().current();
    if (loop >= pools_.size()) {
        auto c = co_await connect();
        co_return Lease{std::move(c)};
    }
    const std::shared_ptr<LoopPool> poolRef = pools_[loop];
    LoopPool& pool = *poolRef;
    if (auto c = take(pool)) co_return Lease{std::move(c), true};
    BudgetSlot slot;
    if (budget_ && budget_->take()) {
        slot = BudgetSlot(budget_, poolRef);
    } else if (budget_) {
        // Every place is taken: wait in line, for a connection this loop
        // hands over or for a place another gives up.
        auto executor = co_await asio::this_coro::executor;
        auto w = std::make_shared<Waiter>(executor, loop);
        w->timer.expires_after(wait_);
        pool.waiters.push_back(w);
        bool granted = budget_->enqueue(w);
        bool withdrawn = false;
        if (!granted) {
            // Idle connections of other loops make room at once.
            shedElsewhere(loop);
            auto [ec] = co_await w->timer.async_wait(kUse);
            // Ended before its time with nothing given: the request was
            // withdrawn (its wait cancelled), and it leaves the line at once.
            withdrawn = ec == asio::error::operation_aborted && !w->conn && !w->granted;
            if (!w->conn && !w->granted && !budget_->leave(*w)) {
                // A place was given just now: it is on its way to this loop.
                w->timer.expires_at(Clock::time_point::max());
                while (!w->granted) {
                    auto [again] = co_await w->timer.async_wait(kUse);
                    (void)again;
                }
            }
            granted = w->granted;
        }
        std::erase(pool.waiters, w);
        if (withdrawn) {
            // A place that reached it anyway goes straight on to the next.
            if (granted) budget_->release();
            co_return Lease{};
        }
        if (auto c = std::move(w->conn)) {
            c->wait.onFire(nullptr);
            if (quiet(*c)) co_return Lease{std::move(c), true};
            // Closed while on its way here: its place is this request's,
            // which neither queues again nor waits anew.
            slot = std::move(c->slot);
        } else if (!granted) {
            co_return Lease{nullptr, false, true};
        } else {
            slot = BudgetSlot(budget_, poolRef);
        }
    }
    auto c = co_await connect();
    if (c) c->slot = std::move(slot);
    co_return Lease{std::move(c)};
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
    c->wait.drained(c->sock);
    c->wait.arm(c->sock);
    co_return c;
}

}  // namespace qel::http
