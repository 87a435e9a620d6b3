#include "core/json.h"

#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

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

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a decoded member name names the field. Letters compare as Unicode
// case folding has them, under which the Kelvin sign is one more k and the
// long s one more s; no other character folds onto an ASCII letter.
bool nameMatches(std::string_view name, std::string_view field) {
    std::size_t i = 0;
    for (char f : field) {
        const char want = asciiLower(f);
        if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else if (i < name.size() && asciiLower(name[i]) == want) {
            ++i;
        } else {
            return false;
        }
    }
    return i == name.size();
}

const JsonField* fieldNamed(std::initializer_list<JsonField> fields, std::string_view name) {
    for (const JsonField& f : fields)
        if (nameMatches(name, f.name)) return &f;
    return nullptr;
}

// The tokens of one JSON text, read forward without recursion.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::size_t pos() const { return i_; }
    // The next byte; a NUL at the end, which no token begins with either.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skipSpace() {
        while (i_ < s_.size() && isJsonSpace(s_[i_])) ++i_;
    }
    bool take(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Checks the number's form only: the launcher reads no number, and a
    // value out of any range is still valid JSON.
    bool number() {
        take('-');
        if (!take('0')) {
            if (!isDigit(peek())) return false;
            digits();
        }
        if (take('.')) {
            if (!isDigit(peek())) return false;
            digits();
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!isDigit(peek())) return false;
            digits();
        }
        return true;
    }

    // A string, decoded into out when one is given, else only checked.
    bool string(std::string* out) {
        if (!take('"')) return false;
        for (;;) {
            if (i_ >= s_.size()) return false;
            const char c = s_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                // Bytes that are not UTF-8 stay: a key or token with a
                // stray byte still decodes, and the comparisons that follow
                // decide what such bytes are worth.
                if (out) *out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char plain = 0;
            switch (s_[i_++]) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    auto cp = codePoint();
                    if (!cp) return false;
                    if (out) appendUtf8(*out, *cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

private:
    void digits() {
        while (isDigit(peek())) ++i_;
    }

    std::optional<char32_t> hex4() {
        if (s_.size() - i_ < 4) return std::nullopt;
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hexValue(s_[i_ + static_cast<std::size_t>(k)]);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<char32_t>(d);
        }
        i_ += 4;
        return v;
    }

    // After "\u": the character, a surrogate pair taken whole. A half that
    // is not part of a pair is U+FFFD, and whatever escape follows it is
    // read on its own, so "\ud800\ud800\udc00" is U+FFFD U+10000.
    std::optional<char32_t> codePoint() {
        const auto unit = hex4();
        if (!unit) return std::nullopt;
        if (*unit < 0xD800 || *unit > 0xDFFF) return unit;
        if (*unit <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            const auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            i_ = back;
        }
        return 0xFFFD;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

using MemberValue = std::variant<bool, std::string>;

void apply(const JsonField& f, const MemberValue& v) {
    if (const bool* b = std::get_if<bool>(&v)) {
        if (bool* const* t = std::get_if<bool*>(&f.target)) **t = *b;
        else if (std::optional<bool>* const* o = std::get_if<std::optional<bool>*>(&f.target)) **o = *b;
    } else if (std::string* const* t = std::get_if<std::string*>(&f.target)) {
        **t = std::get<std::string>(v);
    }
}

}  // namespace

std::optional<std::size_t> decodeJson(std::string_view text, std::initializer_list<JsonField> fields) {
    Reader r(text);
    // The containers open around the reading point, innermost last. One byte
    // a level on the heap is all the nesting costs, so no depth is refused.
    std::string open;
    // What the top-level object said, in document order; applied only once
    // the whole value has proved valid, so a broken document changes nothing.
    std::vector<std::pair<const JsonField*, MemberValue>> said;
    // The field the next value fills: set by a name of the top-level object.
    const JsonField* member = nullptr;

    enum class Next { value, name, afterValue };
    Next next = Next::value;
    for (;;) {
        if (next == Next::afterValue) {
            if (open.empty()) break;
            r.skipSpace();
            const char close = open.back() == '{' ? '}' : ']';
            if (r.take(',')) next = open.back() == '{' ? Next::name : Next::value;
            else if (r.take(close)) open.pop_back();
            else return std::nullopt;
            continue;
        }
        r.skipSpace();
        if (next == Next::name) {
            std::string name;
            const bool top = open.size() == 1;
            if (!r.string(top ? &name : nullptr)) return std::nullopt;
            r.skipSpace();
            if (!r.take(':')) return std::nullopt;
            if (top) member = fieldNamed(fields, name);
            next = Next::value;
            continue;
        }
        const JsonField* field = std::exchange(member, nullptr);
        const bool wantsString = field && std::holds_alternative<std::string*>(field->target);
        const char c = r.peek();
        next = Next::afterValue;
        if (c == '{' || c == '[') {
            r.take(c);
            open += c;
            r.skipSpace();
            if (r.take(c == '{' ? '}' : ']')) open.pop_back();
            else next = c == '{' ? Next::name : Next::value;
        } else if (c == '"') {
            std::string s;
            if (!r.string(wantsString ? &s : nullptr)) return std::nullopt;
            if (wantsString) said.emplace_back(field, std::move(s));
        } else if (c == 't' || c == 'f') {
            if (!r.word(c == 't' ? "true" : "false")) return std::nullopt;
            if (field && !wantsString) said.emplace_back(field, c == 't');
        } else if (c == 'n') {
            // null leaves the field as it was.
            if (!r.word("null")) return std::nullopt;
        } else if (!r.number()) {
            return std::nullopt;
        }
    }
    for (const auto& [field, value] : said) apply(*field, value);
    return r.pos();
}

}  // namespace qel
