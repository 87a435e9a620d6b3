// Small helpers every handler uses: error replies, redirects, cookies, query
// parameters and a bounded body read.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/asio_names.h"
#include "http/conn.h"

namespace qel::http {


namespace {

// Calls each with every token of the fields of that name, until it says
// enough (returns true); true then.
template <class Each>
bool eachToken(const Headers& h, std::string_view name, Each each) {
    for (const FieldView f : h)
        if (iequals(f.name, name) && eachListToken(f.value, each)) return true;
    return false;
}

}  // namespace

// Fields that repeat the name are searched one after another, so a token in a second Connection
// field is found too.
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
    return eachToken(h, name, [&](std::string_view t) { return iequals(t, token); });
}

bool listHasToken(std::string_view list, std::string_view token) {
    return eachListToken(list, [&](std::string_view t) { return iequals(t, token); });
}

// The name and ": " written, and room left for the value and CRLF: the
// value goes at the pointer returned.
char* HeadWriter::fieldStart(std::string_view name, std::size_t valueSize) {
    // The 4 extra bytes are ": " and CRLF. The line's end is written before its value, so the
    // caller must fill exactly valueSize bytes: "Host" with a 3-byte value takes 11 bytes, the
    // CRLF landing at p + 3.
    char* p = copy(room(name.size() + valueSize + 4), name);
    *p++ = ':';
    *p++ = ' ';
    p[valueSize] = '\r';
    p[valueSize + 1] = '\n';
    return p;
}

// Copies the value unchecked, so it must already be free of control bytes, as a parser leaves it;
// other values go through field().
void HeadWriter::parsedField(std::string_view name, std::string_view value) {
    copy(fieldStart(name, value.size()), value);
}

void HeadWriter::field(std::string_view name, std::string_view value) {
    char* p = fieldStart(name, value.size());
    if (!hasControl(value)) {
        copy(p, value);
        return;
    }
    // Each CR, LF or NUL becomes one space, so a value cannot end its line early. One byte for one
    // keeps the length that fieldStart() placed the CRLF by: "a\r\nb" still fills 4 bytes.
    for (const char c : value) *p++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    HeadWriter(out, name.size() + value.size() + 4).field(name, value);
}

std::string_view chunkSizeLine(std::array<char, 24>& out, std::size_t n) {
    // A 64-bit size needs at most 16 hex digits, so with CRLF the line fits in 24 bytes; 8192
    // gives "2000" and CRLF. The view returned points into out, which must outlive it.
    char* end = std::to_chars(out.data(), out.data() + 16, n, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

void plainError(ResponseWriter& w, int status, std::string_view message) {
    Headers& h = w.header();
    // A length the handler set for its intended body would not match the message written here.
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body += '\n';
    w.write(body);
}

namespace {

bool hasScheme(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Only a letter followed by letters, digits, "+", "-" or "." counts before the colon, so
    // "mailto:x" has a scheme while "a/b:c" is a relative path.
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

// Quotes are escaped too, because redirect() puts the result inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, %XX a byte. nullopt on a broken escape.
std::optional<std::string> formDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // A missing or non-hex digit gives -1, so "%4" at the end fails without reading past
            // it. "%2B" gives 2 * 16 + 11 = 43, a literal "+" that is not turned into a space.
            const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
    std::string loc(location);
    // A relative reference is made absolute against the request's path, as
    // some clients would otherwise resolve it against the wrong base.
    if (!loc.empty() && loc.front() != '/' && !hasScheme(loc)) {
        std::string_view encodedPath = r.target;
        encodedPath = encodedPath.substr(0, encodedPath.find('?'));
        // A target that is not a path, such as "*", resolves against the root.
        if (encodedPath.empty() || encodedPath.front() != '/') encodedPath = "/";
        // The host "h" only makes the base a complete URI; path, query and fragment alone are
        // taken back. With target "/a/b?x=1", location "c?y=2" becomes "/a/c?y=2". If parsing or
        // resolving fails, the location is sent as given.
        const std::string baseText = "http://h" + std::string(encodedPath);
        auto base = boost::urls::parse_uri(baseText);
        auto ref = boost::urls::parse_relative_ref(loc);
        boost::urls::url resolved;
        if (base && ref && boost::urls::resolve(*base, *ref, resolved)) {
            loc = std::string(resolved.encoded_path());
            if (resolved.has_query()) {
                loc += '?';
                loc.append(resolved.encoded_query().data(), resolved.encoded_query().size());
            }
            if (resolved.has_fragment()) {
                loc += '#';
                loc.append(resolved.encoded_fragment().data(), resolved.encoded_fragment().size());
            }
        }
    }
    w.header().set("Location", loc);
    const bool getLike = r.method == "GET" || r.method == "HEAD";
    // Read before the type is set below, since the body further down is written only when the
    // handler had chosen no type of its own.
    const bool hadType = w.header().has("Content-Type");
    if (getLike && !hadType) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    if (getLike && !hadType) {
        std::string reason;
        // A status Beast does not know leaves the link text empty; 302 gives "Found".
        if (const auto known = bhttp::int_to_status(static_cast<unsigned>(status)); known != bhttp::status::unknown)
            reason = bhttp::obsolete_reason(known);
        w.write("<a href=\"" + htmlEscape(loc) + "\">" + reason + "</a>.\n");
    }
}

std::optional<std::string> cookie(const Request& r, std::string_view name) {
    for (std::string_view line : r.headers.values("Cookie")) {
        for (;;) {
            const std::size_t semi = line.find(';');
            const std::string_view part = trimSpace(line.substr(0, semi));
            const std::size_t eq = part.find('=');
            // The first "=" splits the pair, so "t=a=b" gives "a=b"; a part without one is
            // skipped. Names compare with regard to case, unlike header names.
            if (eq != std::string_view::npos && trimSpace(part.substr(0, eq)) == name) {
                std::string_view value = trimSpace(part.substr(eq + 1));
                // Needing two characters keeps a lone quote from counting as both the opening and
                // the closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
            if (semi == std::string_view::npos) break;
            line.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

std::string queryParam(const Request& r, std::string_view name) {
    std::string_view q = r.rawQuery;
    while (!q.empty()) {
        const std::size_t amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        // Moves on before any of the checks below can skip the pair, so the loop always ends.
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        // A ";" no longer separates pairs; such a pair is ambiguous, so skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        // The name is decoded before comparing, so "a%20b=1" answers to "a b".
        const auto key = formDecode(pair.substr(0, eq));
        if (!key || *key != name) continue;
        const auto value = formDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // A broken escape skips the pair rather than ending the search: "k=%zz&k=2" gives "2" for
        // k. A bare "k" gives "", the same as an absent parameter.
        if (!value) continue;
        return *value;
    }
    return {};
}

}  // namespace qel::http
