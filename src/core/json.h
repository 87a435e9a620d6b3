// The launcher's one JSON helper: how it writes JSON and how leniently it
// reads it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace qel {

// Compact text; <, > and & (and U+2028, U+2029) inside strings are written
// as \u escapes so the text is safe to embed in HTML.
std::string toJson(const boost::json::value& v);

// One field of a record that lenient decoding fills. The name is ASCII.
struct JsonField {
    std::string_view name;
    std::variant<bool*, std::optional<bool>*, std::string*> target;
};

// Decodes a record from the first JSON value of text: white space before it
// is allowed and nothing after it is looked at. When that value is an
// object, every member whose name equals a field's without regard to letter
// case (as Unicode folds it) is applied to that field in document order;
// null, and a value of the wrong type, leave the field as it was, and
// members no field names are skipped. When the text does not begin with a
// whole JSON value, or the value is no object, no field changes.
//
// Any valid JSON is read, however deeply it nests (the reader keeps its own
// stack, one byte per level); an escaped surrogate that is not part of a
// pair reads as U+FFFD, and bytes that are not UTF-8 stay as they are.
//
// Gives the offset where the first value ended, nullopt when there is none.
std::optional<std::size_t> decodeJson(std::string_view text, std::initializer_list<JsonField> fields);

}  // namespace qel
