#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launcher/reset.h"

namespace {

TEST(ResetKey, NormalisesToUpperCaseLettersAndDigits) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"abcd-1234 efgh", "ABCD1234EFGH"},
        {"  A.b,C;d!?_/\\", "ABCD"},
        {"\xC4\xB1\xC5\xBF", "IS"},                 // dotless i, long s
        {"\xC3\xA9t\xC3\xA9", "T"},                 // é drops
        {"\xC3\x9F", ""},                           // sharp s has no simple upper case
        {"\xEF\xAC\x80", ""},                       // the ff ligature neither
        {"\xC5\x89", ""},                           // nor n preceded by apostrophe
        {"\xE2\x84\xAA", ""},                       // Kelvin sign is not K
        {"\xEF\xBC\xA1", ""},                       // fullwidth A
        {"\xD9\xA1", ""},                           // Arabic-Indic digit one
        {"a\xFF" "b\xC4" "c\xB1" "d", "ABCD"},      // invalid bytes drop one by one
        {"\xE0\xC4\xB1", "I"},                      // a broken lead before a real one
        {"\xC4", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::normaliseKey(c.in), c.want) << c.in;
}

TEST(ResetKey, MatchesIgnoringCaseAndPunctuationOnly) {
    struct Case {
        const char* posted;
        const char* owner;
        bool want;
    };
    const Case cases[] = {
        {"ABCD-EFGH-1234", "ABCD-EFGH-1234", true},
        {"abcd efgh 1234", "ABCD-EFGH-1234", true},
        {"a.b.c.d/e_f_g_h:1-2-3-4", "ABCD-EFGH-1234", true},
        {"\xC4\xB1\xC5\xBF" "1", "is1", true},
        {"ABCD-EFGH-123", "ABCD-EFGH-1234", false},    // one digit short
        {"ABCD-EFGH-12345", "ABCD-EFGH-1234", false},  // one digit more
        {"ABCD-EFGH-1235", "ABCD-EFGH-1234", false},
        {"BBCD-EFGH-1234", "ABCD-EFGH-1234", false},
        {"", "ABCD", false},
        {"ABCD", "", false},
        {"---", "ABCD", false},
        {"...", "---", false},       // a key of punctuation alone is no key
        {"\xC3\xA9", "\xC3\xA8", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::keysMatch(c.posted, c.owner), c.want) << c.posted << " vs " << c.owner;
}

class OwnerKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qel-ownerkey-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        ::setenv("QEL_USERDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QEL_USERDIR");
        std::filesystem::remove_all(dir_);
    }
    void writeKeyFile(const std::string& text) { std::ofstream(dir_ / "cheie.txt", std::ios::binary) << text; }

    std::filesystem::path dir_;
};

TEST_F(OwnerKeyFile, FirstLineTrimmedReadAtEachAttempt) {
    EXPECT_EQ(qel::ownerKey(), "");
    EXPECT_FALSE(qel::keyMatches("anything"));

    writeKeyFile("\xEF\xBB\xBF  K3Y-ONE \r\nsecond line\n");
    EXPECT_EQ(qel::ownerKey(), "K3Y-ONE");
    EXPECT_TRUE(qel::keyMatches("k3y one"));

    writeKeyFile("NEW-KEY");   // changed while running: takes effect at once
    EXPECT_FALSE(qel::keyMatches("k3y one"));
    EXPECT_TRUE(qel::keyMatches("new key"));

    writeKeyFile("\n\nLATER");
    EXPECT_EQ(qel::ownerKey(), "");
    EXPECT_FALSE(qel::keyMatches("LATER"));
}

}  // namespace
