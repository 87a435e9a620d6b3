#include "core/env_int.h"

namespace qel {
namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Unicode's White_Space characters beyond ASCII, as UTF-8. A value pasted
// from a document or a chat window easily starts with a no-break space.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",                                  // next line
    "\xC2\xA0",                                  // no-break space
    "\xE1\x9A\x80",                              // ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",   // en quad to hair space
    "\xE2\x80\xA8", "\xE2\x80\xA9",              // line and paragraph separators
    "\xE2\x80\xAF",                              // narrow no-break space
    "\xE2\x81\x9F",                              // medium mathematical space
    "\xE3\x80\x80",                              // ideographic space
};

// The length of the white-space character at the start of s, 0 when there
// is none.
std::size_t spaceAt(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view w : kWideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

}  // namespace

std::int64_t parseEnvInt(std::string_view s, std::int64_t fallback) {
    std::size_t i = 0;
    while (std::size_t n = spaceAt(s.substr(i))) i += n;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    // An underscore is allowed right after a base prefix, so the prefix
    // counts as a digit for the underscore rule.
    bool prefixed = false;
    if (i + 1 < s.size() && s[i] == '0') {
        char p = s[i + 1];
        if (p == 'x' || p == 'X') base = 16, prefixed = true;
        else if (p == 'o' || p == 'O') base = 8, prefixed = true;
        else if (p == 'b' || p == 'B') base = 2, prefixed = true;
        if (prefixed) i += 2;
    }
    if (!prefixed && i < s.size() && s[i] == '0') {
        // A leading zero starts an octal number; "0" alone is zero.
        base = 8;
    }

    // Unsigned magnitude; the sign is applied at the end so that the most
    // negative value is reachable.
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    bool anyDigit = false;
    bool lastWasDigit = prefixed;   // may an underscore follow?
    bool pendingUnderscore = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!lastWasDigit || pendingUnderscore) {
                // "4__7", "_7" or a trailing "_": a misplaced underscore is
                // part of the token and spoils it.
                return fallback;
            }
            pendingUnderscore = true;
            lastWasDigit = false;
            continue;
        }
        int d = digitValue(c);
        if (d >= base) break;
        if (magnitude > (limit - std::uint64_t(d)) / std::uint64_t(base)) return fallback;
        magnitude = magnitude * std::uint64_t(base) + std::uint64_t(d);
        anyDigit = true;
        lastWasDigit = true;
        pendingUnderscore = false;
    }
    if (!anyDigit || pendingUnderscore) return fallback;
    if (negative) return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

}  // namespace qel
