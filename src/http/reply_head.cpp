#include "http/reply_head.h"

#include <algorithm>


#include "http/grammar.h"

namespace qel::http {

namespace {

// What a head's buffers start with: a backend's reply head fits without
// growing them.
constexpr std::size_t kTextReserve = 1024;
constexpr std::size_t kFieldsReserve = 16;

// How many of a line's first characters are a token's. The line's CR
// follows it in the input and ends the count, so no length is checked on
// the way.
std::size_t tokenLengthInLine(std::string_view line) {
    const char* const p = line.data();
    std::size_t n = 0;
    while (isTokenChar(p[n])) ++n;
    return n;
}

}  // namespace

ReplyHead::~ReplyHead() {
    if (held_) giveSpare(text_, slots_);
}

void ReplyHead::clear() {
    text_.clear();
    slots_.clear();
    joined_.clear();
    next_ = 0;
    searched_ = 0;
    reasonSize_ = 0;
    status_ = 0;
    version_ = 11;
    bodyless_ = chunked_ = otherCoding_ = keepAlive_ = false;
    length_.reset();
}

std::string_view ReplyHead::get(std::string_view name) const {
    for (const FieldView f : *this)
        if (iequals(f.name, name)) return f.value;
    return {};
}

ReplyHead::Parse ReplyHead::parse(std::string_view in, std::size_t limit, bool headRequest, std::size_t& used) {
    if (!held_) {
        held_ = true;
        takeSpare(text_, slots_, kTextReserve, kFieldsReserve);
    }
    for (;;) {
        // A line that arrives in many reads is searched once, not again
        // from its start with each.
        const std::size_t lf = in.find('\n', std::max(next_, searched_));
        if (lf == std::string_view::npos) {
            searched_ = in.size();
            return in.size() > limit ? Parse::malformed : Parse::needMore;
        }
        if (lf + 1 > limit || lf == next_ || in[lf - 1] != '\r') return Parse::malformed;
        const std::size_t at = next_;
        const std::string_view line = in.substr(at, lf - 1 - at);
        next_ = lf + 1;
        if (at == 0) {
            if (!statusLine(line)) return Parse::malformed;
        } else if (line.empty()) {
            keep(in, next_);
            if (!settle(headRequest)) return Parse::malformed;
            used = next_;
            return Parse::complete;
        } else if (!(isBlank(line.front()) ? folded(in, line) : field(line, at))) {
            return Parse::malformed;
        }
    }
}

// HTTP/1.D SP DDD SP reason, of HTTP/1.0 or 1.1
bool ReplyHead::statusLine(std::string_view line) {
    if (line.size() < kReasonAt || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
        line[12] != ' ')
        return false;
    const std::string_view reason = line.substr(kReasonAt);
    if (hasControl(reason)) return false;
    version_ = line[7] == '1' ? 11 : 10;
    status_ = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    reasonSize_ = reason.size();
    return true;
}

bool ReplyHead::field(std::string_view line, std::size_t at) {
    const std::size_t colon = tokenLengthInLine(line);
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (hasControl(value)) return false;
    slots_.push_back(ReplySlot{at, colon, at + static_cast<std::size_t>(value.data() - line.data()), value.size()});
    return true;
}

// The rest of the last field's value, joined to it by a space. Once
// joined, the last field's value ends `joined_`, so it grows in place.
bool ReplyHead::folded(std::string_view in, std::string_view line) {
    if (slots_.empty()) return false;
    const std::string_view more = trimSpace(line);
    if (hasControl(more)) return false;
    if (more.empty()) return true;
    ReplySlot& last = slots_.back();
    if (!(last.valueAt & kJoined)) {
        const std::size_t from = joined_.size();
        joined_.append(in.substr(last.valueAt, last.valueSize));
        last.valueAt = kJoined | from;
    }
    if (last.valueSize > 0) {
        joined_.push_back(' ');
        ++last.valueSize;
    }
    joined_.append(more);
    last.valueSize += more.size();
    return true;
}

void ReplyHead::keep(std::string_view in, std::size_t used) {
    text_.assign(in.substr(0, used));
    if (joined_.empty()) return;
    for (ReplySlot& s : slots_)
        if (s.valueAt & kJoined) s.valueAt = used + (s.valueAt & ~kJoined);
    text_.append(joined_);
}

bool ReplyHead::settle(bool headRequest) {
    bool close = false;
    bool keepAliveToken = false;
    std::size_t codings = 0;
    for (const FieldView f : *this) {
        if (iequals(f.name, "Content-Length")) {
            // One length, though it may be listed more than once.
            if (chunked_) return false;
            const auto n = listedLength(f.value);
            if (!n || (length_ && *length_ != *n)) return false;
            length_ = n;
        } else if (iequals(f.name, "Transfer-Encoding")) {
            // Chunks frame the body only as the last coding, and once.
            if (chunked_ || length_) return false;
            bool seen = false;
            everyListElement(f.value, [&](std::string_view e) {
                if (e.empty()) return true;
                ++codings;
                if (!seen && iequals(e, "chunked")) seen = chunked_ = true;
                else if (seen) chunked_ = false;
                return true;
            });
        } else if (iequals(f.name, "Connection") || iequals(f.name, "Proxy-Connection")) {
            const bool ok = everyListElement(f.value, [&](std::string_view e) {
                if (e.empty()) return true;
                if (!isToken(e)) return false;
                close = close || iequals(e, "close");
                keepAliveToken = keepAliveToken || iequals(e, "keep-alive");
                return true;
            });
            if (!ok) return false;
        }
    }
    otherCoding_ = codings > 0 && !(codings == 1 && chunked_);
    bodyless_ = headRequest || status_ / 100 == 1 || status_ == 204 || status_ == 304 ||
                (!chunked_ && length_ == std::uint64_t{0});
    const bool toClose = !bodyless_ && !chunked_ && !length_;
    keepAlive_ = (version_ >= 11 ? !close : keepAliveToken) && !toClose;
    if (bodyless_) chunked_ = false;
    return true;
}

}  // namespace qel::http
