// The handler shape every part of the launcher speaks: a request and a
// response writer. This header stays free of Asio and Beast so that the
// gateway, the pairing gate and the reset check compile quickly and can be
// read without knowing the HTTP machinery underneath.
//
// Handlers run on the server's event loops and must not block them. A
// handler that has to wait (for a request body, a pause, a file, a lock
// that may be held long) hands the rest of its work on with one of the
// continuations at the end of this header and returns; the connection
// carries on with it, and the request and writer stay valid until the reply
// is finished.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "http/flat_buffers.h"

namespace qel::http {

struct Field {
    std::string name;
    std::string value;
};

// One field of a Headers, as views into it: valid until it changes.
struct FieldView {
    std::string_view name;
    std::string_view value;
};

// Header fields in arrival order; names compare without regard to case.
// Kept flat, every name and value in one text whose buffers go on to the
// next Headers made on the thread (flat_buffers.h), so building or copying one
// costs no allocation per field, and as a rule none at all.
class Headers {
    struct Slot {
        std::size_t at;   // the name, with the value right after it
        std::size_t nameSize;
        std::size_t valueSize;
    };

public:
    Headers() = default;
    ~Headers();
    Headers(const Headers& other);
    Headers& operator=(const Headers& other);
    Headers(Headers&&) noexcept = default;
    Headers& operator=(Headers&&) noexcept = default;

    using const_iterator = SlotIterator<Headers, Slot, FieldView>;

    // First value of the name, or "" when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // Removes every field whose name drop(std::string_view) picks.
    template <typename Drop>
    void removeIf(Drop&& drop) {
        std::erase_if(slots_, [&](const Slot& s) { return drop(viewOf(s).name); });
    }
    // Room for this many more fields of this many bytes of names and values.
    void reserve(std::size_t fields, std::size_t bytes);

    const_iterator begin() const { return {this, slots_.begin()}; }
    const_iterator end() const { return {this, slots_.end()}; }
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    // The bytes of every name and value held.
    std::size_t bytes() const;

private:
    friend const_iterator;
    // Spare buffers from the thread when it holds none yet.
    void hold();
    FieldView viewOf(const Slot& s) const {
        return {std::string_view(text_).substr(s.at, s.nameSize),
                std::string_view(text_).substr(s.at + s.nameSize, s.valueSize)};
    }

    // A removed field leaves its text behind: removals are rare and few.
    std::string text_;
    std::vector<Slot> slots_;
};

using qel::iequals;

// Per-request values that no client can set, because they live on the
// request object and never in its headers.
enum class ctxKey : int { resetVerified = 1 };

struct Conn;   // the server's connection, opaque outside the HTTP layer

struct Request {
    std::string method;
    std::string target;       // as sent on the request line
    std::string path;         // decoded path
    std::string rawQuery;     // without "?"
    unsigned version = 11;    // 10 or 11
    Headers headers;
    std::string peer;         // TCP peer: "a.b.c.d:port" or "[v6]:port"
    // That peer is this computer: in 127.0.0.0/8 (IPv4-mapped too) or ::1.
    // Read from the socket's address once per connection.
    bool loopbackPeer = false;
    // Body framing as the client declared it (a chunked body has no length).
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    std::map<ctxKey, std::any> context;

    // The body is read with withBody(). It puts a body that was read back in its place, framed by its length, so
    // the next handler (the proxy) sends exactly these bytes on.
    void replaceBody(std::string body);
    const std::optional<std::string>& replacedBody() const { return replaced_; }

    Conn* conn = nullptr;

private:
    std::optional<std::string> replaced_;
};

// The reply side of one request. Writes are buffered until flush() or the
// end of the request's work; a reply that was never flushed gets a
// Content-Length, a flushed one is sent chunked (HTTP/1.1) or
// close-delimited (HTTP/1.0). flush() fixes that framing; the bytes go out
// once the handler, or the continuation that flushed, returns to the
// connection, before the next continuation runs. Offloaded work writes the
// same way and never touches the socket itself.
class ResponseWriter {
public:
    explicit ResponseWriter(Conn& c) : conn_(c) {}
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    Headers& header() { return headers_; }
    // First call wins; later calls are ignored.
    void writeHeader(int status);
    // Returns false once the client can no longer be written to.
    bool write(std::string_view data);
    bool flush();
    // Close the connection after this reply.
    void closeAfterReply();
    // Handlers that relay someone else's reply must not gain a content type.
    void noDefaultContentType() { defaultType_ = false; }
    // Breaks the connection off at once: a reply under way reaches the
    // client visibly incomplete, never as a finished one.
    void abort();

