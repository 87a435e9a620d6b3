#include "http/asio_names.h"
#include "http/socket_io.h"

#include "http/parse.h"

#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#if QEL_QUIET_READ_WAIT
// Asio's own view of the system's socket calls: recvmsg and TCP_INQ.
#include <boost/asio/detail/socket_types.hpp>
#endif

namespace qel::http {


bool dropWritten(std::array<asio::const_buffer, 4>& bufs, std::size_t n) {
    bool left = false;
    for (auto& b : bufs) {
        const std::size_t k = std::min(n, b.size());
        b += k;
        n -= k;
        left = left || b.size() > 0;
    }
    return !left;
}

#if QEL_QUIET_READ_WAIT
namespace {

using Reactor = asio::detail::epoll_reactor;

// The socket's record in the reactor.
struct SocketImpl : tcp::socket {
    static auto& of(tcp::socket& s) { return (s.*(&SocketImpl::impl_)).get_implementation(); }
};

// The reactor's own "a read may find something" flag of a descriptor: set
// by every event epoll reports for it, cleared here when a read found the
// socket empty. Reached through an explicit instantiation, which is allowed
// to name a private member.
struct TrySpeculative {
    using type = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
    friend type reach(TrySpeculative);
};
template <typename Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type reach(Tag) { return Member; }
};
template struct Reach<TrySpeculative, &Reactor::descriptor_state::try_speculative_>;

}  // namespace

ReadWait::QuietOp::QuietOp() : reactor_op(boost::system::error_code(), &QuietOp::perform, &QuietOp::complete) {}

void ReadWait::QuietOp::complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                                 std::size_t) {
    auto* op = static_cast<QuietOp*>(base);
    // May be the last owner of the state this op lives in.
    const std::shared_ptr<State> st = std::move(op->keep);
    const boost::system::error_code ec = op->ec_;
    op->ec_ = {};
    if (owner) fire(*st, ec);
}

void ReadWait::armQuiet(tcp::socket& s) {
    auto& impl = SocketImpl::of(s);
    State& st = *state_;
    if (!st.reactor)
        st.reactor = &asio::use_service<Reactor>(asio::query(s.get_executor(), asio::execution::context));
    st.quiet.keep = state_;
    // Speculation allowed: when the reactor has had an event for the socket
    // since the read that found it empty, the op completes at once and the
    // next read looks; otherwise it is queued without asking epoll again.
    st.reactor->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, &st.quiet, false, true);
}

void ReadWait::drained(tcp::socket& s) {
    auto& impl = SocketImpl::of(s);
    if (!impl.reactor_data_) return;
    state_->drained = true;
    (impl.reactor_data_->*reach(TrySpeculative{}))[Reactor::read_op] = false;
}
#else
void ReadWait::drained(tcp::socket&) {}
#endif

void ReadWait::fire(State& st, boost::system::error_code ec) {
    if (!st.armed || st.fired) return;
    st.fired = true;
    st.ec = ec;
    if (st.waiter && !st.waiterCancelled) {
        st.waiter(ec);
    } else if (st.onFire) {
        auto f = st.onFire;
        f(ec);
    }
}

void ReadWait::arm(tcp::socket& s) {
    if (state_->armed) return;
    state_->armed = true;
    state_->fired = false;
    state_->ec = {};
#if QEL_QUIET_READ_WAIT
    const bool quiet = state_->drained && !state_->quiet.keep;
    state_->drained = false;
    if (quiet) {
        armQuiet(s);
        return;
    }
#endif
    s.async_wait(tcp::socket::wait_read, [st = state_](boost::system::error_code ec) { fire(*st, ec); });
}

