// Desktop integration on POSIX.
#include <unistd.h>

#include "platform/platform.h"

namespace qel::platform {
namespace {

std::optional<std::string> readLink(const std::string& path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || n == static_cast<ssize_t>(sizeof target)) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

struct LockOwner {
    std::string host;
    long long pid = 0;
};

// Chromium's profile lock is a symbolic link to "<host name>-<pid>".
std::optional<LockOwner> lockOwner(const std::string& target) {
    const std::size_t dash = target.rfind('-');
    if (dash == std::string::npos || dash + 1 >= target.size() || dash + 20 < target.size()) return std::nullopt;
    long long pid = 0;
    for (std::size_t i = dash + 1; i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return std::nullopt;
        pid = pid * 10 + (target[i] - '0');
    }
    if (pid <= 0) return std::nullopt;
    return LockOwner{target.substr(0, dash), pid};
}

}  // namespace

bool profileLocked(const std::string& profileDir) {
    // The lock of a live browser is never touched: that browser relies on
    // it. A lock naming a dead process on this computer is stale and goes.
    // Anything else (another computer's lock, a link we cannot read) cannot
    // be judged from here; it is left alone and does not hold the window.
    const std::string lock = joinPath({profileDir, "SingletonLock"});
    const std::optional<std::string> target = readLink(lock);
    if (!target) return false;
    const std::optional<LockOwner> owner = lockOwner(*target);
    if (!owner || owner->host != hostName()) return false;
    if (processAlive(owner->pid)) return true;
    // Read once more right before removing, so a browser that has just
    // taken the profile keeps its fresh lock.
    if (readLink(lock) == target) ::unlink(lock.c_str());
    return false;
}

Result<void> openDefaultBrowser(const std::string& url) {
    return startDetached({.program = "xdg-open", .args = {url}});
}

std::string shortcutFileName(std::string_view name) { return std::string(name) + ".desktop"; }

Result<void> deleteRegistryKey(const std::string&) { return {}; }

}  // namespace qel::platform
