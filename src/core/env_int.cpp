#include "core/env_int.h"

#include "platform/platform.h"

namespace qel {
namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::int64_t parseEnvInt(std::string_view s, std::int64_t fallback) {
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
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

std::int64_t envInt(const std::string& name, std::int64_t fallback) {
    std::string v = platform::envOr(name);
    if (v.empty()) return fallback;
    return parseEnvInt(v, fallback);
}

}  // namespace qel
