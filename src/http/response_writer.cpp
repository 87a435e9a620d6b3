// The reply side: buffering, framing (Content-Length, chunked or
// close-delimited), HEAD, the default content type and keep-alive.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/beast/http/status.hpp>

#include "http/asio_names.h"
#include "http/conn.h"

namespace qel::http {


namespace {

// A handler's unflushed reply is held whole so it can go out with a
// Content-Length; past this much it starts streaming instead.
constexpr std::size_t kUnflushedLimit = 64 * 1024;
// Once streaming, small writes are gathered up to this before a chunk.
constexpr std::size_t kStreamBuffer = 4 * 1024;

}  // namespace

std::string httpDate(std::time_t t) {
    using namespace std::chrono;
    static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto now = floor<seconds>(system_clock::from_time_t(t));
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const weekday wd{day};
    const hh_mm_ss hms{now - day};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[wd.c_encoding()],
                  static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return out;
}

namespace {

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}


std::optional<std::uint64_t> parseLength(std::string_view v) {
    v = trimSpace(v);
    std::uint64_t n = 0;
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
    if (headerSent_ || status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
}

bool ResponseWriter::broken() const { return hijacked_ || conn_.closing() == Closing::broken; }

void ResponseWriter::closeAfterReply() { conn_.mark(Closing::afterReply); }

bool ResponseWriter::write(std::string_view data) {
    if (broken()) return false;
    if (status_ == 0) status_ = 200;
    if (data.empty() || !bodyAllowedForStatus(status_)) return true;
    if (headerSent_ && declared_ >= 0 && bodyBytes_ + data.size() > static_cast<std::uint64_t>(declared_))
        return false;
    bodyBytes_ += data.size();
    if (conn_.req().head) return true;   // counted for Content-Length, never sent
    buffer_.append(data);
    if (buffer_.size() >= (headerSent_ ? kStreamBuffer : kUnflushedLimit)) return flush();
    return true;
}

bool ResponseWriter::flush() {
    if (broken()) return false;
    if (status_ == 0) status_ = 200;
    std::string head;
    if (!headerSent_) head = headerBlock(false);
    if (head.empty() && buffer_.empty()) return true;
    return emit(head, false);
}

bool ResponseWriter::finish() {
    if (hijacked_ || replied_) return true;
    if (broken()) return false;
    if (status_ == 0) status_ = 200;
    std::string head;
    if (!headerSent_) head = headerBlock(true);
    // A reply shorter than it declared leaves the client waiting for the
    // rest; only closing tells it there is none.
    if (declared_ >= 0 && bodyBytes_ != static_cast<std::uint64_t>(declared_)) closeAfterReply();
    return emit(head, true);
}

void ResponseWriter::abort() { conn_.abort(); }

std::string ResponseWriter::headerBlock(bool finalBody) {
    headerSent_ = true;
    RequestState& req = conn_.req();
    req.replyStarted = true;
    Headers& h = headers_;
    const bool allowed = bodyAllowedForStatus(status_);
    const bool head = req.head;

    // The framing is the server's to choose.
    h.remove("Transfer-Encoding");
    std::optional<std::uint64_t> declared;
    if (h.has("Content-Length")) {
        declared = parseLength(h.get("Content-Length"));
        if (!declared) h.remove("Content-Length");
    }
    if (hasToken(h, "Connection", "close")) closeAfterReply();

    if (!allowed) {
        if (status_ != 304) h.remove("Content-Length");
        declared.reset();
    } else {
        if (defaultType_ && !h.has("Content-Type") && (!finalBody || bodyBytes_ > 0))
            h.set("Content-Type", "text/plain; charset=utf-8");
        if (finalBody) {
            if (!declared && !(head && bodyBytes_ == 0)) {
                h.set("Content-Length", std::to_string(bodyBytes_));
                declared = bodyBytes_;
            }
        } else if (!declared && !head) {
            if (req.version == 11) {
                chunkedOut_ = true;
                h.set("Transfer-Encoding", "chunked");
            } else {
                closeAfterReply();   // the body ends where the connection does
            }
        }
        if (declared && !head) {
            declared_ = static_cast<std::int64_t>(*declared);
            if (buffer_.size() > *declared) {
                buffer_.resize(*declared);
                bodyBytes_ = *declared;
            }
        }
    }

    // A body the handler left unread decides whether the connection can
    // carry another request, so say so now rather than close unannounced.
    if (!conn_.drainable(kDrainLimit)) closeAfterReply();
    h.remove("Connection");
    if (conn_.closing() != Closing::open)
        h.set("Connection", "close");
    else if (req.version == 10)
        h.set("Connection", "keep-alive");
    if (!h.has("Date")) h.set("Date", httpDate(std::time(nullptr)));

    std::string_view reason;
    if (const auto known = bhttp::int_to_status(static_cast<unsigned>(status_)); known != bhttp::status::unknown)
        reason = bhttp::obsolete_reason(known);
    // Sized once: grown field by field, the head would be reallocated
    // several times for every reply.
    std::size_t size = std::string_view("HTTP/1.1 \r\n\r\n").size() + 12 + reason.size();
    for (const FieldView f : h) size += f.name.size() + f.value.size() + 4;
    std::string out;
    out.reserve(size);
    out += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const FieldView f : h)
        if (validFieldName(f.name)) appendField(out, f.name, f.value);
    out += "\r\n";
    return out;
}

bool ResponseWriter::emit(const std::string& head, bool last) {
    const std::string_view data = (conn_.req().head || !bodyAllowedForStatus(status_)) ? std::string_view{} : buffer_;
    std::array<char, 24> sizeLine{};
    std::string_view sizeText;
    std::string_view tail;
    if (chunkedOut_) {
        if (!data.empty()) sizeText = chunkSizeLine(sizeLine, data.size());
        tail = data.empty() ? "" : "\r\n";
        if (last) tail = data.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    }
    // The loop sends the outbox once the handler's current step is done.
    conn_.queue(head, sizeText, data, tail);
    buffer_.clear();
    return conn_.closing() != Closing::broken;
}

}  // namespace qel::http
