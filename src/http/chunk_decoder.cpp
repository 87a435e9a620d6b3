#include "http/chunk_decoder.h"
#include "http/grammar.h"

#include <algorithm>
#include <cstdint>

namespace qel::http {

namespace {

unsigned hexValue(char c) {
    if (c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

}  // namespace

// Lines end in CRLF, or in a bare LF, which a recipient may take as one;
// a CR anywhere else stays in the text for the line's own check. limit
// counts the line end too.
bool ChunkDecoder::line(std::string_view in, std::size_t limit, std::string_view& text, std::size_t& used) {
    const std::size_t lf = in.substr(0, limit).find('\n');
    if (lf == std::string_view::npos) {
        if (in.size() >= limit) state_ = State::failed;
        return false;
    }
    used = lf + 1;
    text = in.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return true;
}

bool ChunkDecoder::sizeLine(std::string_view text) {
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (; i < text.size() && isHexDigit(text[i]); ++i) {
        if (size > (UINT64_MAX >> 4)) return false;
        size = (size << 4) | hexValue(text[i]);
    }
    if (i == 0) return false;
    // Extensions mean nothing to the proxy, which frames its own chunks;
    // they need only be plain text after a ";".
    std::string_view rest = text.substr(i);
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return false;
    // No control byte other than a tab is part of a framing line.
    if (hasControl(rest)) return false;
    left_ = size;
    state_ = size == 0 ? State::trailer : State::data;
    return true;
}

void ChunkDecoder::trailerLine(std::string_view text) {
    if (!text.empty() && isBlank(text.front())) {
        // A folded line continues the field before it, joined by a space.
        if (foldable_) {
            const std::string_view more = trimSpace(text);
            if (hasControl(more)) {
                trailers_.pop_back();
                foldable_ = false;
                return;
            }
            trailers_.back().value.append(" ").append(more);
        }
        return;
    }
    foldable_ = false;
    // Of a field line that is no field, or whose value holds a control
    // byte (a bare CR, a NUL, any a parser past the client may split or
    // stop at), only that field is lost: the body is whole either way.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    const std::string_view name = text.substr(0, colon);
    if (!isToken(name)) return;
    const std::string_view value = trimSpace(text.substr(colon + 1));
    if (hasControl(value)) return;
    trailers_.push_back(Field{std::string(name), std::string(value)});
    foldable_ = true;
}

ChunkDecoder::Step ChunkDecoder::next(std::string_view in) {
    Step step;
    for (;;) {
        const std::string_view rest = in.substr(step.skip);
        switch (state_) {
        case State::done:
        case State::failed:
            return step;
        case State::data: {
            if (rest.empty()) return step;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
            left_ -= n;
            if (left_ == 0) state_ = State::dataEnd;
            step.data = rest.substr(0, n);
            return step;
        }
        case State::dataEnd:
            if (rest.empty() || rest == "\r") return step;
            if (rest.starts_with("\r\n")) {
                step.skip += 2;
            } else if (rest.front() == '\n') {
                step.skip += 1;
            } else {
                state_ = State::failed;
                return step;
            }
            state_ = State::size;
            break;
        case State::size: {
            std::string_view text;
            std::size_t used = 0;
            if (!line(rest, kLineLimit, text, used)) return step;
            if (!sizeLine(text)) {
                state_ = State::failed;
                return step;
            }
            step.skip += used;
            break;
        }
        case State::trailer: {
            std::string_view text;
            std::size_t used = 0;
            if (!line(rest, kTrailerLimit - trailerBytes_, text, used)) return step;
            step.skip += used;
            trailerBytes_ += used;
            if (text.empty()) {
                state_ = State::done;
                return step;
            }
            trailerLine(text);
            break;
        }
        }
    }
}

}  // namespace qel::http
