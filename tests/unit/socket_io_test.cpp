// The wait for readability that carries a kept-alive connection from one
// request to the next. It is armed after a read found the socket empty and
// must see every byte that comes afterwards, whenever it comes: before the
// arming, after it, or while the loop ran in between.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "http/socket_io.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qel::http::ReadWait;

struct Pair {
    asio::io_context ioc{1};
    // Without work outstanding, poll() would return before asking epoll.
    asio::executor_work_guard<asio::io_context::executor_type> busy{ioc.get_executor()};
    tcp::socket ours{ioc};
    tcp::socket peer{ioc};   // used blocking, from the test

    Pair() {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
        ours.non_blocking(true);
    }
    void send(const std::string& s) { asio::write(peer, asio::buffer(s)); }
    // Arms w the way the server does while nothing has come.
    void armOnEmpty(ReadWait& w) {
        char buf[16];
        boost::system::error_code ec;
        w.read(ours, asio::buffer(buf), ec);
        w.arm(ours);
    }
    // Runs the loop until the wait fires or the time is up.
    bool firesWithin(ReadWait& w, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!w.fired() && std::chrono::steady_clock::now() < until) {
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(10));
        }
        return w.fired();
    }
};

TEST(ReadWait, SeesBytesWhateverMomentTheyComeAfterTheSocketWasFoundEmpty) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> beforeArm, afterArm;
    };
    const auto none = [](Pair&) {};
    const auto bytes = [](Pair& p) { p.send("next request"); };
    const Case cases[] = {
        {"after arming", none, bytes},
        {"between the read and the arming", bytes, none},
        // The loop sees the socket readable while nothing waits on it; the
        // wait armed afterwards must not take that news as already had.
        {"while the loop ran before the arming", [](Pair& p) { p.send("x"); p.ioc.poll(); }, none},
        {"as a close after arming", none, [](Pair& p) { p.peer.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ReadWait w;
        for (int round = 0; round < 3; ++round) {   // and again on the same socket
            char buf[64];
            boost::system::error_code ec;
            w.read(p.ours, asio::buffer(buf), ec);
            ASSERT_EQ(ec, asio::error::would_block);
            c.beforeArm(p);
            w.arm(p.ours);
            c.afterArm(p);
            ASSERT_TRUE(p.firesWithin(w, std::chrono::seconds(5))) << "round " << round;
            EXPECT_FALSE(w.error());
            w.consume();
            // Take what came, so the next round starts from an empty socket.
            do w.read(p.ours, asio::buffer(buf), ec);
            while (!ec);
            if (ec == asio::error::eof) break;
        }
    }
}

TEST(ReadWait, SeesAnEndThatCameWithTheLastBytes) {
    // A client that sends its request and closes its side at once: the read
    // takes the bytes, the end shows only at the next read, and the loop
    // has heard of both already.
    Pair p;
    ReadWait w;
    p.send("GET / HTTP/1.1\r\n\r\n");
    p.peer.shutdown(tcp::socket::shutdown_send);
    p.ioc.poll();
    char buf[256];
    boost::system::error_code ec;
    EXPECT_GT(w.read(p.ours, asio::buffer(buf), ec), 0u);
    ASSERT_FALSE(ec);
    w.arm(p.ours);
    ASSERT_TRUE(p.firesWithin(w, std::chrono::seconds(5)));
    w.consume();
    w.read(p.ours, asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(ReadWait, StaysQuietWhileNothingComesAndAnswersItsSocketsClose) {
    Pair p;
    ReadWait w;
    p.armOnEmpty(w);
    EXPECT_FALSE(p.firesWithin(w, std::chrono::milliseconds(100)));
    // A close on our side ends the wait with operation_aborted.
    p.ours.close();
    ASSERT_TRUE(p.firesWithin(w, std::chrono::seconds(5)));
    EXPECT_EQ(w.error(), asio::error::operation_aborted);
}

TEST(ReadWait, AWaitOutlivingItsOwnerIsHarmless) {
    Pair p;
    {
        ReadWait w;
        p.armOnEmpty(w);
    }
    p.send("late");
    p.ioc.run_for(std::chrono::milliseconds(50));
    p.ours.close();
    p.ioc.run_for(std::chrono::milliseconds(50));
}

// After reads in a row that found bytes, the next read waits its turn: it
// arms the wait itself, at the start of a later call, after its caller may
// have waited elsewhere while the loop ran. Bytes that came meanwhile, or
// later, are still seen.
TEST(ReadWait, AReadThatWaitsItsTurnSeesBytesThatCameWhileItsCallerWaited) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> between;
        bool sendAfter;
    };
    const Case cases[] = {
        {"bytes while the loop ran between", [](Pair& p) { p.send("c"); p.ioc.poll(); }, false},
        {"bytes before the loop ran", [](Pair& p) { p.send("c"); }, false},
        {"bytes only after the read began", [](Pair& p) { p.ioc.poll(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ReadWait w;
        boost::beast::flat_buffer buf;
        bool done = false;
        auto startRead = [&] {
            done = false;
            asio::co_spawn(p.ioc, [&]() -> asio::awaitable<void> {
                boost::system::error_code ec;
                co_await qel::http::readSome(p.ours, w, buf, ec);
                done = true;
            }, asio::detached);
        };
        for (const char* part : {"a", "b"}) {
            p.send(part);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            startRead();
            for (int i = 0; i < 100 && !done; ++i) p.ioc.run_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(done);
        }
        ASSERT_EQ(buf.size(), 2u);
        ASSERT_GE(w.readsInARow(), 2u);
        c.between(p);
        startRead();
        p.ioc.poll();
        if (c.sendAfter) p.send("c");
        for (int i = 0; i < 200 && !done; ++i) p.ioc.run_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(done);
        EXPECT_EQ(buf.size(), 3u);
        EXPECT_EQ(w.readsInARow(), 0u);
    }
}

}  // namespace
