#include <gtest/gtest.h>

#include "core/json.h"
#include "launcher/reset.h"

namespace {

TEST(Json, FirstValueOnlyAndWhereItEnded) {
    struct Case {
        std::string_view text;
        bool decodes;
        std::size_t end;
    };
    const Case cases[] = {
        {"{\"a\":1}, trailing", true, 7},
        {"  {\"a\":1}{\"b\":2}", true, 9},
        {"123", true, 3},
        {"", false, 0},
        {"{\"a\":", false, 0},
        {"nope", false, 0},
    };
    for (const Case& c : cases) {
        std::size_t end = 0;
        auto v = qel::firstJsonValue(c.text, &end);
        EXPECT_EQ(v.has_value(), c.decodes) << c.text;
        if (v) {
            EXPECT_EQ(end, c.end) << c.text;
        }
    }
}

TEST(Json, StrayBytesInAStringDoNotSpoilTheDocument) {
    auto v = qel::firstJsonValue("{\"key\":\"AB\xff-cd\"}");
    ASSERT_TRUE(v && v->is_object());
    std::string key;
    qel::decodeField(v->as_object(), "KEY", key);
    EXPECT_EQ(key, "AB\xff-cd");
    // The stray byte plays no part in the comparison, like punctuation.
    EXPECT_TRUE(qel::keysMatch(key, "abcd"));
}

TEST(Json, EscapesHtmlSensitiveCharacters) {
    boost::json::object o;
    o["t"] = "<a href='x'>&\xe2\x80\xa8\xe2\x80\xa9";
    EXPECT_EQ(qel::toJson(o), "{\"t\":\"\\u003ca href='x'\\u003e\\u0026\\u2028\\u2029\"}");
}

}  // namespace
