// What the POSIX files of the platform layer share.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace qel::platform::detail {

// "<what> <subject>: <the system's message for err>", the shape of every
// failure this side reports ("open /x/y: No such file or directory").
inline Failure systemFailure(std::string_view what, std::string_view subject, int err) {
    std::string text(what);
    text += ' ';
    text += subject;
    text += ": ";
    text += std::strerror(err);
    return Failure{std::move(text)};
}

}  // namespace qel::platform::detail
