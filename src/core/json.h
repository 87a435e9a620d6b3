// The launcher's one JSON helper: how it writes JSON and how leniently it
// reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qel {

// Compact text; <, > and & (and U+2028, U+2029) inside strings are written
// as \u escapes so the text is safe to embed in HTML.
std::string toJson(const boost::json::value& v);

// The first JSON value of the text (white space before it allowed, anything
// after it ignored); nullopt when the text does not begin with one.
// consumed receives where the value ended.
std::optional<boost::json::value> firstJsonValue(std::string_view text, std::size_t* consumed = nullptr);

// Lenient field decoding: every member whose name equals `name` without
// regard to letter case is applied in document order; null, and a member of
// the wrong type, leave the target as it was.
void decodeField(const boost::json::object& o, std::string_view name, bool& target);
void decodeField(const boost::json::object& o, std::string_view name, std::optional<bool>& target);
void decodeField(const boost::json::object& o, std::string_view name, std::string& target);

}  // namespace qel
