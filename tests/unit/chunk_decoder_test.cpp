// The chunked-body reader of the proxy's replies, fed each input whole and
// then byte by byte: where a read happens to split the input must not
// change what comes out.
#include <gtest/gtest.h>

#include <string>

#include "http/chunk_decoder.h"

namespace {

using qel::http::ChunkDecoder;

// The value more means that the input ran out while the decoder was neither done nor failed.
enum class End { done, failed, more };

struct Outcome {
    std::string body;
    std::string trailers;   // "name=value;" each
    End end = End::more;
    std::size_t left = 0;   // bytes after the body, untouched
};

// Feeds in pieces of at most `piece` bytes, keeping what the decoder has not
// taken in front of the next piece, as the proxy's buffer does.
Outcome decode(const std::string& input, std::size_t piece) {
    ChunkDecoder d;
    Outcome out;
    std::string buf;
    std::size_t fed = 0;
    for (;;) {
        const ChunkDecoder::Step s = d.next(buf);
        // The data lies in buf directly behind the skipped bytes, so it is copied out before both
        // are erased together.
        out.body.append(s.data);
        buf.erase(0, s.skip + s.data.size());
        // Leaves at once, so that bytes behind the end of the body stay in buf and are counted in
        // left.
        if (d.done() || d.failed()) break;
        // One step may hand out only part of what buf holds. The decoder is asked again until it
        // yields nothing, and only then is more input added.
        if (!s.data.empty()) continue;
        if (fed == input.size()) break;
        const std::size_t n = std::min(piece, input.size() - fed);
        buf.append(input, fed, n);
        fed += n;
    }
    out.end = d.done() ? End::done : d.failed() ? End::failed : End::more;
    for (const auto& f : d.trailers()) out.trailers += f.name + "=" + f.value + ";";
    // Counts what the decoder left in buf and what was never fed to it, so the sum does not depend
    // on the piece size.
    out.left = buf.size() + (input.size() - fed);
    return out;
}

TEST(ChunkDecoder, ReadsBodiesAndTrailersWhereverTheInputIsSplit) {
    const std::string longZeros(5000, '0');
    struct Case {
        const char* name;
        std::string input;
        std::string body;
        std::string trailers;
        End end;
        std::size_t left = 0;
    };
    const Case cases[] = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", "", End::done},
        {"upper-case hex, leading zeros", "000A\r\n0123456789\r\n00\r\n\r\n", "0123456789", "", End::done},
        {"extensions", "5;a=1;b=\"x y\"\r\nhello\r\n0;end\r\n\r\n", "hello", "", End::done},
        {"blank before an extension", "5 ;a\r\nhello\r\n0\r\n\r\n", "hello", "", End::done},
        {"bare LF everywhere", "5\nhello\n0\nX-T: 1\n\n", "hello", "X-T=1;", End::done},
        {"trailers", "2\r\nok\r\n0\r\nX-Sum: 42\r\nContent-Length: 99\r\n\r\n", "ok",
         "X-Sum=42;Content-Length=99;", End::done},
        {"folded trailer joined", "0\r\nX-A: one\r\n  two\r\n\r\n", "", "X-A=one two;", End::done},
        {"lines that are no field are left out", "0\r\nno colon\r\n: empty\r\nX A: b\r\nX-B:\tv \r\n\r\n", "",
         "X-B=v;", End::done},
        {"a bare CR loses only its field", "0\r\nX-A: a\rb\r\nX-B: c\r\n\r\n", "", "X-B=c;", End::done},
        {"any control byte loses only its field", "0\r\nX-A: \x11\r\nX-B: a\x7f\r\nX-C: c\r\n  \x01\r\nX-D: d\r\n\r\n", "",
         "X-D=d;", End::done},
        {"bytes after the body stay", "1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "a", "", End::done, 17},
        {"unfinished", "5\r\nhel", "hel", "", End::more},
        {"unfinished trailers", "0\r\nX-A: 1\r\n", "", "", End::more},
        {"size not hex", "zz\r\n", "", "", End::failed},
        {"no size", ";a\r\n", "", "", End::failed},
        {"negative size", "-1\r\n", "", "", End::failed},
        {"size overflows", "1ffffffffffffffff\r\nabc\r\n", "", "", End::failed},
        {"text after the size", "5 x\r\nhello\r\n0\r\n\r\n", "", "", End::failed},
        {"bare CR in a size line", "5\rx\r\nhello\r\n", "", "", End::failed},
        {"control byte in an extension", std::string("5;a\0b\r\nhello\r\n", 14), "", "", End::failed},
        {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", "abc", "", End::failed},
        {"CR without LF after data", "3\r\nabc\rX", "abc", "", End::failed},
        {"size line past its limit", "5;" + std::string(ChunkDecoder::kLineLimit, 'x') + "\r\n", "", "",
         End::failed},
        {"endless zeros", longZeros, "", "", End::failed},
        {"trailers past their limit", "0\r\n" + std::string(ChunkDecoder::kTrailerLimit, 'x'), "", "",
         End::failed},
        {"many trailers past their limit", "0\r\n" + [] {
             std::string t;
             while (t.size() <= ChunkDecoder::kTrailerLimit) t += "X-F: 0123456789\r\n";
             return t;
         }() + "\r\n",
         "", "", End::failed},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Outcome o = decode(c.input, piece);
            EXPECT_EQ(o.body, c.body);
            EXPECT_EQ(o.end, c.end);
            if (c.end == End::done) {
                EXPECT_EQ(o.trailers, c.trailers);
                EXPECT_EQ(o.left, c.left);
            }
        }
    }
}

}  // namespace
