// Chunked reply bodies come from the backend, which may be anything that
// listens on its port. Whatever the bytes and however reads split them, the
// decoder must read the same body and trailers, and never ask for more
// bytes while holding more than one framing line's worth undecided.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunk_decoder.h"

namespace {

struct Result {
    std::string body;
    std::string trailers;
    int end = 0;   // 0 more, 1 done, 2 failed
};

Result decode(std::string_view input, std::size_t piece) {
    qel::http::ChunkDecoder d;
    Result out;
    std::string buf;
    std::size_t fed = 0;
    for (;;) {
        const auto s = d.next(buf);
        out.body.append(s.data);
        buf.erase(0, s.skip + s.data.size());
        if (d.done() || d.failed()) break;
        if (!s.data.empty()) continue;
        if (buf.size() > qel::http::ChunkDecoder::kTrailerLimit) __builtin_trap();
        if (fed == input.size()) break;
        const std::size_t n = std::min(piece, input.size() - fed);
        buf.append(input.substr(fed, n));
        fed += n;
    }
    out.end = d.done() ? 1 : d.failed() ? 2 : 0;
    for (const auto& f : d.trailers()) out.trailers.append(f.name).append("\n").append(f.value).append("\n");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how reads split the rest.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Result whole = decode(input, input.size() + 1);
    const Result split = decode(input, piece);
    if (whole.end != split.end || whole.body != split.body) __builtin_trap();
    if (whole.end == 1 && whole.trailers != split.trailers) __builtin_trap();
    return 0;
}
