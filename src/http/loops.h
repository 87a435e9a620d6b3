// The event loops every server, connection and upstream connection runs
// on: one io_context per core, each run by exactly one thread, so whatever
// belongs to one connection (its socket, its upstream connection, the pool
// it takes that from) is only ever touched by one thread and needs no lock.
// Beside them, a small pool of worker threads for handler work that blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::http {

class Loops {
public:
    // Started at first use and never stopped: connections may outlive every
    // listener, and the process ends with them.
    static Loops& get();

    std::size_t size() const;
    boost::asio::io_context& at(std::size_t i);

    // A connection's place on its loop, given back when it ends.
    class Seat {
    public:
        Seat(Seat&& o) noexcept : count_(std::exchange(o.count_, nullptr)), loop_(o.loop_) {}
        Seat& operator=(Seat&&) = delete;
        ~Seat() {
            if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        }
        std::size_t loop() const { return loop_; }

    private:
        friend class Loops;
        Seat(std::atomic<std::size_t>* count, std::size_t loop) : count_(count), loop_(loop) {}
        std::atomic<std::size_t>* count_;
        std::size_t loop_;
    };
    // The loop for a connection arriving now. Loops fill in order: one takes
    // new connections until it holds `fill`, only then the next; when all
    // hold that many, the one holding fewest. Spread evenly, a light load
    // leaves every loop idle between requests, and each request pays for
    // waking a sleeping thread; kept on one loop, the same requests find it
    // awake. One loop serves tens of thousands of requests a second, more
    // than a user's browser and phones ask for, and the other cores stay
    // free for the backend and the browser until connections are many.
    Seat seat(std::size_t fill);
    // Connections the loop holds now.
    std::size_t seated(std::size_t loop) const;
    // Index of the loop the calling thread runs, or size() on any other thread.
    std::size_t current() const;
    bool onLoopThread() const { return current() < size(); }

    // Runs work on a worker thread; then done is posted to executor.
    void offload(std::function<void()> work, boost::asio::any_io_executor executor, std::function<void()> done);

private:
    Loops();
    struct Impl;
    Impl* impl_;
};

}  // namespace qel::http
