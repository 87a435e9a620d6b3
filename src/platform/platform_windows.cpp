// Windows side of the platform layer. Every text crosses the boundary as
// UTF-8 and is handed to the wide (UTF-16) Win32 calls.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

#include "core/paths.h"

namespace qel::platform {
namespace {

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

std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// The system's own wording for an error code, without the line break that
// FormatMessage puts at its end.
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

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What the launcher prints is byte for byte what it writes, as on every
// other system: the C runtime's text mode would turn the headless line's
// line feed into CR LF.
// (A GUI program started without redirection has no descriptors there.)
const bool stdoutBinary = [] {
    for (FILE* stream : {stdout, stderr})
        if (const int fd = ::_fileno(stream); fd >= 0) ::_setmode(fd, _O_BINARY);
    return true;
}();

}  // namespace

// ---- identity of the running system ---------------------------------------

std::string osArch() { return "windows/amd64"; }
char pathSeparator() { return '\\'; }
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

// ---- environment -----------------------------------------------------------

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

// ---- folders ---------------------------------------------------------------

std::string userConfigBase() { return envOr("AppData"); }

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    // "C:\Temp\" loses its separator; a bare root ("C:\") keeps it.
    while (n > 3 && isSeparator(buf[n - 1])) --n;
    return narrow(buf, n);
}

std::optional<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return narrow(buf.data(), n);
        if (buf.size() >= 32768) return std::nullopt;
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

std::optional<std::string> resolvedPath(const std::string& path) {
    // No access is asked for: only the name the system holds for the file.
    // Backup semantics let the handle be a folder.
    Handle f(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f.valid()) return std::nullopt;
    DWORD n = ::GetFinalPathNameByHandleW(f.h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = ::GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    // The answer comes in the long-path form: "\\?\C:\x" or
    // "\\?\UNC\server\share\x"; the launcher's paths are the plain forms.
    if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
    else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
    return cleanPath(narrow(buf), '\\');
}

std::string pythonPath(const std::string& resources) { return joinPath({resources, "python", "pythonw.exe"}); }

// ---- files -----------------------------------------------------------------

bool exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    const std::wstring w = widen(path);
    // Every prefix that ends before a separator is tried; the drive or the
    // \\server\share part refuses to be created, which is harmless, and only
    // the final outcome counts.
    for (std::size_t i = 1; i <= w.size(); ++i) {
        if (i < w.size() && !isSeparator(w[i])) continue;
        if (isSeparator(w[i - 1])) continue;
        ::CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
    }
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool renameReplace(const std::string& from, const std::string& to) {
    return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool removeFile(const std::string& path) { return ::DeleteFileW(widen(path).c_str()) != 0; }

bool appendFile(const std::string& path, const std::string& text) {
    // Append-only access makes every write land at the end as a whole, even
    // with other writers on the same file.
    Handle f(::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return false;
    DWORD written = 0;
    if (!::WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return false;
    return written == text.size();
}

std::optional<std::string> readFile(const std::string& path) {
    Handle f(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

bool writeFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
    // Access on Windows comes from the folder's inherited permissions; the
    // user folder lives in the user's own profile.
    (void)mode;
    unsigned char rnd[6];
    secureRandom(rnd, sizeof rnd);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5]);
    const std::wstring tmp = widen(path + suffix);
    bool ok = true;
    {
        Handle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.valid()) return false;
        std::size_t off = 0;
        while (ok && off < data.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
            DWORD written = 0;
            if (!::WriteFile(f.h, data.data() + off, chunk, &written, nullptr) || written == 0) ok = false;
            off += written;
        }
        if (ok && !::FlushFileBuffers(f.h)) ok = false;
    }
    if (ok && !::MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = false;
    if (!ok) ::DeleteFileW(tmp.c_str());
    return ok;
}

// ---- processes ---------------------------------------------------------------

namespace {

// One argument as the C runtime's and CommandLineToArgvW's parser reads it
// back: quoted when it holds blanks or quotes (or is empty); backslashes
// count only before a quote, so those are doubled there and at the end.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            cmd.append(backslashes * 2 + 1, L'\\');
        } else {
            cmd.append(backslashes, L'\\');
        }
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

bool hasFolder(const std::string& program) { return program.find_first_of("\\/:") != std::string::npos; }

// A bare program name looked up in the folders of PATH only: the current
// folder is not searched, so a stray file there cannot stand in for reg or
// cmd.
std::optional<std::wstring> searchPath(const std::string& name) {
    const std::optional<std::string> path = getEnv("PATH");
    if (!path || path->empty()) return std::nullopt;
    const std::wstring wpath = widen(*path), wname = widen(name);
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::SearchPathW(wpath.c_str(), wname.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(),
                                nullptr);
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            DWORD attrs = ::GetFileAttributesW(buf.c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
            return buf;
        }
        buf.assign(n, L'\0');
    }
}

std::wstring upperName(const std::wstring& entry) {
    // "=C:=C:\dir" entries keep their leading "=" as part of the name.
    std::size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq == std::wstring::npos ? entry.size() : eq);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
}

bool sameName(const std::wstring& entry, const std::wstring& name) {
    std::size_t eq = entry.find(L'=', 1);
    const std::size_t len = eq == std::wstring::npos ? entry.size() : eq;
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(len), name.data(), static_cast<int>(name.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The inherited environment with the overrides applied in order, names
// compared without regard to case, as a sorted UTF-16 block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        const std::wstring wname = widen(name);
        std::erase_if(entries, [&](const std::wstring& e) { return sameName(e, wname); });
        entries.push_back(wname + L"=" + widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) { return upperName(a) < upperName(b); });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out += L'\0';
    }
    if (entries.empty()) out += L'\0';
    out += L'\0';
    return out;
}

