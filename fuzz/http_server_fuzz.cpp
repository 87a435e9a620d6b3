// Arbitrary bytes, as one or more requests, through the real front handler
// over a real connection, with a stand-in backend behind it. Sanitizers
// catch memory faults; the checks below catch a reply that breaks HTTP.
//
// An input may hold the marker "<<flood>>": what follows it is then sent
// over and over, tens of mebibytes in all, as a client that never ends a
// line or a body does. Run with a malloc limit (scripts/run-fuzzers.sh), a
// server that buffers such a flood instead of giving up shows as a crash.
// Before that, "<<cut>>" marks where the input pauses, so that the server
// reads what came before it on its own: where a read ends must not change
// what a request is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "launcher/gateway.h"
#include "launcher/host_guard.h"

namespace {

using namespace qel;

// The backend stand-in answers every request with what it was sent, so
// the proxy path runs end to end on every input that gets that far.
void echoBackend(http::ResponseWriter& w, http::Request& r) {
    w.header().set("Server", "QELInvoice/fuzz");
    http::withBody(w, r, 1u << 20, [&w, &r](std::string body, std::error_code) {
        w.write(r.method + " " + r.target + "\n" + body);
    });
}

int frontPort() {
    static const int port = [] {
        // Network access settings and the owner key live in the user folder;
        // keep them away from the real one.
        char dir[] = "/tmp/qel-fuzz-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        ::setenv("QEL_USERDIR", dir, 1);
        ::setenv("QEL_LAN_PORT", "0", 1);

        auto up = http::listenTcp("127.0.0.1:0");
        auto front = http::listenTcp("127.0.0.1:0");
        if (!up || !front) std::abort();
        const std::string upstream = "http://127.0.0.1:" + std::to_string((*up)->port());
        http::serve(*up, echoBackend);
        http::ServerOptions opts;
        opts.readHeaderTimeout = std::chrono::milliseconds(500);
        opts.bodyIdleTimeout = std::chrono::milliseconds(500);
        http::serve(*front, guardHost(gate(upstream)), opts);
        return (*front)->port();
    }();
    return port;
}

constexpr std::string_view kFloodMarker = "<<flood>>";
constexpr std::string_view kCutMarker = "<<cut>>";
// Long enough, as a rule, for the server to read what came before a cut.
constexpr auto kCutPause = std::chrono::milliseconds(2);
constexpr std::size_t kFloodBytes = 32u << 20;

// Only the replies' opening is checked. A flood of pipelined requests is
// answered one reply each, far past the malloc limit if all were kept.
constexpr std::size_t kRepliesKept = 64u << 10;

void keepReply(std::string& replies, const char* data, std::size_t n) {
    if (replies.size() < kRepliesKept) replies.append(data, std::min(n, kRepliesKept - replies.size()));
}

// A flood the server keeps taking in at the pace it answers is a client
// being served (pipelined requests are); sent to the end it would take
// minutes, so it is cut off after this long. A server that reads ahead
// without bound passes the malloc limit within about a tenth of a second.
constexpr auto kFloodTime = std::chrono::milliseconds(500);

// Sends the input (and its flood) while taking in the replies, so that a
// server answering a request it has not read whole never blocks the sender.
// False when the server stopped reading without closing, or took the flood
// in for longer than it is sent: a server may leave a body unread while
// its handler waits, so nothing is concluded.
bool sendInput(int fd, std::string_view input, std::string& replies) {
    std::string_view marked = input;
    std::string block;
    if (const std::size_t at = input.find(kFloodMarker); at != std::string_view::npos) {
        marked = input.substr(0, at);
        const std::string_view unit = input.substr(at + kFloodMarker.size());
        if (!unit.empty())
            while (block.size() < 65536) block.append(unit);
    }
    // What is sent once, without its cut marks, and where they were.
    std::string text;
    std::vector<std::size_t> cuts;
    for (std::size_t from = 0;;) {
        const std::size_t at = marked.find(kCutMarker, from);
        text.append(marked.substr(from, at - from));
        if (at == std::string_view::npos) break;
        cuts.push_back(text.size());
        from = at + kCutMarker.size();
    }
    std::size_t onceSent = 0, nextCut = 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t flooded = 0;
    std::size_t blockAt = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const auto floodEnd = lastProgress + kFloodTime;
    char buf[8192];
    for (;;) {
        const bool onceLeft = onceSent < text.size();
        const bool floodLeft = !block.empty() && flooded < kFloodBytes;
        if (!onceLeft && !floodLeft) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgress > std::chrono::seconds(2) || (!onceLeft && now > floodEnd)) return false;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;   // the server closed: nothing more is read
            if (n > 0) keepReply(replies, buf, static_cast<std::size_t>(n));
        }
        if (p.revents & (POLLERR | POLLHUP)) return true;
        if (!(p.revents & POLLOUT)) continue;
        while (onceLeft && nextCut < cuts.size() && cuts[nextCut] <= onceSent) {
            ++nextCut;
            std::this_thread::sleep_for(kCutPause);
        }
        const std::size_t onceTo = nextCut < cuts.size() ? cuts[nextCut] : text.size();
        const std::string_view piece = onceLeft ? std::string_view(text).substr(onceSent, onceTo - onceSent)
                                                : std::string_view(block).substr(blockAt);
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
        if (n <= 0) continue;
        lastProgress = std::chrono::steady_clock::now();
        const auto sent = static_cast<std::size_t>(n);
        if (onceLeft) {
            onceSent += sent;
        } else {
            flooded += sent;
            blockAt = (blockAt + sent) % block.size();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int port = frontPort();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string replies;
    if (!sendInput(fd, std::string_view(reinterpret_cast<const char*>(data), size), replies)) {
        ::close(fd);
        return 0;
    }
    ::shutdown(fd, SHUT_WR);
    // Read the replies until the server closes; it must, since the input has
    // ended. A server that keeps the connection open past the deadline hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "server kept a finished connection open\n");
            std::abort();
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        keepReply(replies, buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Whatever came back must be HTTP replies, never raw backend bytes.
    if (!replies.empty() && replies.compare(0, 9, "HTTP/1.1 ") != 0 && replies.compare(0, 9, "HTTP/1.0 ") != 0)
        std::abort();
    return 0;
}
