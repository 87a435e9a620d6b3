// Child processes on Windows: the command line, the program's lookup on
// PATH, the environment block, and the few handles a child may inherit.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/internal_windows.h"
#include "platform/platform.h"

namespace qel::platform {
namespace {

using detail::Handle;
using detail::isSeparator;
using detail::narrow;
using detail::systemFailure;
using detail::widen;

// One argument as the C runtime's and CommandLineToArgvW's parser reads it
// back: quoted when it holds blanks or quotes (or is empty); backslashes
// count only before a quote, so those are doubled there and at the end.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    // An argument with nothing to protect goes out as it stands: C:\dir\x keeps its single
    // backslashes, since no quote follows them. An empty argument must take the quoted path, or it
    // would vanish from the child's argument list.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    // Length of the current run of backslashes, held back until the next character shows whether
    // they must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // The run is doubled and one more backslash escapes the quote itself: one backslash
            // before a quote becomes three, none becomes one.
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

// The colon catches drive-relative names such as C:tool, which hold no slash but still name a
// place.
bool hasFolder(const std::string& program) { return program.find_first_of("\\/:") != std::string::npos; }

// A PATH entry that names a folder by itself, not one relative to the
// current folder (as an empty entry or "." would be).
bool absoluteFolder(std::wstring_view entry) {
    return (entry.size() >= 3 && entry[1] == L':' && isSeparator(entry[2])) ||
           (entry.size() >= 2 && isSeparator(entry[0]) && isSeparator(entry[1]));
}

// A bare program name looked up in the absolute folders of PATH only, one at
// a time, in order: never in the current folder, so a stray file there (a
// downloads folder the launcher was started from) cannot stand in for reg,
// cmd or rundll32. Each folder is tried by hand: SearchPathW would take a
// ';' in a folder's name for the end of a list entry.
std::optional<std::wstring> searchPath(const std::string& name) {
    const std::optional<std::string> path = getEnv("PATH");
    if (!path) return std::nullopt;
    const std::wstring wpath = widen(*path);
    std::wstring file = widen(name);
    // ".exe" unless the name has an extension of its own, as SearchPathW adds it.
    if (file.find(L'.') == std::wstring::npos) file += L".exe";
    for (std::size_t at = 0; at <= wpath.size();) {
        // Entries may be quoted, as a folder with a ';' in its name must be.
        // A quote left open quotes nothing, so the entries after it count.
        std::size_t end = at;
        bool quoted = false;
        for (; end < wpath.size() && (quoted || wpath[end] != L';'); ++end)
            if (wpath[end] == L'"') quoted = !quoted;
        if (quoted) end = std::min(wpath.find(L';', at), wpath.size());
        std::wstring candidate = wpath.substr(at, end - at);
        std::erase(candidate, L'"');
        at = end + 1;
        if (!absoluteFolder(candidate)) continue;
        if (!isSeparator(candidate.back())) candidate += L'\\';
        candidate += file;
        const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return std::nullopt;
}

// Sort key for environmentBlock: Path=x gives PATH, and an entry without a later "=" is used
// whole.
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
    // Only the name part of the entry is compared, by length: Path=C:\x matches PATH on its first
    // four characters. The ordinal comparison does not depend on the user's locale.
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(len), name.data(), static_cast<int>(name.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The inherited environment with the overrides applied in order, names
// compared without regard to case, as a sorted UTF-16 block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        // The block is a row of NUL-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        const std::wstring wname = widen(name);
        // Every earlier entry of that name goes first, inherited or overridden, so the last
        // override wins: A=1 followed by a=2 leaves only a=2.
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
    // A block ends with two NULs. With entries, the last one's terminator is the first of them; an
    // empty block has to supply both here.
    if (entries.empty()) out += L'\0';
    out += L'\0';
    return out;
}

HANDLE openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
    // Handles named in the child's handle list must be inheritable themselves, hence TRUE here.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The attribute list that limits what the child inherits to its standard
// handles, released on every way out.
struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    AttributeList() = default;
    // A copy would point into the other object's storage and delete the same list twice.
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    // The list keeps the pointer to the handles, not a copy, so the caller's array must live until
    // the process has been created.
    bool init(HANDLE* handles, std::size_t count) {
        // The first call only asks for the size and is expected to fail; the second does the work.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!::InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
        // Set only once the list is initialised, so the destructor never deletes raw storage, yet
        // still cleans up if the update below fails.
        list = l;
        return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                           count * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
    ~AttributeList() {
        if (list) ::DeleteProcThreadAttributeList(list);
    }
};

// Null when the record carries no handle; terminate and waitForExit then open the process by its
// id.
HANDLE processHandle(const Process& p) { return reinterpret_cast<HANDLE>(p.nativeHandle()); }

}  // namespace

void Process::release() noexcept {
    if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Zeroed so that a second release does nothing.
    handle_ = 0;
}

Result<Process> spawn(const LaunchSpec& launch) {
    auto fail = [&](DWORD code) { return systemFailure("fork/exec", launch.program, code); };

    std::wstring application;
    // A name with a folder is used as given, without a PATH lookup.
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
        // Only the first argument can be raw; later ones are still quoted. Raw "/c dir" followed
        // by "a b" gives /c dir "a b".
        if (i == 0 && launch.rawCommandLine)
            cmd += widen(launch.args[0]);
        else
            appendQuoted(cmd, widen(launch.args[i]));
    }

