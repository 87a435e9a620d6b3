#include "http/socket_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

}  // namespace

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
        if (st->waiter) {
            auto w = std::move(st->waiter);
            st->waiter = nullptr;
            w(ec);
        } else if (st->onFire) {
            auto f = st->onFire;
            f(ec);
        }
    });
}

awaitable<boost::system::error_code> ReadWait::ready() {
    if (!state_->armed) co_return asio::error::operation_aborted;
    if (state_->fired) co_return state_->ec;
    // The state outlives this call (its owner is the one waiting). A plain
    // pointer, too, because GCC 12 mishandles temporaries with destructors
    // inside a co_await operand (see proxy.cpp).
    auto [ec] = co_await asio::async_initiate<decltype(use), void(boost::system::error_code)>(
        [st = state_.get()](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            st->waiter = [h](boost::system::error_code e) { std::move(*h)(e); };
        },
        use);
    co_return ec;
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

awaitable<bool> writeAll(tcp::socket& s, std::array<asio::const_buffer, 4> bufs) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = s.write_some(bufs, ec);
        if (!ec && dropWritten(bufs, n)) co_return true;
        if (ec && ec != asio::error::would_block) co_return false;
        auto [wec] = co_await s.async_wait(tcp::socket::wait_write, use);
        if (wec) co_return false;
    }
}

bool writeAllBlocking(tcp::socket& s, std::array<asio::const_buffer, 4> bufs) {
    boost::system::error_code ec;
    asio::write(s, bufs, ec);
    return !ec;
}

awaitable<std::size_t> readSome(tcp::socket& s, ReadWait& w, asio::mutable_buffer buf, boost::system::error_code& ec) {
    for (;;) {
        if (w.armed()) {
            ec = co_await w.ready();
            if (w.fired()) w.consume();
            if (ec) co_return 0;
        }
        const std::size_t n = s.read_some(buf, ec);
        if (ec != asio::error::would_block) co_return n;
        w.arm(s);
    }
}

std::size_t readSomeBlocking(tcp::socket& s, asio::mutable_buffer buf, boost::system::error_code& ec) {
    return s.read_some(buf, ec);
}

}  // namespace qel::http
