/*
 * Checks the JSON texts of the LAN settings and of the request that changes them. Settings are
 * decoded over an existing lanConfig, so fields the text does not usably set keep their values,
 * and encoding must survive a round trip. A request is decoded into a new record instead, where an
 * absent switch has to stay distinct from one set to false.
 */
#include <gtest/gtest.h>

#include "launcher/lan/config.h"

namespace {

using qel::lanConfig;

TEST(LanConfig, DecodesLenientlyOverWhatIsThere) {
    struct Case {
        const char* text;
        bool wantEnabled;
        const char* wantToken;
    };
    // Every case starts from {Enabled: false, Token: "old"}.
    const Case cases[] = {
        {R"({"enabled":true,"token":"abc"})", true, "abc"},
        {R"({"Enabled":true})", true, "old"},
        {R"({"ENABLED":true,"TOKEN":"x"})", true, "x"},
        {R"(  {"enabled":true}  trailing junk)", true, "old"},
        {R"({"enabled":true}{"enabled":false})", true, "old"},
        {R"({"enabled":null,"token":null})", false, "old"},
        {R"({"enabled":"yes","token":"t2"})", false, "t2"},      // wrong type: only that field stays
        {R"({"enabled":true,"token":42})", true, "old"},
        {R"({"enabled":true,"token":""})", true, ""},            // the loader replaces an empty token
        {R"({"enabled":true,"enabled":false})", false, "old"},   // document order, last wins
        {R"({"other":1,"enabled":true})", true, "old"},
        {R"({"enabled":true,"token":"abc")", false, "old"},      // unfinished: nothing
        {R"({"enabled":true,,})", false, "old"},                 // syntax error: nothing
        {R"([{"enabled":true}])", false, "old"},
        {"true", false, "old"},
        {"null", false, "old"},
        {"", false, "old"},
        {"\xEF\xBB\xBF{\"enabled\":true}", false, "old"},        // a byte-order mark is not JSON
    };
    for (const auto& c : cases) {
        // A fresh config for each case, since decoding writes into it and would otherwise carry
        // values over to the next.
        lanConfig cfg{false, "old"};
        qel::decodeLanConfig(c.text, cfg);
        EXPECT_EQ(cfg.Enabled, c.wantEnabled) << c.text;
        EXPECT_EQ(cfg.Token, c.wantToken) << c.text;
    }
}

TEST(LanConfig, EncodesCompactlyEnabledFirst) {
    EXPECT_EQ(qel::encodeLanConfig({true, "0123456789abcdef0123456789abcdef"}),
              R"({"enabled":true,"token":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(qel::encodeLanConfig({false, "a<b>&\"c"}), R"({"enabled":false,"token":"a\u003cb\u003e\u0026\"c"})");
    // What is written reads back the same.
    lanConfig back{false, ""};
    // The token holds escaped characters of both kinds plus a backslash, and back starts out with
    // different values, so both fields must really be read.
    qel::decodeLanConfig(qel::encodeLanConfig({true, "a<b>&\"c\\"}), back);
    EXPECT_TRUE(back.Enabled);
    EXPECT_EQ(back.Token, "a<b>&\"c\\");
}

// Enabled is optional so that "no change asked" (nullopt) differs from "switch off" (false).
// Regenerate has no such third state: anything but a JSON true, such as 1 or "true", leaves it
// false.
TEST(LanRequest, DecodesSwitchAndRegenerate) {
    struct Case {
        const char* text;
        std::optional<bool> wantEnabled;
        bool wantRegenerate;
    };
    // As with the settings, only the first value counts, so a regenerate in a second object is
    // ignored, and an unfinished object sets nothing.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"not json", std::nullopt, false},
        {"{}", std::nullopt, false},
        {R"({"enabled":null})", std::nullopt, false},
        {R"({"enabled":false})", false, false},
        {R"({"Enabled":true,"Regenerate":true})", true, true},
        {R"({"regenerate":true})", std::nullopt, true},
        {R"({"regenerate":"true","enabled":true})", true, false},
        {R"({"regenerate":1})", std::nullopt, false},
        {R"({"enabled":true} {"regenerate":true})", true, false},
        {R"({"enabled":true)", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = qel::decodeLanRequest(c.text);
        EXPECT_EQ(r.Enabled, c.wantEnabled) << c.text;
        EXPECT_EQ(r.Regenerate, c.wantRegenerate) << c.text;
    }
}

}  // namespace
