// The coroutine rule of src/http/asio_names.h: the forms it forbids still
// go wrong under GCC, and the form it prescribes does not. When a GCC
// release gets the forbidden forms right, the first test fails to say the
// rule can be dropped.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Counts its copies made and destroyed; holds nothing a double destruction
// could corrupt, so the fault shows as a count and never as a crash.
struct Counts {
    int made = 0;
    int destroyed = 0;
};
struct Tracked {
    Counts* counts;
    int value;
    Tracked(Counts& c, int v) : counts(&c), value(v) { ++c.made; }
    Tracked(const Tracked& o) : counts(o.counts), value(o.value) { ++counts->made; }
    ~Tracked() { ++counts->destroyed; }
};
struct Pair {
    Tracked a;
    Tracked b;
};

awaitable<int> valueOf(Tracked t) { co_return t.value; }
awaitable<int> sumOf(Pair p) { co_return p.a.value + p.b.value; }

// The forbidden forms and the prescribed one, each awaited once.
awaitable<void> conditionalOperand(Counts& c, bool pick, int& out) {
    out = co_await valueOf(pick ? Tracked(c, 40) : Tracked(c, 2));
}
awaitable<void> bracedOperand(Counts& c, int& out) { out = co_await sumOf({Tracked(c, 1), Tracked(c, 2)}); }
awaitable<void> namedFirst(Counts& c, bool pick, int& out) {
    Tracked chosen = pick ? Tracked(c, 40) : Tracked(c, 2);
    Pair both{Tracked(c, 1), Tracked(c, 2)};
    const int one = co_await valueOf(chosen);
    const int two = co_await sumOf(both);
    out = one + two;
}

void run(awaitable<void> a) {
    asio::io_context ioc;
    asio::co_spawn(ioc, std::move(a), asio::detached);
    ioc.run();
}

struct Outcome {
    int value = 0;
    Counts counts;
    bool balanced() const { return counts.made == counts.destroyed; }
};

TEST(CoroutineRule, ForbiddenFormsStillDestroyTemporariesTwice) {
    Outcome conditional;
    run(conditionalOperand(conditional.counts, true, conditional.value));
    Outcome braced;
    run(bracedOperand(braced.counts, braced.value));
    EXPECT_EQ(conditional.value, 40);
    EXPECT_EQ(braced.value, 3);
#if defined(__GNUC__) && !defined(__clang__)
    EXPECT_FALSE(conditional.balanced() && braced.balanced())
        << "GCC " << __GNUC__ << "." << __GNUC_MINOR__
        << " awaits these forms correctly: the coroutine rule in src/http/asio_names.h can be dropped";
    std::printf("GCC %d.%d: ?: operand made %d, destroyed %d; braced operand made %d, destroyed %d\n", __GNUC__,
                __GNUC_MINOR__, conditional.counts.made, conditional.counts.destroyed, braced.counts.made,
                braced.counts.destroyed);
#else
    EXPECT_TRUE(conditional.balanced()) << conditional.counts.made << " made, " << conditional.counts.destroyed;
    EXPECT_TRUE(braced.balanced()) << braced.counts.made << " made, " << braced.counts.destroyed;
#endif
}

TEST(CoroutineRule, NamedValuesFirstAreSafe) {
    for (bool pick : {true, false}) {
        Outcome o;
        run(namedFirst(o.counts, pick, o.value));
        EXPECT_EQ(o.value, (pick ? 40 : 2) + 3);
        EXPECT_TRUE(o.balanced()) << o.counts.made << " made, " << o.counts.destroyed << " destroyed";
    }
}

}  // namespace
