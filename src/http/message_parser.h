// Beast's HTTP/1 parser with the message kept flat: the start line and
// every field in one text buffer with a small table of where each piece
// lies. A field may take the whole header budget (Beast's own message
// stores a field's length in 16 bits, so a 64 KiB Cookie or
// Content-Security-Policy would not fit), and parsing a header costs no
// allocation per field: the buffers are reserved once and handed on, on
// the thread that used them, to the next message parsed there.
//
// The body goes through a caller's buffer as with Beast's buffer_body:
// get().body() says where the next bytes go and how much room is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>

#include "http/flat_buffers.h"

namespace qel::http {

// A parsed message's start line and fields, in arrival order. Trailer
// fields follow the header's. Views into it stay valid until the parser
// takes more of the message.
class FlatMessage {
public:
    // Where one field lies in the text.
    struct Slot {
        std::size_t at;   // the name, with the value right after it
        std::size_t nameSize;
        std::size_t valueSize;
        boost::beast::http::field known;
    };

    class FieldRef {
    public:
        FieldRef(const FlatMessage& m, const Slot& s) : m_(m), s_(s) {}
        boost::beast::http::field name() const { return s_.known; }
        std::string_view name_string() const { return m_.text(s_.at, s_.nameSize); }
        std::string_view value() const { return m_.text(s_.at + s_.nameSize, s_.valueSize); }

    private:
        const FlatMessage& m_;
        const Slot& s_;
    };

    using const_iterator = SlotIterator<FlatMessage, Slot, FieldRef>;

    FlatMessage() = default;
    ~FlatMessage();
    FlatMessage(const FlatMessage&) = delete;
    FlatMessage& operator=(const FlatMessage&) = delete;

    // The request line's parts.
    std::string_view method_string() const { return text(0, startSize_); }
    std::string_view target() const { return text(startSize_, targetSize_); }
    // The status line's parts.
    unsigned result_int() const { return status_; }
    std::string_view reason() const { return text(0, startSize_); }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const { return version_; }

    const_iterator begin() const { return {this, slots_.begin()}; }
    const_iterator end() const { return {this, slots_.end()}; }
    std::size_t size() const { return slots_.size(); }
    // The bytes of every name and value, for sizing a copy.
    std::size_t fieldBytes() const { return text_.size() - startSize_ - targetSize_; }
    // The first value of a field Beast knows by name, or "".
    std::string_view operator[](boost::beast::http::field f) const;

    boost::beast::http::buffer_body::value_type& body() { return body_; }

private:
    template <bool>
    friend class MessageParser;
    friend const_iterator;

    FieldRef viewOf(const Slot& s) const { return {*this, s}; }

    std::string_view text(std::size_t at, std::size_t n) const { return std::string_view(text_).substr(at, n); }
    // The buffers, from the last message parsed on this thread when there is one.
    void take();
    void startLine(std::string_view first, std::string_view second);
    void addField(boost::beast::http::field known, std::string_view name, std::string_view value);
    // As buffer_body's reader: into the caller's buffer while it has room;
    // need_buffer once it is full, for the caller to take what is there.
    std::size_t putBody(std::string_view in, boost::system::error_code& ec);

    std::string text_;
    std::vector<Slot> slots_;
    std::size_t startSize_ = 0;    // the method, or the reason phrase
    std::size_t targetSize_ = 0;   // the request target
    unsigned status_ = 0;
    unsigned version_ = 11;
    bool held_ = false;   // the buffers are reserved (and go back when done)
    boost::beast::http::buffer_body::value_type body_;
};

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
public:
    using value_type = FlatMessage;

    MessageParser() = default;
    FlatMessage& get() { return msg_; }
    const FlatMessage& get() const { return msg_; }

private:
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using error_code = boost::system::error_code;
    // Beast hands its own string_view, which converts to the standard one.
    using text = boost::beast::string_view;

    void on_request_impl(verb, text method, text target, int version, error_code&) override {
        msg_.startLine(method, target);
        msg_.version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int code, text reason, int version, error_code&) override {
        msg_.startLine(reason, {});
        msg_.status_ = static_cast<unsigned>(code);
        msg_.version_ = static_cast<unsigned>(version);
    }
    void on_field_impl(field f, text name, text value, error_code&) override { msg_.addField(f, name, value); }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(text body, error_code& ec) override { return msg_.putBody(body, ec); }
    void on_chunk_header_impl(std::uint64_t, text, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, text body, error_code& ec) override { return msg_.putBody(body, ec); }
    void on_finish_impl(error_code&) override {}

    FlatMessage msg_;
};

using RequestParser = MessageParser<true>;

}  // namespace qel::http
