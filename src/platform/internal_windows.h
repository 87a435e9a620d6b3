// What the Windows files of the platform layer share. Every text crosses the
// layer as UTF-8 and is handed to the wide (UTF-16) Win32 calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace qel::platform::detail {

std::wstring widen(const std::string& s);
std::string narrow(const wchar_t* s, std::size_t len);
inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// The system's own wording for an error code, without the line break that
// FormatMessage puts at its end.
std::string systemMessage(DWORD code);
// "<what> <subject>: <the system's message for code>", the shape of every
// failure this side reports.
inline Failure systemFailure(std::string_view what, std::string_view subject, DWORD code) {
    std::string text(what);
    text += ' ';
    text += subject;
    text += ": ";
    text += systemMessage(code);
    return Failure{std::move(text)};
}

inline bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Closes a kernel handle on every way out.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h);
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

}  // namespace qel::platform::detail