HANDLE openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The attribute list that limits what the child inherits to its standard
// handles, released on every way out.
struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    bool init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!::InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
        list = l;
        return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                           count * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
    ~AttributeList() {
        if (list) ::DeleteProcThreadAttributeList(list);
    }
};

}  // namespace

SpawnResult spawn(const LaunchSpec& launch) {
    SpawnResult result;
    auto fail = [&](DWORD code) {
        result.error = "fork/exec " + launch.program + ": " + systemMessage(code);
        return result;
    };

    std::wstring application;
    if (hasFolder(launch.program)) {
        application = widen(launch.program);
    } else if (auto found = searchPath(launch.program)) {
        application = *found;
    } else {
        return fail(ERROR_FILE_NOT_FOUND);
    }

    std::wstring cmd;
    appendQuoted(cmd, widen(launch.program));
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        cmd += L' ';
        if (i == 0 && launch.rawCommandLine)
            cmd += widen(launch.args[0]);
        else
            appendQuoted(cmd, widen(launch.args[i]));
    }

    Handle in(openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
    Handle out;
    if (launch.outputFile) out.h = openInheritable(widen(*launch.outputFile).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    if (!out.valid()) out.h = openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    if (!in.valid() || !out.valid()) return fail(::GetLastError());

    // Only these two handles reach the child: the launcher's listening
    // sockets are inheritable too, and a backend that outlived the launcher
    // would otherwise keep its public port.
    HANDLE inheritList[2] = {in.h, out.h};
    AttributeList attrs;
    if (!attrs.init(inheritList, 2)) return fail(::GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = out.h;
    si.StartupInfo.hStdError = out.h;
    si.lpAttributeList = attrs.list;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (launch.hidden) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }

    std::wstring env = environmentBlock(launch.env);
    const std::wstring workDir = widen(launch.workDir);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
        return fail(::GetLastError());
    ::CloseHandle(pi.hThread);
    result.process = Process{static_cast<long long>(pi.dwProcessId), reinterpret_cast<std::uintptr_t>(pi.hProcess)};
    return result;
}

bool terminate(const Process& p) {
    if (p.handle) return ::TerminateProcess(reinterpret_cast<HANDLE>(p.handle), 1) != 0;
    if (p.pid <= 0) return false;
    Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.pid)));
    return h.valid() && ::TerminateProcess(h.h, 1) != 0;
}

void waitForExit(const Process& p) {
    if (p.handle) {
        ::WaitForSingleObject(reinterpret_cast<HANDLE>(p.handle), INFINITE);
        return;
    }
    if (p.pid <= 0) return;
    Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid)));
    if (h.valid()) ::WaitForSingleObject(h.h, INFINITE);
}

bool processAlive(long long pid) {
    if (pid <= 0) return false;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return ::WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

std::optional<std::string> findOnPath(const std::string& name) {
    if (auto found = searchPath(name)) return narrow(*found);
    return std::nullopt;
}

// ---- user interaction ------------------------------------------------------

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

}  // namespace

