// What a request must look like beyond what Beast's parser checks: how much
// chunked framing it may make the parser buffer, the syntax of its Host, and
// the protocol versions the parser refuses although HTTP has an answer for
// them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::http {

// The parser keeps an unfinished framing line buffered while it waits for
// its end, so each line is capped: a chunk-size line with its extensions,
// and each trailer line.
constexpr std::size_t kChunkLineLimit = 4096;
constexpr std::size_t kTrailerLineLimit = 8192;

// Watches the framing a chunked body's parser keeps buffered while it waits
// to see it whole: a chunk-size line (after the line break that ended the
// previous chunk's data), or the last chunk's line with the trailer section
// so far. Until the parser takes them, those bytes only grow at their end,
// so each byte is looked at once however the client splits its sends: a
// rescan per read would let a client that sends a byte at a time make the
// work grow with the square of what it sends.
class ChunkFramingCheck {
public:
    // pending: the bytes the parser left, the same as at the last call
    // with more at their end (reset() when the parser took some). True
    // while every line is within its cap and the trailer section within
    // trailerBudget.
    bool fits(std::string_view pending, std::size_t trailerBudget);
    void reset() { *this = {}; }

private:
    bool started_ = false;        // whether a leading line break is skipped is known
    bool inTrailers_ = false;     // the chunk-size line is whole
    std::size_t lineStart_ = 0;   // the unfinished line's first byte
    std::size_t trailersStart_ = 0;
    std::size_t scanned_ = 0;     // bytes already looked at for a line's end
};

// A Host field value: host[:port] as a URI's authority has it, without
// user information (an empty value included: it names no host). The port
// may be empty, as the URI syntax allows.
bool validHostField(std::string_view value);

enum class VersionCheck {
    bad,           // not a request line with "HTTP/" DIGIT "." DIGIT
    incomplete,    // the line has not arrived whole yet
    unsupported,   // a major version other than 1
    higherMinor,   // 1.2 to 1.9: served as 1.1, the highest this server speaks
};
// Looks at the request line at the start of head, after the parser refused
// its version. For higherMinor, minorAt is the offset of the minor digit.
VersionCheck checkRequestVersion(std::string_view head, std::size_t& minorAt);

}  // namespace qel::http
