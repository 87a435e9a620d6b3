// The framing check the server runs on what a chunked body's parser keeps
// buffered, fed as a client's reads would feed it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/request_checks.h"

namespace {

using qel::http::ChunkFramingCheck;
using qel::http::kChunkLineLimit;
using qel::http::kTrailerLineLimit;

// The verdict on pending grown one byte at a time, as the server asks it
// after each read: false as soon as any prefix does not fit.
bool fitsByteByByte(const std::string& pending, std::size_t budget) {
    ChunkFramingCheck check;
    for (std::size_t n = 1; n <= pending.size(); ++n)
        if (!check.fits(std::string_view(pending).substr(0, n), budget)) return false;
    return true;
}

TEST(ChunkFramingCheck, GivesOneVerdictHoweverThePendingBytesArrive) {
    const std::string longExt(kChunkLineLimit, 'e');
    const std::string longTrailer(kTrailerLineLimit, 't');
    struct Case {
        const char* name;
        std::string pending;
        std::size_t budget;
        bool fits;
    };
    const Case cases[] = {
        {"chunk line within its cap", "\r\n5;" + std::string(kChunkLineLimit - 3, 'e'), 1024, true},
        {"chunk line past its cap", "5;" + longExt, 1024, false},
        {"endless zeros", std::string(kChunkLineLimit + 1, '0'), 1024, false},
        {"trailer lines within caps", "0\r\nA: 1\r\nB: " + std::string(kTrailerLineLimit - 3, 'b'), 1 << 20, true},
        {"trailer line past its cap", "0\r\nA: " + longTrailer, 1 << 20, false},
        {"a trailer section past the budget", "0\r\n" + std::string(1001, 'x'), 1000, false},
        {"trailer section within the budget", "0\r\nA: 1\r\nB: 2\r\n", 16, true},
        {"a line break split across reads", "\r\n0\r\nA: 1\r\n", 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkFramingCheck whole;
        EXPECT_EQ(whole.fits(c.pending, c.budget), c.fits);
        EXPECT_EQ(fitsByteByByte(c.pending, c.budget), c.fits);
    }
}

// A client that sends a trailer section a byte at a time makes one check
// per byte; each must cost what the new byte costs, not what came before,
// or a single client keeps its loop busy. A mebibyte so fed takes well
// under a second when each byte is looked at once, and minutes when every
// check rescans the section.
TEST(ChunkFramingCheck, LooksAtEachByteOnce) {
    std::string pending = "0\r\n";
    while (pending.size() < (1u << 20)) pending += "X-Trailer: " + std::string(60, 'v') + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fitsByteByByte(pending, 2u << 20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
