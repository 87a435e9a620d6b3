/*
 * Checks the texts behind LAN access: the stored settings, the change request, the list of private
 * addresses, the status JSON, the pairing cookie and the web app manifest. Nearly all tests
 * compare complete results, so member order, spacing and escaping are part of what is fixed. The
 * cookie tests depend on the local time zone and therefore run inside inZone, which changes TZ for
 * the whole process and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "launcher/lan_texts.h"

namespace {

using qel::lanConfig;

// Decoding changes only the fields that the text sets with a value of the right type. A syntax
// error inside the first value discards all of it, whereas junk after that value does no harm.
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
        lanConfig cfg{false, "old"};
        // Writes into cfg in place, so what the text leaves out shows up as the starting false and
        // "old".
        qel::decodeLanConfig(c.text, cfg);
        EXPECT_EQ(cfg.Enabled, c.wantEnabled) << c.text;
        EXPECT_EQ(cfg.Token, c.wantToken) << c.text;
    }
}

// The expected texts hold no whitespace and put enabled before token, so a change in layout fails
// here even if the JSON means the same.
TEST(LanConfig, EncodesCompactlyEnabledFirst) {
    EXPECT_EQ(qel::encodeLanConfig({true, "0123456789abcdef0123456789abcdef"}),
              R"({"enabled":true,"token":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(qel::encodeLanConfig({false, "a<b>&\"c"}), R"({"enabled":false,"token":"a\u003cb\u003e\u0026\"c"})");
    // What is written reads back the same.
    lanConfig back{false, ""};
    // Encodes and decodes in one go; a token with <, &, a quote and a backslash must come back
    // unchanged.
    qel::decodeLanConfig(qel::encodeLanConfig({true, "a<b>&\"c\\"}), back);
    EXPECT_TRUE(back.Enabled);
    EXPECT_EQ(back.Token, "a<b>&\"c\\");
}

// An absent, null or unreadable enabled gives nullopt, which a caller can tell from an explicit
// false. Names match regardless of case here too.
TEST(LanRequest, DecodesSwitchAndRegenerate) {
    struct Case {
        const char* text;
        std::optional<bool> wantEnabled;
        bool wantRegenerate;
    };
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

// Defaults describe an interface that is up and not loopback, so a case spells out the flags only
// when they are what it tests.
qel::platform::InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool up = true,
                                   bool loopback = false) {
    return {up, loopback, {a, b, c, d}};
}

// The 0xFF, 0xFF pair before the last four bytes is what marks the address as IPv4-mapped; the
// list below also has near misses with 0, 0 and 0xFF, 0xFE there.
qel::platform::InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

TEST(LanAddresses, KeepsPrivateIPv4OfUpInterfacesWithHomeNetworksFirst) {
    const std::vector<qel::platform::InterfaceAddress> addrs = {
        v4(10, 0, 0, 5),
        v4(172, 20, 1, 1),
        v4(192, 168, 1, 20),
        v4(172, 16, 0, 1),
        v4(172, 31, 255, 255),
        v4(172, 32, 1, 1),       // just above 172.16.0.0/12
        v4(172, 15, 1, 1),       // just below it
        v4(169, 254, 3, 4),      // link-local
        v4(100, 64, 0, 1),       // shared address space
        v4(8, 8, 8, 8),          // public
        v4(192, 169, 1, 1),
        v4(11, 0, 0, 1),
        v4(127, 0, 0, 1, true, true),
        v4(10, 9, 9, 9, true, true),     // a private address on a loopback interface
        v4(192, 168, 5, 5, false),       // interface down
        mapped(192, 168, 9, 9),
        mapped(8, 8, 4, 4),
        {true, false, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}},         // IPv4-compatible, not mapped
        {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 10, 0, 0, 1}},
        {true, false, {10, 0, 0}},                                               // malformed
        {true, false, {}},
    };
    const std::vector<std::string> want = {"192.168.1.20", "192.168.9.9", "10.0.0.5", "172.20.1.1", "172.16.0.1",
                                           "172.31.255.255"};
    EXPECT_EQ(qel::privateIPv4s(addrs), want);
    EXPECT_TRUE(qel::privateIPv4s({}).empty());
}

// A default record gives false, an empty error, port 0 and null links, so a reader of this JSON
// has to accept null where a list may stand.
TEST(LanStatus, WritesSortedMembersAndNullForNoLinks) {
    qel::lanStatusRecord s;
    s.machine = "PC-1";
    EXPECT_EQ(qel::statusJson(s), R"({"enabled":false,"error":"","machine":"PC-1","port":0,"urls":null})");

    s.enabled = true;
    s.port = 47901;
    s.error = "listen tcp 0.0.0.0:0: <boom> & \"more\"";
    s.urls = {qel::pairingLink("192.168.1.20", 47901, "tok"), qel::pairingLink("10.0.0.5", 47901, "tok")};
    EXPECT_EQ(qel::statusJson(s),
              R"({"enabled":true,"error":"listen tcp 0.0.0.0:0: \u003cboom\u003e \u0026 \"more\"","machine":"PC-1",)"
              R"("port":47901,"urls":["http://192.168.1.20:47901/pair?t=tok","http://10.0.0.5:47901/pair?t=tok"]})");
}

// Runs the body with the process's local time zone set to tz.
template <typename F>
void inZone(const char* tz, F&& body) {
    // A null result means TZ was unset, which must be told apart from an empty value when it is
    // restored.
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the string that getenv returned. Afterwards old
    // serves only as a was-it-set flag.
    std::string saved = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    // Runs before TZ is put back, so the body sees the new zone throughout and may capture locals
    // by reference.
    body();
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The expiry comes from adding one to the year of the local date and converting back, not from
// adding 365 days. From 29 February 2024, 365 days would end on 28 February 2025, but the expected
// date is 1 March, because 29 February 2025 rolls over.
TEST(LanPairing, CookieLastsOneCalendarYearWrittenInGMT) {
    struct Case {
        const char* tz;
        std::time_t now;
        const char* wantExpires;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so EET-2 is UTC+2 and EST5 is
    // UTC-5. The last case needs the local date: a year added to the UTC date, 28 February 2023,
    // would give 28 February 2024, not the 29th.
    const Case cases[] = {
        // 2024-06-14 21:30:00 UTC
        {"UTC0", 1718400600, "Sat, 14 Jun 2025 21:30:00 GMT"},
        // 2024-02-29 12:00:00 UTC: the next year has no 29 February.
        {"UTC0", 1709208000, "Sat, 01 Mar 2025 12:00:00 GMT"},
        // 2024-06-14 21:30 UTC is already 15 June, 00:30 in UTC+3 summer time:
        // the local date moves on a year, the header says the same instant.
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", 1718400600, "Sat, 14 Jun 2025 21:30:00 GMT"},
        // 2024-01-10 10:00 UTC in UTC-5: 05:00 local, a year on is still 10:00 UTC.
        {"EST5", 1704880800, "Fri, 10 Jan 2025 10:00:00 GMT"},
        // 2023-03-01 00:30 local winter time (UTC+2) is 2023-02-28 22:30 UTC;
        // a year on, 2024-03-01 00:30 local is 2024-02-29 22:30 UTC.
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", 1677623400, "Thu, 29 Feb 2024 22:30:00 GMT"},
    };
    for (const auto& c : cases) {
        inZone(c.tz, [&] {
            EXPECT_EQ(qel::pairingCookie("0123456789abcdef0123456789abcdef", c.now),
                      std::string("qel_pair=0123456789abcdef0123456789abcdef; Path=/; Expires=") + c.wantExpires +
                          "; HttpOnly; SameSite=Lax")
                << c.tz << " " << c.now;
        });
    }
}

TEST(LanPairing, CookieValueCannotBreakTheHeader) {
    inZone("UTC0", [] {
        // The semicolon, the line break and the double quotes are dropped, so the value stays on
        // one header line and adds no attribute. The space that remains is why the value is
        // wrapped in quotes. Time 0 plus a year gives 1 January 1971.
        EXPECT_EQ(qel::pairingCookie("a;b\r\nSet-Cookie: x=\"y\"", 0),
                  "qel_pair=\"abSet-Cookie: x=y\"; Path=/; Expires=Fri, 01 Jan 1971 00:00:00 GMT; HttpOnly; SameSite=Lax");
    });
}

TEST(LanPairing, ManifestMembersInOrderWithTheTokenInTheStartAddress) {
    // The token goes into start_url as the query parameter pair, whereas the links in the status
    // JSON carry it as t under /pair. The adjacent raw literals join into one line of JSON without
    // spaces between members.
    EXPECT_EQ(qel::lanManifest("tok123"),
              R"({"name":"QEL Invoice","short_name":"QEL Invoice","start_url":"/?pair=tok123","scope":"/",)"
              R"("display":"standalone","background_color":"#082640","theme_color":"#082640","icons":[)"
              R"({"src":"/img/icon-192.png","sizes":"192x192","type":"image/png"},)"
              R"({"src":"/img/icon-512.png","sizes":"512x512","type":"image/png"}]})");
}

}  // namespace
