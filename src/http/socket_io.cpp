#include "http/asio_names.h"
#include "http/socket_io.h"

#include "http/parse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

void ReadWait::arm(tcp::socket& s) {
    if (state_->armed) return;
    state_->armed = true;
    state_->fired = false;
    state_->ec = {};
    s.async_wait(tcp::socket::wait_read, [st = state_](boost::system::error_code ec) {
        if (!st->armed || st->fired) return;
        st->fired = true;
        st->ec = ec;
        if (st->waiter && !st->waiterCancelled) {
            st->waiter(ec);
        } else if (st->onFire) {
            auto f = st->onFire;
            f(ec);
        }
    });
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

awaitable<std::size_t> readSome(tcp::socket& s, ReadWait& w, boost::beast::flat_buffer& buf,
                                boost::system::error_code& ec, std::size_t want) {
    for (;;) {
        if (w.armed()) {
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
        const std::size_t n = s.read_some(buf.prepare(readSize(buf, want)), ec);
        buf.commit(n);
        if (ec != asio::error::would_block) co_return n;
        w.arm(s);
    }
}

}  // namespace qel::http
