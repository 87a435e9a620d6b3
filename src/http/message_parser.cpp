/*
 * Stores a parsed message as one string plus a table of offsets into it. The start line must come
 * first: it obtains the buffers and empties the table, and each field then appends to both. Body
 * bytes bypass them and go to the caller's buffer.
 */
#include "http/message_parser.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/flat_buffers.h"

namespace qel::http {

namespace {

// What a message's buffers start with: a browser's request or a
// backend's reply header fits without growing them.
constexpr std::size_t kTextReserve = 2048;
constexpr std::size_t kFieldsReserve = 24;

}  // namespace

FlatMessage::~FlatMessage() {
    if (held_) giveSpare(text_, slots_);
}

void FlatMessage::take() {
    if (held_) return;
    held_ = true;
    takeSpare(text_, slots_, kTextReserve, kFieldsReserve);
}

void FlatMessage::startLine(std::string_view first, std::string_view second) {
    take();
    text_.assign(first).append(second);
    slots_.clear();
    startSize_ = first.size();
    targetSize_ = second.size();
}

void FlatMessage::addField(boost::beast::http::field known, std::string_view name, std::string_view value) {
    // Recorded before the append, since the old size is where the name starts: after GET and /a,
    // Host lies at 5 and its value at 9.
    slots_.push_back(Slot{text_.size(), name.size(), value.size(), known});
    text_.append(name).append(value);
}

std::string_view FlatMessage::operator[](boost::beast::http::field f) const {
    for (const Slot& s : slots_)
        if (s.known == f) return text(s.at + s.nameSize, s.valueSize);
    return {};
}

std::size_t FlatMessage::putBody(std::string_view in, boost::system::error_code& ec) {
    if (!body_.data) {
        ec = boost::beast::http::error::need_buffer;
        return 0;
    }
    const std::size_t n = std::min(in.size(), body_.size);
    if (n > 0) std::memcpy(body_.data, in.data(), n);
    body_.data = static_cast<char*>(body_.data) + n;
    body_.size -= n;
    // Ten bytes with room for four copies four and reports need_buffer; an exact fit reports
    // nothing until more arrives.
    if (n < in.size()) ec = boost::beast::http::error::need_buffer;
    return n;
}

}  // namespace qel::http
