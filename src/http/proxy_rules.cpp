#include "http/proxy_rules.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "core/text.h"
#include "http/conn.h"

namespace qel::http {

namespace {

constexpr NameSet kHopByHop{"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// Set by the proxy on every forwarded request.
constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// Beyond the hop-by-hop set and Content-*: routing, authentication and
// state, request modifiers (controls, conditionals) and reply controls.
constexpr NameSet kNotInTrailers{
    "Host",
    "Authorization", "Proxy-Authorization", "Proxy-Authenticate", "WWW-Authenticate", "Cookie", "Set-Cookie",
    "Cache-Control", "Expect", "Max-Forwards", "Pragma", "Range",
    "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range",
    "Age", "Date", "Expires", "Location", "Retry-After", "Vary", "Warning"};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Shorter names first, then byte by byte without regard to case: most
// names part at their length.
bool nameBefore(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return asciiLower(a[i]) < asciiLower(b[i]);
    return false;
}

}  // namespace

void ConnectionNames::index() {
    eachListToken(list_, [&](std::string_view t) {
        names_.push_back(t);
        return false;
    });
    std::sort(names_.begin(), names_.end(), nameBefore);
}

bool ConnectionNames::contains(std::string_view name) const {
    const auto at = std::lower_bound(names_.begin(), names_.end(), name, nameBefore);
    return at != names_.end() && iequals(*at, name);
}

bool forThisHop(std::string_view name, const ConnectionNames& connection) {
    if (kHopByHop.contains(name)) return true;
    return connection.contains(name) && !iequals(name, "Host");
}

void removeHopByHop(Headers& h, bool keepTeTrailers) {
    const bool teTrailers = keepTeTrailers && hasToken(h, "Te", "trailers");
    const ConnectionNames connection(connectionList(h));
    h.removeIf([&](std::string_view name) { return forThisHop(name, connection); });
    if (teTrailers) h.set("Te", "trailers");
}

bool allowedInTrailer(std::string_view name) {
    // Content-Digest is made for trailers: a digest known only at the end.
    if (startsWithNoCase(name, "Content-")) return iequals(name, "Content-Digest");
    return !kNotInTrailers.contains(name) && !kHopByHop.contains(name);
}

bool requestTrailerPasses(std::string_view name, const ConnectionNames& connection,
                          const std::function<bool(std::string_view)>& directorField) {
    if (!allowedInTrailer(name) || forThisHop(name, connection) || iequals(name, kForwardedFor)) return false;
    return !directorField || !directorField(name);
}

std::string upgradeType(const Request& r) {
    if (r.version < 11 || !hasToken(r.headers, "Connection", "upgrade")) return {};
    return std::string(r.headers.get("Upgrade"));
}

bool upgradeAccepted(std::string_view offered, std::string_view chosen) {
    bool named = false;
    const bool other = eachListToken(chosen, [&](std::string_view t) {
        named = true;
        return !listHasToken(offered, t);
    });
    return named && !other;
}

std::string clientIp(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        const std::size_t close = peer.find(']');
        return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(peer.substr(0, peer.rfind(':')));
}

Headers outgoingHeaders(const Request& r, std::string_view upstreamHostPort,
                        const std::function<void(const Request&, Headers&)>& director) {
    const Headers& in = r.headers;
    const std::string upType = upgradeType(r);
    const bool teTrailers = hasToken(in, "Te", "trailers");
    const ConnectionNames connection(connectionList(in));

    // One pass over the client's fields drops the hop-by-hop ones and those
    // rewritten below; what is added comes after, in a fixed order.
    Headers out;
    // Room for what the rewrite and the director add, so they do not move it.
    out.reserve(in.size() + 8, in.bytes() + 512);
    std::string forwarded;
    for (const FieldView f : in) {
        if (forThisHop(f.name, connection)) continue;
        if (iequals(f.name, kForwardedFor)) {
            forwarded.append(f.value).append(", ");
            continue;
        }
        // The body's framing follows the request object, not the client's
        // fields, so a handler before the proxy may hand on a body it read.
        if (iequals(f.name, "Content-Length")) continue;
        out.add(f.name, f.value);
    }
    if (teTrailers) out.add("Te", "trailers");
    if (!upType.empty()) {
        out.add("Connection", "Upgrade");
        out.add("Upgrade", upType);
    }
    forwarded += clientIp(r.peer);
    out.add(kForwardedFor, forwarded);
    if (director) director(r, out);

    // Whatever the director set, the body's framing is the request's; and
    // a Host it left is kept. One pass finds both.
    bool hasHost = false;
    out.removeIf([&](std::string_view name) {
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) return true;
        hasHost = hasHost || iequals(name, "Host");
        return false;
    });
    if (r.chunked)
        out.add("Transfer-Encoding", "chunked");
    else if (r.contentLength)
        out.add("Content-Length", std::to_string(*r.contentLength));
    if (!hasHost) out.add("Host", upstreamHostPort);
    return out;
}

void requestHead(const Request& r, const Headers& out, std::string& head) {
    std::string_view target = r.target;
    std::string rewritten;   // only for a target in absolute form
    if (target.empty() || (target.front() != '/' && target != "*")) {
        // Absolute form from the client: the upstream gets path and query.
        auto abs = boost::urls::parse_absolute_uri(r.target);
        rewritten = abs && !abs->encoded_path().empty() ? std::string(abs->encoded_path()) : "/";
        if (!r.rawQuery.empty()) rewritten.append("?").append(r.rawQuery);
        target = rewritten;
    }
    head.clear();
    std::size_t size = r.method.size() + target.size() + 13;
    for (const FieldView f : out) size += f.name.size() + f.value.size() + 4;
    HeadWriter w(head, size);
    w.text(r.method);
    w.text(" ");
    w.text(target);
    w.text(" HTTP/1.1\r\n");
    for (const FieldView f : out) w.field(f.name, f.value);
    w.text("\r\n");
}

bool replayable(const Request& r) {
    const bool hasBody = r.chunked || r.contentLength.value_or(0) > 0;
    if (hasBody) return false;
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE") return true;
    // The client says itself that sending this twice does no harm.
    return r.headers.has("Idempotency-Key") || r.headers.has("X-Idempotency-Key");
}

}  // namespace qel::http
