#include "http/asio_names.h"
#include "http/loops.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace qel::http {


namespace {

thread_local std::size_t loopIndex = SIZE_MAX;

// Worker threads for offloaded handler work: few, made on first use, and
// never one per request. Work waits in line when all are busy.
constexpr std::size_t kWorkers = 4;

// Two loops, not one per core. What the launcher fronts is one backend
// process, which answers a small part of what one loop can proxy, so more
// loops add no throughput; what they add is sleep. The few connections a
// browser keeps then sit each on a loop of its own, and every request puts
// its thread to sleep and wakes it again, where a loop with several busy
// connections takes their events together. Measured on 15 cores with 16
// and 64 connections: a loop per core spent about twice the CPU per request
// of one or two loops and reached 0.6-0.7 of two loops' throughput, four
// loops sat between. Two rather than one: the second loop carried a third
// more requests than one alone, at about a tenth more CPU per request.
constexpr std::size_t kMaxLoops = 2;

}  // namespace

struct Loops::Impl {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::atomic<std::size_t> turn{0};

    std::mutex workMu;
    std::condition_variable workCv;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idleWorkers = 0;
};

Loops& Loops::get() {
    // Deliberately never destroyed: threads still running during exit must
    // not find their loop gone.
    static Loops* loops = new Loops();
    return *loops;
}

Loops::Loops() : impl_(new Impl) {
    const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxLoops);
    for (std::size_t i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<asio::io_context>(1));
    for (std::size_t i = 0; i < n; ++i) {
        asio::io_context& ioc = *impl_->loops[i];
        std::thread([&ioc, i] {
            loopIndex = i;
            auto guard = asio::make_work_guard(ioc);
            for (;;) {
                // A handler that throws must not end the loop every other
                // connection on it depends on.
                try {
                    ioc.run();
                    return;
                } catch (...) {
                }
            }
        }).detach();
    }
}

std::size_t Loops::size() const { return impl_->loops.size(); }

asio::io_context& Loops::at(std::size_t i) { return *impl_->loops[i]; }

asio::io_context& Loops::next() { return *impl_->loops[nextIndex()]; }

std::size_t Loops::nextIndex() { return impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size(); }

std::size_t Loops::current() const { return loopIndex == SIZE_MAX ? size() : loopIndex; }

void Loops::offload(std::function<void()> work, asio::any_io_executor executor, std::function<void()> done) {
    auto job = [work = std::move(work), executor = std::move(executor), done = std::move(done)]() mutable {
        try {
            work();
        } catch (...) {
        }
        asio::post(executor, std::move(done));
    };
    std::unique_lock lock(impl_->workMu);
    impl_->queue.push_back(std::move(job));
    if (impl_->idleWorkers > 0) {
        impl_->workCv.notify_one();
        return;
    }
    if (impl_->workers >= kWorkers) return;
    ++impl_->workers;
    lock.unlock();
    auto worker = [impl = impl_] {
        std::unique_lock held(impl->workMu);
        for (;;) {
            ++impl->idleWorkers;
            impl->workCv.wait(held, [&] { return !impl->queue.empty(); });
            --impl->idleWorkers;
            auto next = std::move(impl->queue.front());
            impl->queue.pop_front();
            held.unlock();
            next();
            held.lock();
        }
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::system_error&) {
        // Out of threads: the work waits for a worker that exists, or, with
        // none at all, runs here rather than never.
        lock.lock();
        if (--impl_->workers > 0 || impl_->queue.empty()) return;
        auto next = std::move(impl_->queue.front());
        impl_->queue.pop_front();
        lock.unlock();
        next();
    }
}

}  // namespace qel::http
