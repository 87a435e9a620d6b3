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
        // White space is Unicode's, UTF-8 encoded: no-break space, em space,
        // next line, ideographic space, line separator, vertical tab.
        {"\xC2\xA0" "8080", 8080},
        {"\xE2\x80\x83" "8080", 8080},
        {"\xC2\x85\xE3\x80\x80 \xE2\x80\xA8\x0B" "8080", 8080},
        {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F-8080", -8080},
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
        // Look-alikes that are not white space, and broken encodings of it.
        {"\xE2\x80\x8B" "8080", def},    // zero-width space
        {"\xEF\xBB\xBF" "8080", def},    // byte order mark
        {"\x1C" "8080", def},
        {"\xC2" "8080", def},
        {"\xA0" "8080", def},
        {"\xE2\x80" "8080", def},
        {"\xC0\xA0" "8080", def},         // overlong
        {"8\xC2\xA0" "080", 8},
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
