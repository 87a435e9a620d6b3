// A chunked body read as it arrives, for the proxy's replies. The proxy
// frames what it passes on itself, so it needs only the body bytes and the
// trailer fields; this reads them straight out of the connection's buffer,
// without copying the body, and bounds every framing line, so a backend
// that never ends one cannot make the buffer grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace qel::http {

class ChunkDecoder {
public:
    // A chunk-size line, extensions and line end included.
    static constexpr std::size_t kLineLimit = 4096;
    // The whole trailer section.
    static constexpr std::size_t kTrailerLimit = 64 * 1024;

    // What one look at the buffered bytes found: `skip` framing bytes,
    // then `data`, body bytes that follow them in the same input. The
    // caller drops skip + data.size() bytes from the front of its buffer
    // before the next call (the data once it has passed it on). No data
    // and neither done() nor failed(): more bytes are needed.
    struct Step {
        std::size_t skip = 0;
        std::string_view data;
    };
    Step next(std::string_view in);

    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }
    // The trailer fields, once done(); a line that is no field is left out.
    const std::vector<Field>& trailers() const { return trailers_; }

private:
    enum class State { size, data, dataEnd, trailer, done, failed };
    // One framing line at the front of in: its text without the line end
    // and the bytes it takes, or false when it is not all there yet.
    bool line(std::string_view in, std::size_t limit, std::string_view& text, std::size_t& used);
    bool sizeLine(std::string_view text);
    void trailerLine(std::string_view text);

    State state_ = State::size;
    std::uint64_t left_ = 0;             // of the current chunk
    std::size_t trailerBytes_ = 0;
    std::vector<Field> trailers_;
    bool foldable_ = false;              // the last line was a field kept
};

}  // namespace qel::http
