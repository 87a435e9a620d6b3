// Files on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/internal_windows.h"
#include "core/token.h"
#include "platform/platform.h"

namespace qel::platform {
namespace {

using detail::Handle;
using detail::isSeparator;
using detail::systemFailure;
using detail::widen;

}  // namespace

// Folders count as well as files, and any failure to read the attributes reads as absent.
bool exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> makeDirs(const std::string& path) {
    if (path.empty()) return systemFailure("mkdir", path, ERROR_PATH_NOT_FOUND);
    const std::wstring w = widen(path);
    // Every prefix that ends before a separator is tried; the drive or the
    // \\server\share part refuses to be created, which is harmless, and only
    // the final outcome counts.
    DWORD lastError = ERROR_SUCCESS;
    // For "C:\a\b" the prefixes tried are "C:", "C:\a" and "C:\a\b", at i = 2, 4 and 6.
    for (std::size_t i = 1; i <= w.size(); ++i) {
        if (i < w.size() && !isSeparator(w[i])) continue;
        // A prefix ending in a separator adds no new name; this passes over doubled separators, a
        // trailing one and the start of "\\server".
        if (isSeparator(w[i - 1])) continue;
        if (!::CreateDirectoryW(w.substr(0, i).c_str(), nullptr)) lastError = ::GetLastError();
    }
    // Folders that already exist also make CreateDirectoryW fail, so success is judged by what
    // stands at the path now.
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return systemFailure("mkdir", path, lastError != ERROR_SUCCESS ? lastError : ::GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return systemFailure("mkdir", path, ERROR_DIRECTORY);
    return {};
}

// Reads the size from the directory information without opening the file, so another process's
// sharing mode does not get in the way.
Result<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return systemFailure("stat", path, ::GetLastError());
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The cast must come
    // before the shift, which would be undefined on a 32-bit value.
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Copying is not allowed for here, so a move to another volume fails instead of turning into a
// copy and delete.
Result<void> renameReplace(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return systemFailure("rename", from + " " + to, ::GetLastError());
    return {};
}

// Deletion is refused while another process holds the file open without delete sharing;
// profileLocked takes that refusal as its sign of a running browser.
Result<void> removeFile(const std::string& path) {
    if (!::DeleteFileW(widen(path).c_str())) return systemFailure("remove", path, ::GetLastError());
    return {};
}

Result<void> appendFile(const std::string& path, const std::string& text) {
    // Append-only access makes every write land at the end as a whole, even
    // with other writers on the same file.
    Handle f(::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return systemFailure("open", path, ::GetLastError());
    DWORD written = 0;
    if (!::WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return systemFailure("write", path, ::GetLastError());
    if (written != text.size()) return systemFailure("write", path, ERROR_WRITE_FAULT);
    return {};
}

namespace {

HANDLE fileOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Writers take turns on one byte far past any end the file reaches: locks
// are binding on Windows, and one over the text would stop a reader.
OVERLAPPED turnByte() {
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    return at;
}

}  // namespace

Result<AppendTurn> AppendTurn::take(const std::string& path) {
    // Write access as a whole, which a lock asks of the handle, so each
    // write names the end itself (below); and the attributes, for the size.
    HANDLE f = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return systemFailure("open", path, ::GetLastError());
    OVERLAPPED at = turnByte();
    (void)::LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    return AppendTurn(path, reinterpret_cast<std::intptr_t>(f));
}

void AppendTurn::release() noexcept {
    if (handle_ == kNone) return;
    // Let go at once: a lock left to the handle's closing is freed only
    // when the system gets round to it, and the next writer waits till then.
    OVERLAPPED at = turnByte();
    (void)::UnlockFileEx(fileOf(handle_), 0, 1, 0, &at);
    ::CloseHandle(fileOf(handle_));
    handle_ = kNone;
}

bool AppendTurn::stillNamed() const {
    // The same file index on the same volume.
    Handle named(::CreateFileW(widen(path_).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return named.valid() && ::GetFileInformationByHandle(fileOf(handle_), &a) &&
           ::GetFileInformationByHandle(named.h, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::optional<std::uint64_t> AppendTurn::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(fileOf(handle_), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> AppendTurn::append(const std::string& text) {
    // Both halves of the offset all ones: at the end as it is then, as an
    // append-only handle writes, even beside writers not taking turns.
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xffffffff;
    DWORD written = 0;
    if (!::WriteFile(fileOf(handle_), text.data(), static_cast<DWORD>(text.size()), &written, &atEnd))
        return systemFailure("write", path_, ::GetLastError());
    if (written != text.size()) return systemFailure("write", path_, ERROR_WRITE_FAULT);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    // Sharing everything lets the file be read while others have it open for writing, and does not
    // stop them from renaming or deleting it meanwhile.
    Handle f(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return systemFailure("open", path, ::GetLastError());
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return systemFailure("read", path, ::GetLastError());
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// Writes a temporary file beside path and moves it over path only once complete, so a failure on
// the way leaves the old content in place.
Result<void> writeFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
    // Access on Windows comes from the folder's inherited permissions; the
    // user folder lives in the user's own profile.
    (void)mode;
    unsigned char rnd[6];
    secureRandom(rnd, sizeof rnd);
    const std::string tmp = path + ".tmp" + hexToken(rnd, sizeof rnd);
    const std::wstring wtmp = widen(tmp);
    std::optional<Failure> failure;
    {
        // CREATE_NEW fails if the name is taken. The handle shares nothing, so it has to be closed
        // before the file can be moved or deleted; the enclosing block ends its life in time.
        Handle f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.valid()) return systemFailure("open", tmp, ::GetLastError());
        std::size_t off = 0;
        while (!failure && off < data.size()) {
            // At most 1 MiB per call, which also keeps the count within a DWORD: 2.5 MiB goes out
            // as 1, 1 and 0.5 MiB.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
            DWORD written = 0;
            if (!::WriteFile(f.h, data.data() + off, chunk, &written, nullptr))
                failure = systemFailure("write", tmp, ::GetLastError());
            else if (written == 0)
                failure = systemFailure("write", tmp, ERROR_WRITE_FAULT);
            // Advances by what was really written. A success with zero bytes was made a failure
            // above, since off would otherwise stand still and the loop never end.
            off += written;
        }
        if (!failure && !::FlushFileBuffers(f.h)) failure = systemFailure("sync", tmp, ::GetLastError());
    }
    // Write-through makes the call wait until the move has reached the disk.
    if (!failure && !::MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = systemFailure("rename", tmp + " " + path, ::GetLastError());
    if (failure) {
        ::DeleteFileW(wtmp.c_str());
        return std::move(*failure);
    }
    return {};
}

}  // namespace qel::platform
