// A backend's reply head: the status line and the fields, read line by
// line straight out of the connection's buffer, and what they say about
// the body's framing and the connection's reuse.
//
// The proxy reads the body itself (by its length, its chunks or to the
// connection's end), so this is the whole of what it needs parsed, and one
// pass over the head does it: the head, once whole, is copied at once into
// a text whose buffers are handed on, on the thread, to the next head read
// there, and its fields are places in that text. One field may take the
// whole header budget.
//
// The grammar is RFC 9112's, read strictly: lines end in CRLF, a field
// name is a token followed at once by ':', a value holds no control
// character but tabs, and a folded value (obs-fold) is joined with a
// space. A line that breaks the grammar is found as soon as it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/flat_buffers.h"
#include "http/handler.h"

namespace qel::http {

// Where one field lies in a ReplyHead's text.
struct ReplySlot {
    std::size_t at;   // the name
    std::size_t nameSize;
    std::size_t valueAt;
    std::size_t valueSize;
};

class ReplyHead {
public:
    enum class Parse { complete, needMore, malformed };

    ReplyHead() = default;
    ~ReplyHead();
    ReplyHead(const ReplyHead&) = delete;
    ReplyHead& operator=(const ReplyHead&) = delete;

    // Reads on in `in`, the connection's buffered bytes (the same start as
    // at the last call, with more after it). complete: the head took the
    // first `used` bytes. malformed: the head broke the grammar, framed its
    // body in two ways, or outgrew `limit` bytes. A reply to HEAD
    // (headRequest) has no body whatever its fields say.
    Parse parse(std::string_view in, std::size_t limit, bool headRequest, std::size_t& used);
    // Ready for the next head on the connection (the one after an interim reply).
    void clear();

    unsigned status() const { return status_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const { return version_; }
    std::string_view reason() const { return text(kReasonAt, reasonSize_); }

    using const_iterator = SlotIterator<ReplyHead, ReplySlot, FieldView>;
    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const { return slots_.size(); }
    // The first value of the field, or "".
    std::string_view get(std::string_view name) const;

    // ---- the body, once complete ----
    // Nothing follows the head: a reply to HEAD, 1xx, 204, 304, or a length of 0.
    bool bodyless() const { return bodyless_; }
    bool chunked() const { return chunked_; }
    const std::optional<std::uint64_t>& length() const { return length_; }
    // Transfer-Encoding names anything but chunked alone: the body is coded
    // in a way the proxy cannot pass on.
    bool otherCoding() const { return otherCoding_; }
    // The connection may carry another request once the body is read.
    bool keepAlive() const { return keepAlive_; }

private:
    friend const_iterator;
    FieldView viewOf(const ReplySlot& s) const;
    std::string_view text(std::size_t at, std::size_t n) const { return std::string_view(text_).substr(at, n); }

    // Each takes a line of the input, without its CRLF, and `at`, where it
    // starts there: until the head is whole, places are the input's.
    bool statusLine(std::string_view line);
    bool field(std::string_view line, std::size_t at);
    bool folded(std::string_view in, std::string_view line);
    // The head is the first `used` bytes of the input: its places become the text's.
    void keep(std::string_view in, std::size_t used);
    // What the fields say about framing and reuse, once all are in.
    bool settle(bool headRequest);

    // A value folded over lines is joined in `joined_` instead, its place
    // marked with this bit until the text holds it too.
    static constexpr std::size_t kJoined = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
    static constexpr std::size_t kReasonAt = 13;   // after "HTTP/1.1 200 "

    std::string text_;
    std::vector<ReplySlot> slots_;
    std::string joined_;
    std::size_t next_ = 0;         // where the next line starts in the input
    std::size_t searched_ = 0;     // the input up to here holds no line end after next_
    std::size_t reasonSize_ = 0;   // the reason phrase's, at kReasonAt in text_
    unsigned status_ = 0;
    unsigned version_ = 11;
    bool held_ = false;            // the buffers are a thread's spares, to go back
    bool bodyless_ = false;
    bool chunked_ = false;
    bool otherCoding_ = false;
    bool keepAlive_ = false;
    std::optional<std::uint64_t> length_;
};

inline ReplyHead::const_iterator ReplyHead::begin() const { return {this, slots_.begin()}; }
inline ReplyHead::const_iterator ReplyHead::end() const { return {this, slots_.end()}; }
inline FieldView ReplyHead::viewOf(const ReplySlot& s) const {
    return {text(s.at, s.nameSize), text(s.valueAt, s.valueSize)};
}

}  // namespace qel::http
