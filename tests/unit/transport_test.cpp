// The proxy's budget of backend connections, seen from both ends: clients
// on raw sockets in front, and a raw upstream behind that notes, for every
// connection it accepts, how many of the proxy's earlier ones are still
// open at that moment.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "http/proxy.h"
#include "http_test_util.h"

namespace {

using namespace qel::testing;
using qel::http::ProxyOptions;

class CountingUpstream {
public:
    // Answers each request with its target after pause; "/hang" is never
    // answered, and holds its connection until the proxy closes it.
    explicit CountingUpstream(std::chrono::milliseconds pause) : pause_(pause) {
        fd_ = listenLoopback(128, port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(mu_);
                // A close by the proxy has reached this side by the time
                // its next connect does: on loopback both are immediate.
                std::size_t open = 1;
                for (const int o : open_) {
                    pollfd p{o, POLLRDHUP, 0};
                    if (::poll(&p, 1, 0) == 0) ++open;
                }
                maxOpen_ = std::max(maxOpen_, open);
                ++accepted_;
                open_.push_back(c);
                threads_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~CountingUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t maxOpen() {
        std::lock_guard lock(mu_);
        return maxOpen_;
    }
    std::vector<std::string> arrivals() {
        std::lock_guard lock(mu_);
        return arrivals_;
    }
    std::size_t accepted() {
        std::lock_guard lock(mu_);
        return accepted_;
    }

private:
    void serve(int fd) {
        RawClient peer(RawClient::Adopt{}, fd);
        for (;;) {
            const std::string head = readHead(peer, 3s);
            if (head.empty()) break;
            const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            {
                std::lock_guard lock(mu_);
                arrivals_.push_back(target);
            }
            if (target == "/hang") {
                peer.closedWithin(10s);
                break;
            }
            std::this_thread::sleep_for(pause_);
            if (!peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target))
                break;
        }
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        peer.close();
    }

    std::chrono::milliseconds pause_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> open_;
    std::size_t maxOpen_ = 0;
    std::size_t accepted_ = 0;
    std::vector<std::string> arrivals_;
    std::vector<std::thread> threads_;
};

qel::http::Handler budgeted(const std::string& url, std::size_t cap, std::chrono::milliseconds wait) {
    ProxyOptions o;
    o.upstream = url;
    o.maxConnections = cap;
    o.connectionWait = wait;
    return qel::http::reverseProxy(o);
}

TEST(BackendBudget, ABurstGoesThroughAFewConnectionsAndEveryRequestIsAnswered) {
    // One connection for all (taken in turn by every loop), and a few.
    for (const std::size_t cap : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(cap);
        CountingUpstream up(1ms);
        TestServer front(budgeted(up.url(), cap, 20s));
        constexpr int kClients = 48, kEach = 6;
        std::atomic<int> answered{0};
        std::mutex mu;
        std::vector<std::string> wrong;
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                RawClient cl(front.port);
                for (int j = 0; j < kEach; ++j) {
                    const std::string target = "/c" + std::to_string(i) + "/r" + std::to_string(j);
                    Reply r;
                    if (cl.send(get(target))) r = cl.readReply(false, 20s);
                    if (r.status == 200 && r.body == target) {
                        ++answered;
                        continue;
                    }
                    std::lock_guard lock(mu);
                    wrong.push_back(target + ": " + r.statusLine + " " + r.body);
                }
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(wrong, std::vector<std::string>{});
        EXPECT_EQ(answered, kClients * kEach);
        EXPECT_LE(up.maxOpen(), cap);
    }
}

TEST(BackendBudget, RequestsWaitInOrderOfArrivalWhicheverLoopTheyCameOn) {
    CountingUpstream up(150ms);
    TestServer front(budgeted(up.url(), 1, 10s));
    // Clients are spread over the loops in turn, so these alternate.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawClient>(front.port));
        ASSERT_TRUE(clients.back()->send(get("/" + std::to_string(i))));
        std::this_thread::sleep_for(30ms);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(clients[static_cast<std::size_t>(i)]->readReply().body, "/" + std::to_string(i));
    EXPECT_EQ(up.arrivals(), (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4"}));
    EXPECT_EQ(up.maxOpen(), 1u);
}

TEST(BackendBudget, AWaitThatRunsOutIsAPlainBusyReplyAndTheConnectionGoesOn) {
    CountingUpstream up(0ms);
    TestServer front(budgeted(up.url(), 1, 300ms));
    auto holder = std::make_unique<RawClient>(front.port);
    ASSERT_TRUE(holder->send(get("/hang")));
    std::this_thread::sleep_for(100ms);

    RawClient cl(front.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(cl.send("POST /save HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
    const Reply busy = cl.readReply();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(busy.header("X-Content-Type-Options"), "nosniff");
    ASSERT_FALSE(busy.body.empty());
    EXPECT_EQ(busy.body.back(), '\n');
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);

    // The holder leaves, which gives its connection's place up.
    holder.reset();
    ASSERT_TRUE(cl.send(get("/after")));
    const Reply after = cl.readReply();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "/after");
    EXPECT_EQ(up.arrivals(), (std::vector<std::string>{"/hang", "/after"}));
}

TEST(BackendBudget, AClientThatLeavesWhileWaitingGivesUpItsTurnAtOnce) {
    CountingUpstream up(0ms);
    TestServer front(budgeted(up.url(), 1, 10s));
    auto holder = std::make_unique<RawClient>(front.port);
    ASSERT_TRUE(holder->send(get("/hang")));
    std::this_thread::sleep_for(100ms);
    auto gone = std::make_unique<RawClient>(front.port);
    ASSERT_TRUE(gone->send(get("/gone")));
    std::this_thread::sleep_for(100ms);
    RawClient next(front.port);
    ASSERT_TRUE(next.send(get("/next")));
    std::this_thread::sleep_for(100ms);

    // The first in line leaves; then the place comes free. It goes to the
    // one still waiting, and no connection is opened for the one that left.
    gone.reset();
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    holder.reset();
    const Reply r = next.readReply(false, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/next");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(up.arrivals(), (std::vector<std::string>{"/hang", "/next"}));
    EXPECT_EQ(up.accepted(), 2u);
}

}  // namespace