    Handle in(openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
    Handle out;
    // An existing output file is emptied. If the file cannot be opened, the next line sends the
    // output to NUL and the launch goes on.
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
    // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; without the
    // two together the handle list would not be honoured.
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
    // The command line is passed as a writable buffer because CreateProcessW may modify it.
    // Inheritance must be TRUE for the handle list to work, and an empty workDir leaves the child
    // in the launcher's current folder.
    if (!::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
        return fail(::GetLastError());
    ::CloseHandle(pi.hThread);
    return Process(static_cast<long long>(pi.dwProcessId), reinterpret_cast<std::uintptr_t>(pi.hProcess));
}

// Nothing keeps hold of the helper: its handle goes as the record does.
Result<void> startDetached(const LaunchSpec& launch) {
    Result<Process> started = spawn(launch);
    if (!started) return Failure{started.error()};
    return {};
}

Result<void> terminate(const Process& p) {
    const std::string id = std::to_string(p.pid());
    if (HANDLE h = processHandle(p)) {
        // Termination is only requested here, with exit code 1; the process may still be ending
        // when this returns.
        if (!::TerminateProcess(h, 1)) return systemFailure("terminate", id, ::GetLastError());
        return {};
    }
    if (p.pid() <= 0) return systemFailure("terminate", id, ERROR_INVALID_PARAMETER);
    Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.pid())));
    if (!h.valid() || !::TerminateProcess(h.h, 1)) return systemFailure("terminate", id, ::GetLastError());
    return {};
}

Result<int> waitForExit(const Process& p) {
    const std::string id = std::to_string(p.pid());
    // Declared outside the branch so that a handle opened by id stays open through the wait and
    // the exit code query.
    Handle opened;
    HANDLE h = processHandle(p);
    if (!h) {
        if (p.pid() <= 0) return systemFailure("wait", id, ERROR_INVALID_PARAMETER);
        opened.h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid()));
        if (!opened.valid()) return systemFailure("wait", id, ::GetLastError());
        h = opened.h;
    }
    if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return systemFailure("wait", id, ::GetLastError());
    DWORD code = 0;
    if (!::GetExitCodeProcess(h, &code)) return systemFailure("wait", id, ::GetLastError());
    // Codes above the int range come out negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
}

std::optional<ExitStatus> exitedYet(const Process& p) {
    HANDLE h = processHandle(p);
    DWORD code = 0;
    // A zero timeout polls without blocking. The wait comes before the query because a running
    // process reports 259 as its code, which a finished one may also return. No handle and a
    // failed call give the same empty answer as a running process.
    if (!h || ::WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code)) return std::nullopt;
    return ExitStatus{.code = static_cast<int>(code)};
}

// The callback runs on a detached thread that nobody joins, so whatever it uses must outlive the
// watched process. If the wait itself fails, it is not called.
Result<void> watchExit(const Process& p, std::function<void(ExitStatus)> ended) {
    const std::string id = std::to_string(p.pid());
    // A handle of the watcher's own: the caller's record may close its
    // handle while the wait goes on.
    HANDLE own = nullptr;
    if (!processHandle(p) ||
        !::DuplicateHandle(::GetCurrentProcess(), processHandle(p), ::GetCurrentProcess(), &own,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return systemFailure("wait", id, ::GetLastError());
    // If the thread cannot start, its body never takes over the duplicate, so the handler closes
    // it.
    try {
        std::thread([own, ended = std::move(ended)] {
            Handle h(own);
            DWORD code = 0;
            if (::WaitForSingleObject(h.h, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h.h, &code)) return;
            ended(ExitStatus{.code = static_cast<int>(code)});
        }).detach();
    } catch (const std::system_error&) {
        ::CloseHandle(own);
        return systemFailure("wait", id, ERROR_NOT_ENOUGH_MEMORY);
    }
    return {};
}

bool processAlive(long long pid) {
    if (pid <= 0) return false;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // Access denied still proves that a process with this id exists, so it counts as alive.
    if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // A process object can outlast its process while someone holds a handle, so opening it proves
    // little; only a wait that times out shows it still running.
    return ::WaitForSingleObject(h.h, 0) == WAIT_TIMEOUT;
}

Result<std::string> findOnPath(const std::string& name) {
    // The same lookup spawn uses for bare names, so both settle on the same file while PATH and
    // its folders stay unchanged.
    if (auto found = searchPath(name)) return narrow(*found);
    return Failure{name + ": not found on PATH"};
}

}  // namespace qel::platform
