// Small text helpers shared across the launcher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool isAsciiLetter(char c) { return asciiLower(c) >= 'a' && asciiLower(c) <= 'z'; }

// ASCII letters compared without regard to case, as HTTP names are.
// Every field name of every message is held against a few known ones, so
// a byte that matches as it is costs one comparison: letters differing
// in case differ by 0x20 alone.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto diff = static_cast<unsigned char>(a[i] ^ b[i]);
        if (diff != 0 && (diff != 0x20 || !isAsciiLetter(a[i]))) return false;
    }
    return true;
}

// A fixed set of names, compared without regard to case. Most names held
// against a set have a length none of its names has, and are turned away
// by that alone.
template <std::size_t N>
class NameSet {
public:
    constexpr explicit NameSet(auto... names) : names_{std::string_view(names)...} {
        for (const std::string_view n : names_) lengths_ |= std::uint64_t{1} << lengthBit(n);
    }
    bool contains(std::string_view name) const {
        if (!(lengths_ >> lengthBit(name) & 1)) return false;
        for (const std::string_view n : names_)
            if (iequals(n, name)) return true;
        return false;
    }

private:
    // Names of 63 bytes or more share the last bit.
    static constexpr unsigned lengthBit(std::string_view s) { return s.size() < 63 ? unsigned(s.size()) : 63u; }
    std::array<std::string_view, N> names_;
    std::uint64_t lengths_ = 0;
};
template <class... S>
NameSet(S...) -> NameSet<sizeof...(S)>;

}  // namespace qel
