// Feeding bytes to a parser, and how much to read at a time. Shared by the
// server and the proxy.
#pragma once

#include <algorithm>
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace qel::http {

inline bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(boost::beast::http::error::end_of_stream).category();
}

// Hands the buffered bytes to the parser and drops what it consumed.
// need_more: it wants more bytes; need_buffer: the body buffer is full.
template <bool isRequest>
void feedParser(boost::beast::http::basic_parser<isRequest>& p, boost::beast::flat_buffer& buf,
                boost::system::error_code& ec) {
    ec = {};
    if (buf.size() == 0) {
        ec = boost::beast::http::error::need_more;
        return;
    }
    buf.consume(p.put(buf.data(), ec));
}

// A connection's buffer starts small (most requests fit in a few hundred
// bytes, and a thousand idle connections must stay cheap) and grows to
// 64 KiB pieces when more is known to be coming (want: bytes expected).
inline std::size_t readSize(const boost::beast::flat_buffer& buf, std::size_t want = 0) {
    constexpr std::size_t kMax = 65536;
    const std::size_t room = buf.capacity() - buf.size();
    if (want > room) return std::min(std::max<std::size_t>(want, 4096), kMax);
    if (room >= 2048) return std::min(room, kMax);
    return buf.capacity() == 0 ? 4096 : std::min<std::size_t>(std::max<std::size_t>(buf.capacity(), 4096), kMax);
}

}  // namespace qel::http
