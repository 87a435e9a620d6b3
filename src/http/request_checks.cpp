#include "http/request_checks.h"

#include <boost/url/parse.hpp>

namespace qel::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool isTokenChar(char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || isDigit(ch)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

}  // namespace

bool chunkFramingFits(std::string_view p, std::size_t trailerBudget) {
    // The parser counts only CRLF as a line's end, so this does too: a bare
    // LF does not end a line here either.
    if (p.substr(0, 2) == kCrlf) p.remove_prefix(2);
    const std::size_t eol = p.find(kCrlf);
    if (eol == std::string_view::npos) return p.size() <= kChunkLineLimit;
    if (eol > kChunkLineLimit) return false;
    // A whole chunk-size line still buffered is the last chunk's: what
    // follows is its trailer section, whose end the parser waits for.
    std::string_view trailers = p.substr(eol + 2);
    if (trailers.size() > trailerBudget) return false;
    for (;;) {
        const std::size_t end = trailers.find(kCrlf);
        const std::size_t line = end == std::string_view::npos ? trailers.size() : end;
        if (line > kTrailerLineLimit) return false;
        if (end == std::string_view::npos) return true;
        trailers.remove_prefix(end + 2);
    }
}

bool validHostField(std::string_view value) {
    const auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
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
