#include <algorithm>

#include "http/handler.h"

namespace qel::http {

std::string_view Headers::get(std::string_view name) const {
    for (const Field& f : fields_)
        if (iequals(f.name, name)) return f.value;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Field& f : fields_)
        if (iequals(f.name, name)) out.push_back(f.value);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

}  // namespace qel::http
