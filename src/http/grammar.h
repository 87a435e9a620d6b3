// The small pieces of HTTP's grammar (character classes, tokens, numbers,
// lists), shared by every piece that reads or checks a message: the
// server's request checks, the reply reader, the chunk decoder and the
// head writer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qel::http {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A space or a tab: what surrounds values and list elements (OWS).
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A number of decimal digits alone that fits in 64 bits.
inline std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (!isDigit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

inline bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// tchar: what a token (a method, a field name, a chunk extension's name)
// is made of.
// Every field name of every message is checked against it, so it is a
// table rather than a search.
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();
inline bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// A token: one tchar or more.
inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// What a field value is made of: visible characters, bytes past ASCII
// (obs-text), spaces and tabs. No other control character.
inline bool isFieldValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u != 0x7f) || u == '\t';
}

// Whether the text holds a byte no field value may: a control character
// other than a tab. Every value of every head passes here, so it looks at
// eight bytes at a time and only at a word with a byte below 0x20 or a DEL
// (a tab among them) byte by byte.
inline bool hasControl(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    auto suspect = [&](std::size_t at) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + at, 8);
        const std::uint64_t del = x ^ (0x7f * ones);
        return (((x - 0x20 * ones) & ~x & high) | ((del - ones) & ~del & high)) != 0;
    };
    std::size_t i = 0;
    while (i + 8 <= s.size() && !suspect(i)) i += 8;
    // The last few bytes as one word too, overlapping what was seen.
    if (i + 8 > s.size() && s.size() >= 8) {
        if (i == s.size() || !suspect(s.size() - 8)) return false;
        i = s.size() - 8;
    }
    for (; i < s.size(); ++i)
        if (!isFieldValueChar(s[i])) return true;
    return false;
}

// Spaces and tabs off both ends.
inline std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Calls each with every element of a comma-separated list, trimmed, the
// empty ones included, as long as it returns true; false once it does not.
// (Walked by hand: lists are short, and every field of every head is
// looked up in a Connection list.)
template <class Each>
bool everyListElement(std::string_view list, Each&& each) {
    const char* p = list.data();
    const char* const end = p + list.size();
    for (;;) {
        const char* const first = p;
        while (p != end && *p != ',') ++p;
        if (!each(trimSpace(std::string_view(first, static_cast<std::size_t>(p - first))))) return false;
        if (p == end) return true;
        ++p;
    }
}

// A Content-Length value: one length, though it may be listed more than
// once ("5, 5"); none when the value holds anything else.
inline std::optional<std::uint64_t> listedLength(std::string_view value) {
    std::optional<std::uint64_t> length;
    const bool one = everyListElement(value, [&](std::string_view e) {
        const auto n = decimal(e);
        if (!n || (length && *length != *n)) return false;
        length = n;
        return true;
    });
    return one ? length : std::nullopt;
}

}  // namespace qel::http
