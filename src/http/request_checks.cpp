#include "http/request_checks.h"

#include <algorithm>

#include <boost/url/ipv6_address.hpp>

#include "http/grammar.h"

namespace qel::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isUnreservedOrSubDelim(char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || isDigit(ch)) return true;
    return std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos;
}

// reg-name: unreserved, sub-delims and percent escapes (an IPv4 address is
// one too).
bool isRegName(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (isUnreservedOrSubDelim(s[i])) continue;
        if (s[i] != '%' || i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

// IP-literal's inside: an IPv6 address, or "v" HEXDIG "." and more.
bool isIpLiteral(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        std::size_t i = 1;
        while (i < s.size() && isHexDigit(s[i])) ++i;
        if (i == 1 || i + 1 >= s.size() || s[i] != '.') return false;
        for (++i; i < s.size(); ++i)
            if (!isUnreservedOrSubDelim(s[i]) && s[i] != ':') return false;
        return true;
    }
    return boost::urls::parse_ipv6_address(s).has_value();
}

}  // namespace

bool ChunkFramingCheck::fits(std::string_view p, std::size_t trailerBudget) {
    // The parser counts only CRLF as a line's end, so this does too: a bare
    // LF does not end a line here either.
    if (!started_) {
        if (p.size() < 2) return true;
        lineStart_ = scanned_ = p.substr(0, 2) == kCrlf ? 2 : 0;
        started_ = true;
    }
    for (;;) {
        // A line break may have begun with the last byte looked at.
        const std::size_t from = std::max(lineStart_, scanned_ > 0 ? scanned_ - 1 : 0);
        const std::size_t end = p.find(kCrlf, from);
        const std::size_t lineEnd = end == std::string_view::npos ? p.size() : end;
        if (lineEnd - lineStart_ > (inTrailers_ ? kTrailerLineLimit : kChunkLineLimit)) return false;
        // A whole chunk-size line still buffered is the last chunk's: what
        // follows is its trailer section, whose end the parser waits for.
        if (inTrailers_ && p.size() - trailersStart_ > trailerBudget) return false;
        if (end == std::string_view::npos) {
            scanned_ = p.size();
            return true;
        }
        lineStart_ = scanned_ = end + 2;
        if (!inTrailers_) {
            inTrailers_ = true;
            trailersStart_ = lineStart_;
        }
    }
}

bool validHostField(std::string_view value) {
    // Written out rather than left to a URL parser: "127.0.0.1.example" is a
    // name, not an address followed by junk.
    std::string_view host = value;
    std::string_view port;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
        }
        if (!isRegName(host)) return false;
    }
    for (char ch : port)
        if (!isDigit(ch)) return false;
    return true;
}

VersionCheck checkRequestVersion(std::string_view head, std::size_t& minorAt) {
    // method SP request-target SP HTTP-version CRLF, as the parser splits it
    std::size_t i = 0;
    while (i < head.size() && isTokenChar(head[i])) ++i;
    if (i == 0 || i == head.size() || head[i] != ' ') return i == head.size() ? VersionCheck::incomplete : VersionCheck::bad;
    const std::size_t targetEnd = head.find(' ', i + 1);
    if (targetEnd == std::string_view::npos) return VersionCheck::incomplete;
    if (targetEnd == i + 1) return VersionCheck::bad;
    const std::string_view version = head.substr(targetEnd + 1, 10);
    if (version.size() < 10) return VersionCheck::incomplete;
    if (version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' || !isDigit(version[7]) ||
        version.substr(8) != kCrlf)
        return VersionCheck::bad;
    if (version[5] != '1') return VersionCheck::unsupported;
    if (version[7] < '2') return VersionCheck::bad;   // a version the parser takes: refused for something else
    minorAt = targetEnd + 1 + 7;
    return VersionCheck::higherMinor;
}

}  // namespace qel::http
