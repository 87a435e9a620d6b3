// The event loops every server, connection and upstream connection runs
// on: two io_contexts (one on a single-core machine), each run by exactly
// one thread, so whatever belongs to one connection (its socket, its
// upstream connection, the pool it takes that from) is only ever touched by
// one thread and needs no lock.
// Beside them, a small pool of worker threads for handler work that blocks.
#pragma once

#include <cstddef>
#include <functional>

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
    // The next loop for a new connection, round robin.
    boost::asio::io_context& next();
    std::size_t nextIndex();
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
