// The reply side: buffering, framing (Content-Length, chunked or
// close-delimited), HEAD, the default content type and keep-alive.
#include <array>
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

void ResponseWriter::headerBlock(bool finalBody, std::span<const FieldView> relayed, std::string& out) {
    headerSent_ = true;
    RequestState& req = conn_.req();
    req.replyStarted = true;
    const bool allowed = bodyAllowedForStatus(status_);
    const bool head = req.head;

    // What the handler's fields say, read in one pass. The framing and the
    // connection's fate are the server's to choose: their fields are left
    // out when the head is written, and the ones it chose go last.
    std::optional<std::string_view> lengthText;   // the first Content-Length
    bool typed = false;
    bool dated = false;
    std::size_t size = 0;
    auto eachField = [&](auto&& each) {
        for (const FieldView f : headers_) each(f);
        for (const FieldView f : relayed) each(f);
    };
    eachField([&](const FieldView f) {
        size += f.name.size() + f.value.size() + 4;
        if (iequals(f.name, "Content-Length")) {
            if (!lengthText) lengthText = f.value;
        } else if (iequals(f.name, "Content-Type")) {
            typed = true;
        } else if (iequals(f.name, "Date")) {
            dated = true;
        } else if (iequals(f.name, "Connection") && listHasToken(f.value, "close")) {
            closeAfterReply();
        }
    });
    std::optional<std::uint64_t> declared = lengthText ? listedLength(*lengthText) : std::nullopt;

    // Added after the handler's fields, in this order.
    std::string_view addedType;
    std::string addedLength;
    bool addedChunked = false;
    // The handler's length goes out only when the reply may carry one (a
    // 304 names the length of what it stands for), and as one field in its
    // plain form: a backend may list it twice or as "5, 5", which a client
    // may take for two lengths.
    if (declared && (allowed || status_ == 304)) addedLength = std::to_string(*declared);
    if (!allowed) {
        declared.reset();
    } else {
        if (defaultType_ && !typed && (!finalBody || bodyBytes_ > 0)) addedType = "text/plain; charset=utf-8";
        if (finalBody) {
            if (!declared && !(head && bodyBytes_ == 0)) {
                addedLength = std::to_string(bodyBytes_);
                declared = bodyBytes_;
            }
        } else if (!declared && !head) {
            if (req.version == 11) {
                chunkedOut_ = addedChunked = true;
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
    std::string_view connection;
    if (conn_.closing() != Closing::open) connection = "close";
    else if (req.version == 10) connection = "keep-alive";
    const std::string date = dated ? std::string() : httpDate(std::time(nullptr));

    std::string_view reason;
    if (const auto known = bhttp::int_to_status(static_cast<unsigned>(status_)); known != bhttp::status::unknown)
        reason = bhttp::obsolete_reason(known);
    // Sized once: grown field by field, the head would be reallocated
    // several times for every reply.
    size += std::string_view("HTTP/1.1 \r\n\r\n").size() + 12 + reason.size() + addedType.size() + addedLength.size() +
            connection.size() + date.size() + 4 * 24;
    out.clear();
    HeadWriter w(out, size);
    w.text(req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    w.text(std::to_string(status_));
    w.text(" ");
    w.text(reason);
    w.text("\r\n");
    auto chosenHere = [&](const FieldView f) {
        return iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection") ||
               iequals(f.name, "Content-Length");
    };
    for (const FieldView f : headers_)
        if (!chosenHere(f) && isToken(f.name)) w.field(f.name, f.value);
    for (const FieldView f : relayed)
        if (!chosenHere(f)) w.parsedField(f.name, f.value);
    if (!addedType.empty()) w.field("Content-Type", addedType);
    if (!addedLength.empty()) w.field("Content-Length", addedLength);
    if (addedChunked) w.field("Transfer-Encoding", "chunked");
    if (!connection.empty()) w.field("Connection", connection);
    if (!date.empty()) w.field("Date", date);
    w.text("\r\n");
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
