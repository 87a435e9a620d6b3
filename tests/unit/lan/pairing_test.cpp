#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "launcher/lan/pairing.h"

namespace {

// Runs the body with the process's local time zone set to tz.
template <typename F>
void inZone(const char* tz, F&& body) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    body();
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(LanPairing, CookieLastsOneCalendarYearWrittenInGMT) {
    struct Case {
        const char* tz;
        std::time_t now;
        const char* wantExpires;
    };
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
        EXPECT_EQ(qel::pairingCookie("a;b\r\nSet-Cookie: x=\"y\"", 0),
                  "qel_pair=\"abSet-Cookie: x=y\"; Path=/; Expires=Fri, 01 Jan 1971 00:00:00 GMT; HttpOnly; SameSite=Lax");
    });
}

TEST(LanPairing, ManifestMembersInOrderWithTheTokenInTheStartAddress) {
    EXPECT_EQ(qel::lanManifest("tok123"),
              R"({"name":"QEL Invoice","short_name":"QEL Invoice","start_url":"/?pair=tok123","scope":"/",)"
              R"("display":"standalone","background_color":"#082640","theme_color":"#082640","icons":[)"
              R"({"src":"/img/icon-192.png","sizes":"192x192","type":"image/png"},)"
              R"({"src":"/img/icon-512.png","sizes":"512x512","type":"image/png"}]})");
}

}  // namespace
