// The running system on Windows: identity, environment, folders, the message
// box, limits and randomness.
#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/internal_windows.h"
#include "platform/platform.h"

namespace qel::platform {

namespace detail {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s, std::size_t len) {
    if (len == 0) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        text = narrow(buf, n);
    }
    if (buf) ::LocalFree(buf);
    if (text.empty()) text = "Winapi error #" + std::to_string(code);
    return text;
}

}  // namespace detail

namespace {

using detail::Handle;
using detail::isSeparator;
using detail::narrow;
using detail::systemFailure;
using detail::widen;

// What the launcher prints is byte for byte what it writes, as on every
// other system: the C runtime's text mode would turn the headless line's
// line feed into CR LF.
// (A GUI program started without redirection has no descriptors there.)
const bool kStdoutBinary = [] {
    for (FILE* stream : {stdout, stderr})
        if (const int fd = ::_fileno(stream); fd >= 0) ::_setmode(fd, _O_BINARY);
    return true;
}();

}  // namespace

// ---- identity ----------------------------------------------------------------

std::string osArch() { return "windows/amd64"; }
int processId() { return static_cast<int>(::GetCurrentProcessId()); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_s(&out, &t);
    return out;
}

std::tm utcTime(std::time_t t) {
    std::tm out{};
    ::gmtime_s(&out, &t);
    return out;
}

// ---- environment -------------------------------------------------------------

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // Zero is both "unset" and "set to nothing"; only the error code
            // tells them apart.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) return narrow(buf.data(), n);
        buf.assign(n, L'\0');   // n counts the terminator when it did not fit
    }
}

std::string envOr(const std::string& name) { return getEnv(name).value_or(std::string()); }

// ---- folders -------------------------------------------------------------------

std::string userConfigBase() { return envOr("AppData"); }

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    // "C:\Temp\" loses its separator; a bare root ("C:\") keeps it.
    while (n > 3 && isSeparator(buf[n - 1])) --n;
    return narrow(buf, n);
}

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return systemFailure("GetModuleFileName", "of the launcher", ::GetLastError());
        if (n < buf.size()) return narrow(buf.data(), n);
        if (buf.size() >= 32768) return systemFailure("GetModuleFileName", "of the launcher", ERROR_FILENAME_EXCED_RANGE);
        buf.resize(buf.size() * 2);
    }
}

std::string absolutePath(const std::string& path) {
    const std::wstring w = widen(path);
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring buf(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return path;
    return cleanPath(narrow(buf.data(), n), '\\');
}

Result<std::string> resolvedPath(const std::string& path) {
    // No access is asked for: only the name the system holds for the file.
    // Backup semantics let the handle be a folder.
    Handle f(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f.valid()) return systemFailure("open", path, ::GetLastError());
    DWORD n = ::GetFinalPathNameByHandleW(f.h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0) return systemFailure("resolve", path, ::GetLastError());
    std::wstring buf(n, L'\0');
    n = ::GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return systemFailure("resolve", path, ::GetLastError());
    if (n >= buf.size()) return systemFailure("resolve", path, ERROR_INSUFFICIENT_BUFFER);
    buf.resize(n);
    // The answer comes in the long-path form: "\\?\C:\x" or
    // "\\?\UNC\server\share\x"; the launcher's paths are the plain forms.
    if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
    else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
    return cleanPath(narrow(buf), '\\');
}

Result<std::string> knownFolder(KnownFolder which) {
    // A missing variable gives no folder at all, rather than one relative
    // to whatever the current folder happens to be.
    switch (which) {
    case KnownFolder::desktop: {
        const std::string profile = envOr("USERPROFILE");
        if (profile.empty()) return Failure{"desktop folder: USERPROFILE is not set"};
        return joinPath({profile, "Desktop"});
    }
    case KnownFolder::programsMenu: {
        const std::string appData = envOr("APPDATA");
        if (appData.empty()) return Failure{"start menu folder: APPDATA is not set"};
        return joinPath({appData, "Microsoft\\Windows\\Start Menu\\Programs"});
    }
    }
    return Failure{"unknown folder"};
}

// ---- user interaction ----------------------------------------------------------

namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// Bound by name at the first box, so a launcher that never shows one never
// loads the windowing library at all.
MessageBoxWFn messageBoxW() {
    static const MessageBoxWFn fn = [] {
        HMODULE user32 = ::LoadLibraryW(L"user32.dll");
        if (!user32) return MessageBoxWFn(nullptr);
        return reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")));
    }();
    return fn;
}

// The style values the boxes have always been shown with: error, Yes/No
// question, information.
static_assert(MB_ICONERROR == 16 && (MB_YESNO | MB_ICONQUESTION) == 36 && MB_ICONINFORMATION == 64);

UINT boxStyle(BoxKind kind) {
    switch (kind) {
    case BoxKind::error: return MB_ICONERROR;
    case BoxKind::question: return MB_YESNO | MB_ICONQUESTION;
    case BoxKind::information: return MB_ICONINFORMATION;
    }
    return MB_OK;
}

BoxAnswer boxAnswer(int pressed) {
    switch (pressed) {
    case IDOK: return BoxAnswer::ok;
    case IDYES: return BoxAnswer::yes;
    case IDNO: return BoxAnswer::no;
    default: return BoxAnswer::none;
    }
}

}  // namespace

BoxAnswer msgBox(const std::string& text, BoxKind kind, const std::string& caption) {
    MessageBoxWFn fn = messageBoxW();
    if (!fn) return BoxAnswer::none;
    // A text with a NUL has no UTF-16 form with a terminator; the box then
    // shows no text rather than a truncated one.
    const bool textOk = text.find('\0') == std::string::npos;
    const std::wstring wtext = textOk ? widen(text) : std::wstring();
    const std::wstring wcaption = widen(caption);
    return boxAnswer(fn(nullptr, textOk ? wtext.c_str() : nullptr, wcaption.c_str(), boxStyle(kind)));
}

void blockForever() {
    for (;;) ::Sleep(INFINITE);
}

// Sockets are handles here, limited only by memory.
void raiseOpenFileLimit() {}

// ---- randomness ----------------------------------------------------------------

void secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
        if (::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            std::fputs("secure random source failed\n", stderr);
            std::abort();
        }
        p += chunk;
        n -= chunk;
    }
}

}  // namespace qel::platform
