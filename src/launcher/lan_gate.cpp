#include <ctime>
#include <string_view>

#include "core/token.h"
#include "launcher/lan_state.h"
#include "launcher/loopback.h"

namespace qel {
namespace {

constexpr std::string_view kControlPrefix = "/__";

constexpr std::string_view kImagePrefix = "/img/";

// A segment made of dots (and blanks, which Windows drops from the end of a
// name together with trailing dots, so "..." and ".. " end up as "." or
// ".." there).
bool dotSegment(std::string_view seg) {
    return seg.find('.') != std::string_view::npos && seg.find_first_not_of(". ") == std::string_view::npos;
}

// Whether an unpaired device's request under /img/ stays there whichever
// backend reads it. The gate cannot know how the backend maps a path to a
// file, so it refuses every way out any common one takes: a dot segment,
// an empty segment (a rooted path once the prefix is cut off), a backslash
// (a separator on Windows), a colon (a drive or a stream there), a control
// character, and a slash the client sent encoded, which the decoded path no
// longer tells from a real one but some backends split on only after
// routing. Ordinary image names ("a..b.png", ".hidden.png") pass.
bool staysUnderImages(const http::Request& r) {
    const std::string_view rest = std::string_view(r.path).substr(kImagePrefix.size());
    for (char c : rest)
        if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view seg = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (dotSegment(seg)) return false;
        if (slash == std::string_view::npos) break;
        if (seg.empty()) return false;
        start = slash + 1;
    }
    const std::string_view raw = std::string_view(r.target).substr(0, r.target.find('?'));
    for (std::size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 1))
        if (raw.substr(i + 1, 2) == "2f" || raw.substr(i + 1, 2) == "2F") return false;
    return true;
}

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
    if (r.path.starts_with(kControlPrefix) && r.path != "/__ping") {
        http::plainError(w, 403, "Forbidden");
        return;
    }
    // The not-paired page's own icon lies under /img/; nothing else of the
    // app may be reached from there.
    if (paired || (r.path.starts_with(kImagePrefix) && staysUnderImages(r))) {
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
