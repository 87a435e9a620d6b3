#include "http/reply_head.h"

#include <algorithm>


#include "http/grammar.h"

namespace qel::http {

namespace {

// What a head's buffers start with: a backend's reply head fits without
// growing them.
constexpr std::size_t kTextReserve = 1024;
constexpr std::size_t kFieldsReserve = 16;

// How many of the first characters are a token's.
std::size_t tokenLength(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    return n;
}

bool isToken(std::string_view s) { return !s.empty() && tokenLength(s) == s.size(); }

}  // namespace

ReplyHead::~ReplyHead() {
    if (held_) giveSpare(text_, slots_);
}

void ReplyHead::clear() {
    text_.clear();
    slots_.clear();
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
        const std::string_view line = in.substr(next_, lf - 1 - next_);
        const bool first = next_ == 0;
        next_ = lf + 1;
        if (first) {
            if (!statusLine(line)) return Parse::malformed;
        } else if (line.empty()) {
            if (!settle(headRequest)) return Parse::malformed;
            used = next_;
            return Parse::complete;
        } else if (!(isBlank(line.front()) ? folded(line) : field(line))) {
            return Parse::malformed;
        }
    }
}

// HTTP/1.D SP DDD SP reason, of HTTP/1.0 or 1.1
bool ReplyHead::statusLine(std::string_view line) {
    if (line.size() < 13 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
        line[12] != ' ')
        return false;
    const std::string_view reason = line.substr(13);
    if (hasControl(reason)) return false;
    version_ = line[7] == '1' ? 11 : 10;
    status_ = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    text_.assign(reason);
    reasonSize_ = reason.size();
    return true;
}

bool ReplyHead::field(std::string_view line) {
    const std::size_t colon = tokenLength(line);
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (hasControl(value)) return false;
    slots_.push_back(ReplySlot{text_.size(), name.size(), value.size()});
    text_.append(name).append(value);
    return true;
}

// The rest of the last field's value, joined to it by a space. The last
// field's value ends the text, so it grows in place.
bool ReplyHead::folded(std::string_view line) {
    if (slots_.empty()) return false;
    const std::string_view more = trimSpace(line);
    if (hasControl(more)) return false;
    if (more.empty()) return true;
    ReplySlot& last = slots_.back();
    if (last.valueSize > 0) {
        text_.push_back(' ');
        ++last.valueSize;
    }
    text_.append(more);
    last.valueSize += more.size();
    return true;
}

bool ReplyHead::settle(bool headRequest) {
    bool close = false;
    bool keepAliveToken = false;
    std::size_t codings = 0;
    for (const FieldView f : *this) {
        if (iequals(f.name, "Content-Length")) {
            // One length, though it may be listed more than once.
            if (chunked_) return false;
            const bool ok = everyListElement(f.value, [&](std::string_view e) {
                const auto n = decimal(e);
                if (!n || (length_ && *length_ != *n)) return false;
                length_ = n;
                return true;
            });
            if (!ok) return false;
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
