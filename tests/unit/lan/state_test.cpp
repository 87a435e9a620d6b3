#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/lan/state.h"

namespace {

// The gate reads its view on the loops while /__lan publishes new ones on a
// worker: each read is one whole published view, and (under the thread
// sanitizer) the two never race.
TEST(LanGateView, ReadOnLoopsWhileAWorkerPublishes) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto view = qel::gateView();
                // Published as pairs: on with an "a" token, off with a "b" one.
                if (!view->Token.empty() && view->Enabled != (view->Token[0] == 'a')) ++torn;
            }
        });
    for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(qel::lanMu);
        qel::lanCfg.Enabled = i % 2 == 0;
        qel::lanCfg.Token = std::string(i % 2 == 0 ? "a" : "b") + std::to_string(i);
        qel::publishGateView();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    std::lock_guard lock(qel::lanMu);
    qel::lanCfg = {};
    qel::publishGateView();
}

}  // namespace
