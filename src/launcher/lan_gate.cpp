#include <ctime>

#include "core/token.h"
#include "launcher/lan_state.h"
#include "launcher/loopback.h"

namespace qel {
namespace {

constexpr std::string_view controlPrefix = "/__";

void setPairingCookie(http::ResponseWriter& w, const std::string& token) {
    w.header().add("Set-Cookie", pairingCookie(token, std::time(nullptr)));
}

void admitOrTurnAway(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
    const auto settings = gateView();
    const lanConfig& s = *settings;
    if (!s.Enabled) {
        // A connection accepted before access was switched off.
        http::plainError(w, 403, "Not available");
        return;
    }

    if (r.path == "/pair" && constantTimeEquals(http::queryParam(r, "t"), s.Token)) {
        setPairingCookie(w, s.Token);
        http::redirect(w, r, "/?pair=" + s.Token, 302);
        return;
    }

    const auto presented = http::cookie(r, pairCookieName);
    bool paired = presented && constantTimeEquals(*presented, s.Token);
    if (!paired && constantTimeEquals(http::queryParam(r, "pair"), s.Token)) {
        // An installed home-screen app starts on "/?pair=TOKEN"; renew the
        // cookie so the pages it opens next stay paired.
        paired = true;
        setPairingCookie(w, s.Token);
    }

    if (paired && r.path == "/manifest.json") {
        w.header().set("Content-Type", "application/manifest+json");
        w.writeHeader(200);
        w.write(lanManifest(s.Token));
        return;
    }
    // The control routes belong to the window on this computer, paired
    // devices included; only the liveness probe is shared.
    if (r.path.starts_with(controlPrefix) && r.path != "/__ping") {
        http::plainError(w, 403, "Forbidden");
        return;
    }
    if (paired || r.path.starts_with("/img/")) {
        next(w, r);
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(403);
    w.write(notPairedPage());
}

}  // namespace

http::Handler lanGate(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // This computer needs no pairing, whatever the settings.
        if (isLoopback(r)) {
            next(w, r);
            return;
        }
        admitOrTurnAway(next, w, r);
    };
}

}  // namespace qel