#if QEL_QUIET_READ_WAIT && defined(TCP_INQ)
namespace {

// A read that also says whether it left the socket with nothing to report:
// no bytes and no end. A short read alone does not: a close that came
// with the last bytes shows only at the next read, and epoll has told of
// it already. The kernel's count of what is left (TCP_INQ) counts such an
// end as one byte. nullopt: the count is not to be had.
std::optional<bool> readTellingLeft(tcp::socket& s, asio::mutable_buffer into, std::size_t& n,
                                    boost::system::error_code& ec) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{into.data(), into.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(s.native_handle(), &msg, 0);
    while (got < 0 && errno == EINTR);
    n = 0;
    if (got < 0) {
        ec = boost::system::error_code(errno, asio::error::get_system_category());
        return ec == asio::error::would_block ? std::optional<bool>(true) : std::nullopt;
    }
    n = static_cast<std::size_t>(got);
    if (n == 0 && into.size() > 0) {
        ec = asio::error::eof;
        return std::nullopt;
    }
    ec = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0;
    }
    return std::nullopt;
}

}  // namespace
#endif

std::size_t ReadWait::read(tcp::socket& s, asio::mutable_buffer into, boost::system::error_code& ec) {
#if QEL_QUIET_READ_WAIT && defined(TCP_INQ)
    State& st = *state_;
    if (!st.askedCount) {
        st.askedCount = true;
        const int on = 1;
        st.count = ::setsockopt(s.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
    }
    if (st.count) {
        std::size_t n = 0;
        const std::optional<bool> empty = readTellingLeft(s, into, n, ec);
        if (empty.value_or(false)) drained(s);
        else st.drained = false;
        return n;
    }
#endif
    state_->drained = false;
    return s.read_some(into, ec);
}

void ReadWait::onFire(std::function<void(boost::system::error_code)> f) {
    state_->onFire = std::move(f);
    if (state_->onFire && state_->fired) {
        auto g = state_->onFire;
        g(state_->ec);
    }
}

void ReadWait::consume() {
    state_->armed = false;
    state_->fired = false;
}

PendingWrite writeNow(tcp::socket& s, std::array<asio::const_buffer, 4> bufs) {
    PendingWrite w{bufs};
    boost::system::error_code ec;
    const std::size_t n = s.write_some(w.rest, ec);
    if (ec && ec != asio::error::would_block) w.failed = true;
    else if (!ec) dropWritten(w.rest, n);
    return w;
}

awaitable<bool> finishWrite(tcp::socket& s, PendingWrite& w) {
    while (!w.done()) {
        auto [wec] = co_await s.async_wait(tcp::socket::wait_write, kUse);
        if (wec) co_return false;
        w = writeNow(s, w.rest);
    }
    co_return !w.failed;
}

awaitable<bool> writeAll(tcp::socket& s, std::array<asio::const_buffer, 4> bufs) {
    PendingWrite w = writeNow(s, bufs);
    if (w.done()) co_return !w.failed;
    const bool ok = co_await finishWrite(s, w);
    co_return ok;
}

namespace {

// A read that finds bytes needs no wait, so a socket that always has more
// (an upload or a reply faster than it is passed on) would keep its loop
// from every other connection on it for as long as that lasts. After this
// many such reads in a row the next one waits its turn: readiness then
// comes back through the reactor, after whatever else is ready.
constexpr unsigned kReadsPerTurn = 2;

}  // namespace

awaitable<std::size_t> readSome(tcp::socket& s, ReadWait& w, boost::beast::flat_buffer& buf,
                                boost::system::error_code& ec, std::size_t want) {
    bool waited = false;
    for (;;) {
        if (!w.armed() && w.readsInARow() >= kReadsPerTurn) w.arm(s);
        if (w.armed()) {
            waited = true;
            if (!w.fired()) {
                auto [e] = co_await w.asyncReady(kUse);
                if (e == asio::error::operation_aborted && !w.error()) {
                    // This read was cancelled. The wait stays for the next
                    // read, with whatever it saw meanwhile.
                    ec = e;
                    co_return 0;
                }
            }
            ec = w.error();
            w.consume();
            if (ec) co_return 0;
        }
        const std::size_t n = w.read(s, buf.prepare(readSize(buf, want)), ec);
        buf.commit(n);
        if (ec != asio::error::would_block) {
            if (n > 0) w.countRead(waited);
            co_return n;
        }
        w.arm(s);
    }
}

}  // namespace qel::http