int msgBox(const std::string& text, unsigned flags, const std::string& caption) {
    MessageBoxWFn fn = messageBoxW();
    if (!fn) return 0;
    // A text with a NUL has no UTF-16 form with a terminator; the box then
    // shows no text rather than a truncated one.
    const bool textOk = text.find('\0') == std::string::npos;
    const std::wstring wtext = textOk ? widen(text) : std::wstring();
    const std::wstring wcaption = widen(caption);
    return fn(nullptr, textOk ? wtext.c_str() : nullptr, wcaption.c_str(), flags);
}

void blockForever() {
    for (;;) ::Sleep(INFINITE);
}

// Sockets are handles here, limited only by memory.
void raiseOpenFileLimit() {}

// ---- randomness --------------------------------------------------------------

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

// ---- network facts -----------------------------------------------------------

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                    &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        const bool up = a->OperStatus == IfOperStatusUp;
        const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            InterfaceAddress ia;
            ia.up = up;
            ia.loopback = loopback;
            if (sa->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                ia.address.assign(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* b =
                    reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                ia.address.assign(b, b + 16);
            } else {
                continue;
            }
            out.push_back(std::move(ia));
        }
    }
    return out;
}

std::string hostName() {
    wchar_t buf[256];
    DWORD n = sizeof buf / sizeof buf[0];
    if (::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return narrow(buf, n);
    n = sizeof buf / sizeof buf[0];
    if (::GetComputerNameW(buf, &n)) return narrow(buf, n);
    return {};
}

// ---- desktop integration -----------------------------------------------------

std::vector<std::string> browserCandidates() {
    std::vector<std::string> out;
    for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
        const std::string dir = envOr(base);
        if (dir.empty()) continue;
        out.push_back(joinPath({dir, "Microsoft\\Edge\\Application\\msedge.exe"}));
        out.push_back(joinPath({dir, "Google\\Chrome\\Application\\chrome.exe"}));
        out.push_back(joinPath({dir, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}));
    }
    return out;
}

bool profileLocked(const std::string& profileDir) {
    // A running browser keeps "lockfile" open without delete sharing, so a
    // refused delete means the profile is in use; a deletable one was left
    // behind by a browser that is gone, and deleting it is the clean-up.
    const std::string lock = joinPath({profileDir, "lockfile"});
    if (!exists(lock)) return false;
    return !removeFile(lock);
}

namespace {

// Starts a helper nobody waits for and lets go of its handle.
void spawnAndForget(const LaunchSpec& launch) {
    SpawnResult r = spawn(launch);
    if (r.process) ::CloseHandle(reinterpret_cast<HANDLE>(r.process->handle));
}

}  // namespace

void openDefaultBrowser(const std::string& url) {
    spawnAndForget(LaunchSpec{"rundll32", {"url.dll,FileProtocolHandler", url}, "", {}, std::nullopt, true, false});
}

std::vector<std::string> shortcutPaths() {
    // A missing variable gives no path at all, rather than one relative to
    // whatever the current folder happens to be.
    std::vector<std::string> out;
    const std::string profile = envOr("USERPROFILE");
    if (!profile.empty()) out.push_back(joinPath({profile, "Desktop", "QEL Invoice.lnk"}));
    const std::string appData = envOr("APPDATA");
    if (!appData.empty())
        out.push_back(joinPath({appData, "Microsoft\\Windows\\Start Menu\\Programs", "QEL Invoice.lnk"}));
    return out;
}

void removeUninstallEntry() {
    LaunchSpec launch{"reg",
                    {"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QELInvoice", "/f"},
                    "",
                    {},
                    std::nullopt,
                    true,
                    false};
    SpawnResult r = spawn(launch);
    if (!r.process) return;
    waitForExit(*r.process);
    ::CloseHandle(reinterpret_cast<HANDLE>(r.process->handle));
}

void removeFolderAfterExit(const std::string& folder) {
    // The folder is spliced into a cmd command line, where quotes end the
    // quoted path and %NAME% is expanded even inside quotes: a folder whose
    // name holds either could aim rmdir at another folder, so such a folder
    // (and a relative one) is left in place instead.
    const bool absolute = folder.size() >= 3 && ((folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
                                                 (folder[0] == '\\' && folder[1] == '\\'));
    if (!absolute || folder.find_first_of("\"%\r\n") != std::string::npos) return;
    // cmd must not start inside the folder (the launcher often runs with
    // it as its current folder): a process's current folder cannot be
    // removed, and rmdir would empty it but leave it standing.
    spawnAndForget(LaunchSpec{"cmd",
                              {"/c ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + folder + "\""},
                              dirName(folder),
                              {},
                              std::nullopt,
                              true,
                              true});
}

}  // namespace qel::platform
