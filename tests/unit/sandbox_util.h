// Fixtures for tests that touch the environment and the file system: a
// temporary folder removed afterwards, an environment variable restored
// afterwards, and small file helpers. POSIX only, like the test suite.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace qel::testing {

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = "/tmp/qel-unit-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sets (or, with nullopt, removes) a variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A file's text as its lines, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A value for ScopedEnv from a table of cases: nullptr means unset.
inline std::optional<std::string> orUnset(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Everything a forked child writes to the pipe whose read end this is, up
// to its close, then the child's exit status (-1 when it did not exit).
// The parent's write end must already be closed.
inline std::pair<int, std::string> collectChild(pid_t pid, int readEnd) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(readEnd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(readEnd);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

inline std::optional<std::string> readText(const std::string& path) {
    Result<std::string> text = platform::readFile(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline unsigned fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace qel::testing
