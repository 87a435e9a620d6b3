#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.h"
#include "core/messages.h"
#include "http/handler.h"
#include "launcher/lan/pairing.h"
#include "platform/platform.h"

namespace qel {
namespace {

// A cookie value may hold only printable ASCII other than '"', ';' and '\';
// anything else is left out rather than let it break the header. Tokens
// made here are hexadecimal, so only a hand-edited retea.json is affected.
std::string cookieValue(std::string_view v) {
    std::string out;
    bool needsQuotes = false;
    for (char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == ';' || c == '\\') continue;
        if (c == ' ' || c == ',') needsQuotes = true;
        out += c;
    }
    return needsQuotes ? "\"" + out + "\"" : out;
}

// One calendar year after `now` on the local calendar (29 February becomes
// 1 March), the way a user reads "valid for a year".
std::time_t oneYearLater(std::time_t now) {
    std::tm t = platform::localTime(now);
    t.tm_year += 1;
    t.tm_isdst = -1;
    std::time_t later = std::mktime(&t);
    return later == static_cast<std::time_t>(-1) ? now + 365 * 24 * 3600 : later;
}

}  // namespace

std::string pairingCookie(std::string_view token, std::time_t now) {
    std::string c(kPairCookieName);
    c += '=';
    c += cookieValue(token);
    c += "; Path=/; Expires=";
    c += http::httpDate(oneYearLater(now));
    c += "; HttpOnly; SameSite=Lax";
    return c;
}

std::string lanManifest(std::string_view token) {
    auto icon = [](const char* src, const char* sizes) {
        boost::json::object i;
        i["src"] = src;
        i["sizes"] = sizes;
        i["type"] = "image/png";
        return i;
    };
    boost::json::object m;
    m["name"] = appName;
    m["short_name"] = appName;
    m["start_url"] = "/?pair=" + std::string(token);
    m["scope"] = "/";
    m["display"] = "standalone";
    m["background_color"] = "#082640";
    m["theme_color"] = "#082640";
    m["icons"] = boost::json::array{icon("/img/icon-192.png", "192x192"), icon("/img/icon-512.png", "512x512")};
    return toJson(m);
}

std::string_view notPairedPage() {
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QEL Invoice</title>
<style>
body{margin:0;min-height:100vh;box-sizing:border-box;display:grid;place-items:center;padding:20px;font:15px/1.5 -apple-system,"Segoe UI",Roboto,sans-serif;background:#082640;color:#1d2330}
.card{background:#fff;border-radius:18px;padding:28px;max-width:420px;text-align:center}
h1{font-size:19px;color:#082640;margin:12px 0 8px}
p{color:#6b7385;margin:0}
</style>
</head>
<body>
<div class="card">
<img src="/img/icon-qel-invoice.png" width="72" height="72" alt="">
<h1>Device not paired</h1>
<p>On the computer, open QEL Invoice → Settings → Phone access and scan the QR code with your phone camera.</p>
</div>
</body>
</html>
)";
}

}  // namespace qel
