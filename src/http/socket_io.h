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
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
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
#include <boost/version.hpp>

// On Linux, Asio's readiness wait asks epoll to look at the socket again
// (EPOLL_CTL_MOD) every time it starts, two system calls per proxied
// request. A socket a read has just left with nothing to report (no bytes,
// no end: the kernel says so with each read, TCP_INQ) needs no such look:
// whatever comes next raises an edge of its own. There the wait is queued
// on the reactor directly, which reaches into Asio's reactor, so only for
// the Asio this was checked against; any other build keeps Asio's wait.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION == 108100
#define QEL_QUIET_READ_WAIT 1
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace qel::http {

// A pending wait for a socket to become readable (or closed, or reset).
class ReadWait {
public:
    ReadWait() = default;
    ReadWait(const ReadWait&) = delete;
    ReadWait& operator=(const ReadWait&) = delete;
    // A wait still pending outlives its owner: what it would call on
    // firing may point into the owner.
    ~ReadWait() { state_->onFire = nullptr; }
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
                st->waiter.set(std::move(handler));
                st->waiterCancelled = false;
                const std::uint64_t gen = ++st->waiterGen;
                if (slot.is_connected()) {
                    slot.assign([st, ex, gen](boost::asio::cancellation_type) {
                        if (!st->waiter || st->waiterCancelled || st->waiterGen != gen) return;
                        // The wait no longer answers this waiter; it is
                        // completed on the loop, never from inside the
                        // cancelling call.
                        st->waiterCancelled = true;
                        boost::asio::post(ex, [st, gen] {
                            if (!st->waiter || st->waiterGen != gen) return;
                            st->waiterCancelled = false;
                            st->waiter(boost::asio::error::operation_aborted);
                        });
                    });
                }
            },
            token);
    }
    // Reads what is there, and notes whether that left the socket with
    // nothing more to report.
    std::size_t read(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer into,
                     boost::system::error_code& ec);
    // The socket is known to hold nothing now (a look found none, or
    // nothing can have come yet), so arming needs no fresh look.
    void drained(boost::asio::ip::tcp::socket& s);
    // Called on the loop when the wait fires while nobody awaits it.
    void onFire(std::function<void(boost::system::error_code)> f);
    // The fired wait was answered by a read.
    void consume();
    // Reads in a row that found bytes without waiting, so the loop ran
    // nothing else meanwhile. A read after a wait through the reactor
    // starts the count again.
    unsigned readsInARow() const { return state_->readsInARow; }
    void countRead(bool waited) { state_->readsInARow = waited ? 0 : state_->readsInARow + 1; }

private:
    // A suspended asyncReady()'s handler, held in place: on the heap it
    // would cost allocations on every request.
    class Waiter {
    public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter() { reset(); }
        template <typename H>
        void set(H&& h) {
            using T = std::decay_t<H>;
            static_assert(sizeof(T) <= sizeof(storage_) && alignof(T) <= alignof(std::max_align_t),
                          "the handler does not fit the waiter's storage");
            reset();
            ::new (static_cast<void*>(storage_)) T(std::forward<H>(h));
            call_ = [](void* p, boost::system::error_code e) {
                // Moved out first: the call may set the next waiter.
                T taken(std::move(*static_cast<T*>(p)));
                static_cast<T*>(p)->~T();
                std::move(taken)(e);
            };
            destroy_ = [](void* p) { static_cast<T*>(p)->~T(); };
        }
        explicit operator bool() const { return call_ != nullptr; }
        // Empties the waiter and calls the handler it held.
        void operator()(boost::system::error_code e) {
            auto call = call_;
            call_ = nullptr;
            destroy_ = nullptr;
            call(storage_, e);
        }
        void reset() {
            if (!destroy_) return;
            auto destroy = destroy_;
            call_ = nullptr;
            destroy_ = nullptr;
            destroy(storage_);
        }

    private:
        alignas(std::max_align_t) unsigned char storage_[64];
        void (*call_)(void*, boost::system::error_code) = nullptr;
        void (*destroy_)(void*) = nullptr;
    };
    struct State;
#if QEL_QUIET_READ_WAIT
    // The wait as the reactor queues it: one per socket, reused, so arming
    // costs no allocation either.
    struct QuietOp : boost::asio::detail::reactor_op {
        QuietOp();
        std::shared_ptr<State> keep;   // while queued: the reactor holds this op
        static status perform(reactor_op*) { return done; }
        static void complete(void* owner, boost::asio::detail::operation* base,
                             const boost::system::error_code&, std::size_t);
    };
    void armQuiet(boost::asio::ip::tcp::socket& s);
#endif
    static void fire(State& st, boost::system::error_code ec);
    struct State {
        bool armed = false;
        bool drained = false;   // the last read left nothing to report
        bool askedCount = false, count = false;   // reads tell what they left (Linux)
        bool fired = false;
        boost::system::error_code ec;
        Waiter waiter;   // a suspended asyncReady()
        bool waiterCancelled = false;   // it no longer takes the wait's result
        std::uint64_t waiterGen = 0;
        std::function<void(boost::system::error_code)> onFire;
        unsigned readsInARow = 0;
#if QEL_QUIET_READ_WAIT
        QuietOp quiet;
        boost::asio::detail::epoll_reactor* reactor = nullptr;
#endif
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
