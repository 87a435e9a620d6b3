// A backend's reply head is read by our own parser, where a general HTTP
// library's parser read it before. Whatever the bytes and however reads
// split them, the two must agree: on whether the head is whole or broken,
// on the status, the version, the fields, and what they say about the
// body's framing and the connection's reuse. (They part only where the
// reply names a coding the proxy refuses anyway.)
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/conn.h"
#include "http/message_parser.h"
#include "http/parse.h"
#include "http/reply_head.h"

namespace {

namespace bhttp = boost::beast::http;

struct Result {
    int end = 0;   // 0 more, 1 whole, 2 broken
    unsigned status = 0;
    unsigned version = 0;
    std::string fields;
    std::size_t used = 0;
    bool bodyless = false;
    bool chunked = false;
    std::uint64_t length = UINT64_MAX;
    bool keepAlive = false;
    bool otherCoding = false;
};

Result ours(std::string_view input, std::size_t piece, bool head) {
    qel::http::ReplyHead h;
    Result out;
    std::string buf;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        const auto p = h.parse(buf, 1 << 20, head, used);
        if (p != qel::http::ReplyHead::Parse::needMore) {
            out.end = p == qel::http::ReplyHead::Parse::complete ? 1 : 2;
            out.used = used;
            break;
        }
        if (fed == input.size()) break;
        const std::size_t n = std::min(piece, input.size() - fed);
        buf.append(input.substr(fed, n));
        fed += n;
    }
    if (out.end != 1) return out;
    out.status = h.status();
    out.version = h.version();
    for (const auto f : h) out.fields.append(f.name).append("\n").append(f.value).append("\n");
    out.bodyless = h.bodyless();
    out.chunked = h.chunked();
    if (h.length()) out.length = *h.length();
    out.keepAlive = h.keepAlive();
    out.otherCoding = h.otherCoding();
    return out;
}

Result library(std::string_view input, std::size_t piece, bool head) {
    qel::http::MessageParser<false> p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    if (head) p.skip(true);
    Result out;
    boost::beast::flat_buffer buf;
    std::size_t fed = 0;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t before = buf.size();
        qel::http::feedParser(p, buf, ec);
        out.used += before - buf.size();
        if (p.is_header_done()) {
            out.end = 1;
            break;
        }
        if (ec && ec != bhttp::error::need_more) {
            out.end = 2;
            break;
        }
        if (fed == input.size()) break;
        const std::size_t n = std::min(piece, input.size() - fed);
        auto room = buf.prepare(n);
        std::memcpy(room.data(), input.data() + fed, n);
        buf.commit(n);
        fed += n;
    }
    if (out.end != 1) return out;
    const auto& m = p.get();
    out.status = m.result_int();
    out.version = m.version();
    std::size_t codings = 0;
    bool chunkedAlone = false;
    for (const auto& f : m) {
        out.fields.append(f.name_string()).append("\n").append(f.value()).append("\n");
        if (f.name() == bhttp::field::transfer_encoding)
            qel::http::eachListToken(f.value(), [&](std::string_view t) {
                ++codings;
                chunkedAlone = qel::iequals(t, "chunked");
                return false;
            });
    }
    out.bodyless = p.is_done();
    out.chunked = !out.bodyless && p.chunked();
    if (!out.bodyless && !out.chunked && p.content_length()) out.length = *p.content_length();
    if (out.bodyless && p.content_length()) out.length = *p.content_length();
    out.keepAlive = p.keep_alive();
    out.otherCoding = codings > 0 && !(codings == 1 && chunkedAlone);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how reads split the rest, and whether it answers HEAD.
    const std::size_t piece = 1 + data[0] % 16;
    const bool head = (data[0] & 0x80) != 0;
    // A line left unfinished is ended, so the two judge the same lines; the
    // library's parser wants a few bytes more before it judges a status line.
    const std::string input = std::string(reinterpret_cast<const char*>(data) + 1, size - 1) + "\r\n\r\n\r\n\r\n";
    const Result a = ours(input, piece, head);
    const Result b = library(input, input.size(), head);
    // A Transfer-Encoding that one of the two reads as a coding the proxy
    // refuses (a 502 either way) the other may find broken.
    if (a.end != b.end && (a.otherCoding || b.otherCoding)) return 0;
    if (a.end != b.end) __builtin_trap();
    if (a.end != 1) return 0;
    if (a.status != b.status || a.version != b.version || a.fields != b.fields || a.used != b.used) __builtin_trap();
    if (a.otherCoding != b.otherCoding) __builtin_trap();
    if (a.otherCoding) return 0;
    if (a.bodyless != b.bodyless || a.chunked != b.chunked || a.keepAlive != b.keepAlive) __builtin_trap();
    if (!a.chunked && a.length != b.length) __builtin_trap();
    return 0;
}
