// Socket I/O as the server and the proxy do it: writes are tried at once
// and only wait when the socket is full, and each socket keeps at most one
// pending wait for readability that carries over from one request to the
// next. A kept-alive connection thus costs no system call while idle, and a
// request costs one read where a read always tried first would cost two
// (the data, then "nothing more" before waiting).
//
// Sockets here are in non-blocking mode throughout.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace qel::http {

// A pending wait for a socket to become readable (or closed, or reset).
class ReadWait {
public:
    // Starts the wait, unless one is pending already or has fired unseen.
    // Only right after a read of the socket, with no suspension since: a
    // readiness reported in between would otherwise never be seen again.
    void arm(boost::asio::ip::tcp::socket& s);
    // Pending or fired, and not yet consumed by a read.
    bool armed() const { return state_->armed; }
    bool fired() const { return state_->fired; }
    boost::system::error_code error() const { return state_->ec; }
    // Completes when the pending wait fires, with its error
    // (operation_aborted when the socket was closed or cancelled). Only
    // while armed() and not fired(). Cancelling it (through the handler's
    // cancellation slot) completes it with operation_aborted but leaves the
    // wait itself armed: it keeps watching the socket for whoever reads next.
    template <typename Token>
    auto asyncReady(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [st = state_](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto ex = boost::asio::get_associated_executor(handler);
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                st->waiter = [h](boost::system::error_code e) { std::move(*h)(e); };
                if (slot.is_connected()) {
                    slot.assign([st, ex](boost::asio::cancellation_type) {
                        if (!st->waiter) return;
                        auto w = std::move(st->waiter);
                        st->waiter = nullptr;
                        // Never completed from inside the cancelling call.
                        boost::asio::post(ex, [w = std::move(w)] { w(boost::asio::error::operation_aborted); });
                    });
                }
            },
            token);
    }
    // Called on the loop when the wait fires while nobody awaits it.
    void onFire(std::function<void(boost::system::error_code)> f);
    // The fired wait was answered by a read.
    void consume();

private:
    struct State {
        bool armed = false;
        bool fired = false;
        boost::system::error_code ec;
        std::function<void(boost::system::error_code)> waiter;   // a suspended asyncReady()
        std::function<void(boost::system::error_code)> onFire;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Drops n written bytes from the front of bufs; true when none are left.
bool dropWritten(std::array<boost::asio::const_buffer, 4>& bufs, std::size_t n);

// A write tried at once: most often the socket takes it all and no
// coroutine is needed; finishWrite() sends the rest once there is room.
struct PendingWrite {
    std::array<boost::asio::const_buffer, 4> rest;
    bool failed = false;
    bool done() const {
        return failed || rest[0].size() + rest[1].size() + rest[2].size() + rest[3].size() == 0;
    }
};
PendingWrite writeNow(boost::asio::ip::tcp::socket& s, std::array<boost::asio::const_buffer, 4> bufs);
boost::asio::awaitable<bool> finishWrite(boost::asio::ip::tcp::socket& s, PendingWrite& w);
// Both: every byte, or false.
boost::asio::awaitable<bool> writeAll(boost::asio::ip::tcp::socket& s, std::array<boost::asio::const_buffer, 4> bufs);

// Reads what is there into buf, waiting through w when nothing is: after a
// read that found nothing the wait is armed, so the next call parks on it.
// Bytes arrive committed to buf; eof arrives as an error.
// want: how many bytes are known to be coming, so the buffer may grow.
boost::asio::awaitable<std::size_t> readSome(boost::asio::ip::tcp::socket& s, ReadWait& w,
                                             boost::beast::flat_buffer& buf, boost::system::error_code& ec,
                                             std::size_t want = 0);

}  // namespace qel::http
