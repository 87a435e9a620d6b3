#include <gtest/gtest.h>

#include "core/env_int.h"

namespace {

struct Case {
    const char* text;
    std::int64_t want;
};

TEST(EnvInt, ReadsOneIntegerTokenOrKeepsTheDefault) {
    constexpr std::int64_t def = 47900;
    const Case cases[] = {
        {"8080", 8080},
        {"   8080", 8080},
        {"\n\t 8080", 8080},
        {"8080abc", 8080},
        {"  8080 trailing", 8080},
        {"+8080", 8080},
        {"-1", -1},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"0o17620", 8080},
        {"0b1111110010000", 8080},
        {"1_000", 1000},
        {"0x_1F90", 8080},
        {"010", 8},
        {"08080", 0},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        // No readable integer: the default stays.
        {"abc", def},
        {"-", def},
        {"+", def},
        {"0x", def},
        {"0b", def},
        {"4__7", def},
        {"_47", def},
        {"47_", def},
        {"9223372036854775808", def},
        {"99999999999999999999", def},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::parseEnvInt(c.text, def), c.want) << "input: \"" << c.text << '"';
}

}  // namespace
