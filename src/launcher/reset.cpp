#include "launcher/reset.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/json/object.hpp>

#include "core/json.h"
#include "core/messages.h"
#include "launcher/folders.h"
#include "launcher/log.h"
#include "launcher/loopback.h"
#include "platform/platform.h"

namespace qel {
namespace {

constexpr std::size_t kResetBodyLimit = 8192;
constexpr auto kWrongKeyPause = std::chrono::milliseconds(1000);

// Guards reading the owner key; never held together with another lock.
std::mutex ownerKeyMu;

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The file is read by whoever set the key up, so its first line is the key
// with whatever an editor put around it (line ends, a byte-order mark,
// blanks) taken off.
std::string keyFromFileText(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A page of another site open in a browser on this computer connects from
// loopback too, and a plain form or fetch reaches this route without asking
// first; its reply stays unread, but a right guess would still reach the
// backend marked as verified. The browser names where such a request comes
// from: anything but this origin, or nowhere (typed, a tool), is refused.
// Tools that send neither header are not affected.
bool fromThisOrigin(const http::Request& r) {
    if (r.headers.has("Sec-Fetch-Site")) {
        const std::string_view site = r.headers.get("Sec-Fetch-Site");
        if (!iequals(site, "same-origin") && !iequals(site, "none")) return false;
    }
    if (!r.headers.has("Origin")) return true;
    constexpr std::string_view kScheme = "http://";
    const std::string_view origin = r.headers.get("Origin");
    const std::string_view host = r.headers.get("Host");
    return !host.empty() && origin.size() == kScheme.size() + host.size() &&
           iequals(origin.substr(0, kScheme.size()), kScheme) && iequals(origin.substr(kScheme.size()), host);
}

}  // namespace

std::string normaliseKey(std::string_view key) {
    // Under the Unicode simple upper-case mapping the only characters that
    // end up in A-Z or 0-9 are ASCII letters and digits, U+0131 (dotless i,
    // to I) and U+017F (long s, to S); everything else is dropped. Those two
    // are C4 B1 and C5 BF in UTF-8, and C4/C5 can only start a sequence, so
    // a byte scan finds exactly them, invalid UTF-8 around them or not.
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c >= 'a' && c <= 'z') out += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else if (i + 1 < key.size() && c == '\xC4' && key[i + 1] == '\xB1') out += 'I', ++i;
        else if (i + 1 < key.size() && c == '\xC5' && key[i + 1] == '\xBF') out += 'S', ++i;
    }
    return out;
}

bool keysMatch(std::string_view posted, std::string_view owner) {
    if (owner.empty() || posted.empty()) return false;
    const std::string a = normaliseKey(posted);
    const std::string b = normaliseKey(owner);
    // An owner key of punctuation alone would match any punctuation.
    if (b.empty()) return false;
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

std::string ownerKey() {
    const std::string path = userFile("cheie.txt");
    std::lock_guard lock(ownerKeyMu);
    auto text = platform::readFile(path);
    if (!text) return {};
    return keyFromFileText(*text);
}

bool keyMatches(std::string_view posted) { return keysMatch(posted, ownerKey()); }

void jsonError(http::ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    boost::json::object o;
    o["error"] = text;
    w.write(toJson(o) + "\n");
}

void resetLocal(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
    if (!isLoopback(r) || !fromThisOrigin(r)) {
        jsonError(w, 403, tr("reset_local_only"));
        return;
    }
    // The body is read on the loop; the key file on a worker thread; the
    // pause before a refusal holds nothing at all.
    http::withBody(w, r, kResetBodyLimit, [&w, &r, next](std::string body, std::error_code ec) {
        if (ec) {
            jsonError(w, 400, "Bad request");
            return;
        }
        http::offload(w, [&w, &r, next, body = std::move(body)]() mutable {
            std::string key;
            decodeJson(body, {{"key", &key}});
            if (!keyMatches(key)) {
                // The only brake on guessing.
                http::after(w, kWrongKeyPause, [&w] {
                    // The log may wait for its file's lock, which other
                    // processes take too: not on the loop.
                    http::offload(w, [&w] {
                        logLine("local password reset: wrong key");
                        jsonError(w, 403, tr("reset_bad_key"));
                    });
                });
                return;
            }
            r.replaceBody(std::move(body));
            logLine("local password reset: key verified");
            r.context[http::ctxKey::resetVerified] = true;
            next(w, r);
        });
    });
}

}  // namespace qel
