/*
 * Checks the lenient JSON decoder and the JSON writer. Most tests pass a text to decodeRecord,
 * which binds three member names to a Record, and then compare the returned end offset or the
 * fields. Together they pin down that only the first value in a text is read, that a broken
 * document writes nothing, and that names match under case folding. The last two tests cover a
 * byte that is not UTF-8 and the escaping of output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "launcher/reset.h"

namespace {

// The starting values reveal which fields a decode left alone: "seed" differs from a decoded empty
// string, and an unset maybe differs from a decoded false.
struct Record {
    bool on = false;
    std::optional<bool> maybe;
    std::string text = "seed";
};

// Binds each name to a field by pointer, so r is written in place. The result is the offset just
// past the first value, or nullopt when that value is broken.
std::optional<std::size_t> decodeRecord(std::string_view json, Record& r) {
    return qel::decodeJson(json, {{"on", &r.on}, {"maybe", &r.maybe}, {"text", &r.text}});
}

TEST(Json, FirstValueOnlyAndWhereItEnded) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> end;
    };
    // An offset counts leading whitespace but nothing after the value: two spaces plus the seven
    // bytes of {"a":1} give 9. "01" ends at 1 because a leading zero is a complete number, while
    // "1." and "1e" fail for want of digits.
    const Case cases[] = {
        {"{\"a\":1}, trailing", 7},
        {"  {\"a\":1}{\"b\":2}", 9},
        {"\r\n\t {} ", 6},
        {"123", 3},
        {"-0.5e+7]", 7},
        {"\"x\" y", 3},
        {"[1,{\"a\":[true,false,null]},\"s\"]", 31},
        {"", std::nullopt},
        {"{\"a\":", std::nullopt},
        {"nope", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"[1,]", std::nullopt},
        {"{\"a\" 1}", std::nullopt},
        {"{a:1}", std::nullopt},
        {"01", 1},
        {"-", std::nullopt},
        {"1.", std::nullopt},
        {"1e", std::nullopt},
        {"\"tab\there\"", std::nullopt},
        {"\"\\x\"", std::nullopt},
        {"\"\\u12G4\"", std::nullopt},
        {"\"\\ud800\\u12G4\"", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"tru", std::nullopt},
        {"[nul]", std::nullopt},
    };
    for (const Case& c : cases) {
        Record r;
        EXPECT_EQ(decodeRecord(c.text, r), c.end) << c.text;
    }
}

TEST(Json, MembersApplyInDocumentOrderAndWholeDocumentsOnly) {
    struct Case {
        std::string_view text;
        bool on;
        std::optional<bool> maybe;
        std::string_view text_;
    };
    // A null or a value of the wrong type leaves the field as earlier members set it, so true
    // followed by null stays true. Among usable values the last one wins.
    const Case cases[] = {
        {"{\"on\":true,\"on\":null}", true, std::nullopt, "seed"},
        {"{\"on\":true,\"ON\":\"no\",\"On\":1,\"oN\":{},\"on\":[false]}", true, std::nullopt, "seed"},
        {"{\"on\":true,\"on\":false}", false, std::nullopt, "seed"},
        {"{\"maybe\":false,\"maybe\":null}", false, false, "seed"},
        {"{\"MAYBE\":true}", false, true, "seed"},
        {"{\"text\":\"a\",\"Text\":null,\"TEXT\":5,\"tExt\":true}", false, std::nullopt, "a"},
        {"{\"text\":\"a\",\"text\":\"\"}", false, std::nullopt, ""},
        {"{\"t\\u0065xt\":\"escaped name\"}", false, std::nullopt, "escaped name"},
        {"{\"text\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\"}", false, std::nullopt, "a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC"},
        // Only the top-level object's own members count.
        {"{\"inner\":{\"on\":true,\"text\":\"no\"},\"list\":[{\"on\":true}]}", false, std::nullopt, "seed"},
        {"[{\"on\":true}]", false, std::nullopt, "seed"},
        // A document that turns out broken changes nothing, not even the
        // members before the fault.
        {"{\"on\":true,\"text\":\"x\",", false, std::nullopt, "seed"},
        {"{\"on\":true,\"text\":\"x\"]", false, std::nullopt, "seed"},
        {"{\"on\":true} {\"on\":false}", true, std::nullopt, "seed"},
        // Unicode folding: the Kelvin sign is a k, the long s an s; other
        // look-alikes are other letters.
        {"{\"te\xE2\x84\xAAt\":\"no\"}", false, std::nullopt, "seed"},
        {"{\"TE\\u0078T\":\"x\"}", false, std::nullopt, "x"},
        {"{\"\xC5\xBFtext\":\"no\"}", false, std::nullopt, "seed"},
        {"{\"on\\u0000\":true,\"o\":true,\"onn\":true}", false, std::nullopt, "seed"},
    };
    for (const Case& c : cases) {
        Record r;
        // The returned offset is ignored because some of these texts are broken on purpose; the
        // fields alone show what was applied.
        decodeRecord(c.text, r);
        EXPECT_EQ(r.on, c.on) << c.text;
        EXPECT_EQ(r.maybe, c.maybe) << c.text;
        EXPECT_EQ(r.text, c.text_) << c.text;
    }
    bool key = false;
    std::string mask;
    // The literal is split after \xAA because a hex escape swallows every hex digit that follows,
    // and the e of "ey" is one.
    qel::decodeJson("{\"\xE2\x84\xAA" "ey\":true,\"ma\xC5\xBFk\":\"folded\"}", {{"key", &key}, {"mask", &mask}});
    EXPECT_TRUE(key);
    EXPECT_EQ(mask, "folded");
}

TEST(Json, SurrogateEscapesThatPairNothingReadAsReplacementCharacters) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"{\"text\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},
        {"{\"text\":\"a\\ud800b\"}", "a\xEF\xBF\xBD" "b"},
        {"{\"text\":\"\\udc00\\ud800\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"{\"text\":\"\\ud800\\ud800\\udc00\"}", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"{\"text\":\"\\ud800\\n\"}", "\xEF\xBF\xBD\n"},
        {"{\"text\":\"\\uDBFF\\uDFFF\"}", "\xF4\x8F\xBF\xBF"},
        {"{\"text\":\"\\ud800\"}", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Record r;
        ASSERT_TRUE(decodeRecord(c.text, r)) << c.text;
        EXPECT_EQ(r.text, c.want) << c.text;
    }
}

TEST(Json, NestingIsLimitedOnlyByTheText) {
    // Far deeper than any call stack would take.
    const std::size_t depth = 1000000;
    // The "on" member comes after the deep value, so it is set only if the decoder finds its way
    // back to the top level.
    std::string doc = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"on\":true}";
    Record r;
    EXPECT_EQ(decodeRecord(doc, r), doc.size());
    EXPECT_TRUE(r.on);
    std::string objects = "{\"on\":true,\"x\":";
    // Each inner object carries "on":false, which must not reach the bound field however deep it
    // sits.
    for (int i = 0; i < 100000; ++i) objects += "{\"on\":false,\"x\":";
    // One brace closes the outer object and 100000 close the inner ones.
    objects += "0" + std::string(100001, '}');
    Record o;
    EXPECT_TRUE(decodeRecord(objects, o));
    EXPECT_TRUE(o.on);
    // One bracket short is no document at all.
    doc.erase(doc.find(']'), 1);
    Record broken;
    // With one array still open, the text ,"on" becomes an array element and the colon after it is
    // a syntax error.
    EXPECT_FALSE(decodeRecord(doc, broken));
    EXPECT_FALSE(broken.on);
}

TEST(Json, StrayBytesInAStringDoNotSpoilTheDocument) {
    std::string key;
    qel::decodeJson("{\"key\":\"AB\xff-cd\"}", {{"key", &key}});
    EXPECT_EQ(key, "AB\xff-cd");
    // The stray byte plays no part in the comparison, like punctuation.
    EXPECT_TRUE(qel::keysMatch(key, "abcd"));
}

// The two byte sequences are U+2028 and U+2029. Single quotes stay as they are.
TEST(Json, EscapesHtmlSensitiveCharacters) {
    boost::json::object o;
    o["t"] = "<a href='x'>&\xe2\x80\xa8\xe2\x80\xa9";
    EXPECT_EQ(qel::toJson(o), "{\"t\":\"\\u003ca href='x'\\u003e\\u0026\\u2028\\u2029\"}");
}

}  // namespace
