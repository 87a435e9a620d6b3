#include "core/json.h"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "core/text.h"

namespace qel {

std::string toJson(const boost::json::value& v) {
    std::string raw = boost::json::serialize(v);
    // These bytes can only stand inside strings, so replacing them in the
    // serialised text is the same as escaping them in every string.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                 (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<boost::json::value> firstJsonValue(std::string_view text, std::size_t* consumed) {
    // Bytes that are not UTF-8 are kept as they are rather than failing the
    // whole document: a key or token with a stray byte still decodes, and
    // the comparisons that follow decide what such bytes are worth.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, options);
    boost::system::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    if (!p.done()) {
        // A bare number at the very end needs the end of input to complete.
        p.finish(ec);
        if (ec || !p.done()) return std::nullopt;
    }
    if (consumed) *consumed = n;
    return p.release();
}

namespace {

template <typename F>
void eachMember(const boost::json::object& o, std::string_view name, F&& apply) {
    for (const auto& kv : o)
        if (iequals(std::string_view(kv.key().data(), kv.key().size()), name)) apply(kv.value());
}

}  // namespace

void decodeField(const boost::json::object& o, std::string_view name, bool& target) {
    eachMember(o, name, [&](const boost::json::value& v) {
        if (v.is_bool()) target = v.get_bool();
    });
}

void decodeField(const boost::json::object& o, std::string_view name, std::optional<bool>& target) {
    eachMember(o, name, [&](const boost::json::value& v) {
        if (v.is_bool()) target = v.get_bool();
    });
}

void decodeField(const boost::json::object& o, std::string_view name, std::string& target) {
    eachMember(o, name, [&](const boost::json::value& v) {
        if (v.is_string()) target.assign(v.get_string().data(), v.get_string().size());
    });
}

}  // namespace qel
