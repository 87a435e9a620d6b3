/*
 * Keeps a message's fields as slots of offsets into one text, each name directly followed by its
 * value. The first add or reserve draws both buffers from the thread's spares, and destruction
 * offers them back. Lookups scan the slots in arrival order, while removal drops slots only, so
 * the text may hold bytes that no slot refers to.
 */
#include <algorithm>
#include <functional>

#include "http/flat_buffers.h"
#include "http/handler.h"

namespace qel::http {

namespace {

// What new buffers start with: most headers fit without growing them.
constexpr std::size_t kTextReserve = 1024;
constexpr std::size_t kFieldsReserve = 16;

}  // namespace

Headers::~Headers() {
    if (slots_.capacity() > 0) giveSpare(text_, slots_);
}

Headers::Headers(const Headers& other) {
    reserve(other.size(), other.bytes());
    // Adding field by field copies live fields alone; text left by removed ones stays behind in
    // other.
    for (const FieldView f : other) add(f.name, f.value);
}

Headers& Headers::operator=(const Headers& other) {
    if (this == &other) return *this;
    text_.clear();
    slots_.clear();
    reserve(other.size(), other.bytes());
    for (const FieldView f : other) add(f.name, f.value);
    return *this;
}

void Headers::hold() {
    if (slots_.capacity() == 0) takeSpare(text_, slots_, kTextReserve, kFieldsReserve);
}

std::string_view Headers::get(std::string_view name) const {
    for (const FieldView f : *this)
        if (iequals(f.name, name)) return f.value;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(begin(), end(), [&](const FieldView f) { return iequals(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const FieldView f : *this)
        if (iequals(f.name, name)) out.push_back(f.value);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    // The removed field's bytes stay in the text, so set("A", h.get("A")) still reads its value;
    // add() then copies it out.
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // A name or value taken from these very fields moves when the text
    // grows: those are copied out first.
    const char* const first = text_.data();
    const char* const last = first + text_.size();
    auto inside = [&](std::string_view s) {
        const std::less<const char*> before;
        return !s.empty() && !before(s.data(), first) && before(s.data(), last);
    };
    if (inside(name) || inside(value)) {
        const std::string copy = std::string(name).append(value);
        add(std::string_view(copy).substr(0, name.size()), std::string_view(copy).substr(name.size()));
        return;
    }
    hold();
    // The slot goes in before the text grows, as its offset is the old end: after a first field
    // "Host" with "abc" the next starts at 7.
    slots_.push_back(Slot{text_.size(), name.size(), value.size()});
    text_.append(name).append(value);
}

void Headers::remove(std::string_view name) {
    std::erase_if(slots_, [&](const Slot& s) { return iequals(viewOf(s).name, name); });
}

void Headers::reserve(std::size_t fields, std::size_t bytes) {
    // Must come first: hold() acts only while the slots have no capacity, which the reserve below
    // would give them.
    hold();
    slots_.reserve(slots_.size() + fields);
    text_.reserve(text_.size() + bytes);
}

std::size_t Headers::bytes() const {
    std::size_t n = 0;
    for (const Slot& s : slots_) n += s.nameSize + s.valueSize;
    return n;
}

}  // namespace qel::http