    bool headerSent() const { return headerSent_; }
    Conn& conn() { return conn_; }

    // ---- used by the HTTP layer itself ----
    // Frames what is left (the header when not yet sent, the buffered body,
    // the end of a chunked body) and hands it to the connection.
    bool finish();
    // The connection was taken over (an upgraded tunnel) or the reply was
    // sent by other means (the proxy); the server adds nothing more.
    void markHijacked() { hijacked_ = true; }
    bool hijacked() const { return hijacked_; }
    void markReplied() { replied_ = true; }
    bool replied() const { return replied_; }
    // The status line and header block, deciding the reply's framing.
    // finalBody: the buffered body is all there is (it gets a length).
    // relayed: the fields of a reply relayed from elsewhere (the proxy's
    // backend), which follow the handler's own as if they were among them;
    // their names are tokens and their values free of control bytes
    // already, as a parser leaves them.
    // Written over `out`, or returned.
    void headerBlock(bool finalBody, std::span<const FieldView> relayed, std::string& out);
    std::string headerBlock(bool finalBody) {
        std::string out;
        headerBlock(finalBody, {}, out);
        return out;
    }
    bool chunkedOut() const { return chunkedOut_; }

private:
    // Sends head (may be empty) and the buffered body; last ends the reply.
    bool emit(const std::string& head, bool last);
    // Nothing more can be written: the connection broke or was taken over.
    bool broken() const;

    Conn& conn_;
    Headers headers_;
    std::string buffer_;
    int status_ = 0;
    std::int64_t declared_ = -1;   // Content-Length the reply went out with
    std::uint64_t bodyBytes_ = 0;  // body bytes the handler wrote
    bool headerSent_ = false;
    bool chunkedOut_ = false;
    bool defaultType_ = true;
    bool hijacked_ = false;
    bool replied_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// ---- continuations: how a handler waits without blocking a loop --------

// Reads the whole body through a limit on the loop, then calls then with
// it. Past the limit the result is the first limit bytes with ec set, and
// the connection closes after the reply; a client that breaks off gives ec
// and what arrived.
void withBody(ResponseWriter& w, Request& r, std::size_t limit,
              std::function<void(std::string body, std::error_code ec)> then);
// Runs work on a small pool of worker threads, where it may block (files,
// locks held long); the connection waits on its loop meanwhile and carries
// on there afterwards. The work may use the writer and leave further
// continuations, but the socket stays the loop's: what it writes goes out
// once it is done.
void offload(ResponseWriter& w, std::function<void()> work);
// Runs then on the loop once delay has passed; nothing is held meanwhile.
void after(ResponseWriter& w, std::chrono::milliseconds delay, std::function<void()> then);
// A handler or continuation that throws gets a 500 reply when none of its
// reply has been sent yet, and has its connection aborted otherwise; on the
// loop and in offloaded work alike.

// ---- helpers every handler uses -----------------------------------------

// An HTTP date in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the message plus one line feed.
void plainError(ResponseWriter& w, int status, std::string_view message);
// Status (301, 302, 303, 307, 308) with the Location header.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// Value of the first cookie of that name, nullopt when absent.
std::optional<std::string> cookie(const Request& r, std::string_view name);
// First value of the query parameter after URL-decoding, "" when absent.
std::string queryParam(const Request& r, std::string_view name);

// Exact-path route table, method-independent, safe to extend while served.
class ServeMux {
public:
    ServeMux();
    ~ServeMux();
    void handle(std::string path, Handler h);
    void serve(ResponseWriter& w, Request& r) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::http
