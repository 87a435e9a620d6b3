// Files on POSIX.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/internal_posix.h"
#include "core/token.h"
#include "platform/platform.h"

namespace qel::platform {

using detail::systemFailure;

// stat follows symbolic links, so a dangling link counts as absent; so does a path that stat
// cannot reach for want of permission.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates each prefix from the left, parents before children: "/a/b" gives "/a" at i = 2 and
// "/a/b" at i = 4, where i equals the size.
Result<void> makeDirs(const std::string& path) {
    if (path.empty()) return systemFailure("mkdir", path, ENOENT);
    std::string partial;
    partial.reserve(path.size());
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // Without i > 0 the leading slash would yield an empty prefix, which mkdir refuses.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            // EEXIST also comes back when a plain file has the name, so the stat after the loop
            // decides whether a folder really stands there.
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return systemFailure("mkdir", partial, errno);
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return systemFailure("mkdir", path, errno);
    if (!S_ISDIR(st.st_mode)) return systemFailure("mkdir", path, ENOTDIR);
    return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return systemFailure("stat", path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return systemFailure("rename", from + " " + to, errno);
    return {};
}

Result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return systemFailure("remove", path, errno);
    return {};
}

namespace {

struct OpenFile {
    int fd;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);   // the lock goes with it
    }
};

Result<void> writeWhole(int fd, const std::string& path, const std::string& text) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) return systemFailure("write", path, errno);
    if (n != static_cast<ssize_t>(text.size())) return systemFailure("write", path, EIO);
    return {};
}

}  // namespace

Result<void> appendFile(const std::string& path, const std::string& text) {
    OpenFile f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (f.fd < 0) return systemFailure("open", path, errno);
    return writeWhole(f.fd, path, text);
}

Result<AppendTurn> AppendTurn::take(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return systemFailure("open", path, errno);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return AppendTurn(path, fd);
}

void AppendTurn::release() noexcept {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));   // the lock goes with it
    handle_ = kNone;
}

bool AppendTurn::stillNamed() const {
    struct stat mine{}, named{};
    return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::stat(path_.c_str(), &named) == 0 &&
           named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

std::optional<std::uint64_t> AppendTurn::size() const {
    struct stat st{};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> AppendTurn::append(const std::string& text) { return writeWhole(static_cast<int>(handle_), path_, text); }

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemFailure("open", path, errno);
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; the same read is simply tried again.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return systemFailure("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Readers of path see either the old content or the complete new one: the data goes to a temporary
// file in the same folder, which keeps the rename within one file system.
Result<void> writeFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
    unsigned char rnd[6];
    secureRandom(rnd, sizeof rnd);
    const std::string tmp = path + ".tmp" + hexToken(rnd, sizeof rnd);
    // O_EXCL turns a name that is already taken into an error instead of writing into somebody
    // else's file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return systemFailure("open", tmp, errno);
    ::fchmod(fd, mode);   // the umask must not widen or narrow it
    std::optional<Failure> failure;
    std::size_t off = 0;
    while (!failure && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno != EINTR) failure = systemFailure("write", tmp, errno);
            continue;
        }
        // write may take only part of the data; the next round continues from off.
        off += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    if (!failure && ::fsync(fd) != 0) failure = systemFailure("sync", tmp, errno);
    // Closed even after a failure, but the first failure is the one reported.
    if (::close(fd) != 0 && !failure) failure = systemFailure("close", tmp, errno);
    if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) failure = systemFailure("rename", tmp + " " + path, errno);
    if (failure) {
        ::unlink(tmp.c_str());
        return std::move(*failure);
    }
    return {};
}

}  // namespace qel::platform
