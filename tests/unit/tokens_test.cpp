// Random tokens and their constant-time comparison.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "core/messages.h"
#include "core/token.h"
#include "launcher/folders.h"
#include "launcher/log.h"
#include "launcher/message_box.h"
#include "launcher/tokens.h"
#include "sandbox_util.h"

namespace {

using qel::testing::ScopedEnv;
using qel::testing::TempDir;
using qel::testing::readText;
using qel::testing::writeText;

TEST(Token, HexOfTheRandomBytes) {
    // Bytes below 0x10 must keep their leading zero: 0x0A gives "0a", so 16 bytes make 32 digits.
    const unsigned char bytes[16] = {0x00, 0xFF, 0x0A, 0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x7F};
    EXPECT_EQ(qel::hexToken(bytes, 16), "00ff0ab10102030405060708090a0b7f");

    const std::regex shape("[0-9a-f]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string t = qel::newToken();
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        seen.insert(t);
    }
    // A set drops duplicates, so one repeat among the 64 draws would leave it smaller.
    EXPECT_EQ(seen.size(), 64u);

    EXPECT_TRUE(std::regex_match(qel::launchToken(), shape));
    // Equal addresses show that both calls return the same stored string, not two equal copies.
    EXPECT_EQ(&qel::launchToken(), &qel::launchToken());
}

TEST(Token, ConstantTimeEqualsNeedsEveryByte) {
    EXPECT_TRUE(qel::constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(qel::constantTimeEquals("", ""));
    EXPECT_FALSE(qel::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(qel::constantTimeEquals("abc", "abcd"));
    // The explicit length 3 keeps the bytes after the NUL; built from bare literals, both strings
    // would be "a" and compare equal.
    EXPECT_FALSE(qel::constantTimeEquals(std::string("a\0c", 3), std::string("a\0d", 3)));
}

}  // namespace
