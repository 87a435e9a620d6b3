// POSIX side of the platform layer (Linux and the like).
#include "platform/platform.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/paths.h"

extern char** environ;

namespace qel::platform {
namespace {

// A launcher whose standard output is a closed pipe must go on serving: the
// headless line is the only thing it writes there, and its failure is
// ignored like any other. Set before main so no thread can miss it.
const bool brokenPipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

std::string osArch() {
#if defined(__x86_64__)
    return "linux/amd64";
#elif defined(__aarch64__)
    return "linux/arm64";
#else
    return "linux/unknown";
#endif
}

char pathSeparator() { return '/'; }
int processId() { return static_cast<int>(::getpid()); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

std::tm utcTime(std::time_t t) {
    std::tm out{};
    ::gmtime_r(&t, &out);
    return out;
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string envOr(const std::string& name) { return getEnv(name).value_or(std::string()); }

std::string userConfigBase() {
    std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg;
    std::string home = envOr("HOME");
    if (!home.empty()) return joinPath({home, ".config"});
    return {};
}

std::string tempDir() {
    std::string t = envOr("TMPDIR");
    return t.empty() ? std::string("/tmp") : t;
}

std::optional<std::string> executablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return cleanPath(path, '/');
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return joinPath({buf, path});
}

std::optional<std::string> resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::string pythonPath(const std::string& resources) { return joinPath({resources, "python", "bin", "python3"}); }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    partial.reserve(path.size());
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool renameReplace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool appendFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool writeFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
    unsigned char rnd[6];
    secureRandom(rnd, sizeof rnd);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5]);
    const std::string tmp = path + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);   // the umask must not widen or narrow it
    bool ok = true;
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// ---- processes ---------------------------------------------------------------

namespace {

// posix_spawn objects released on every way out.
struct SpawnFileActions {
    posix_spawn_file_actions_t fa;
    SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
        env.push_back(prefix + value);
    }
    return env;
}

}  // namespace

SpawnResult spawn(const LaunchSpec& launch) {
    SpawnResult result;
    SpawnFileActions actions;
    SpawnAttr attr;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    int outFd = -1;
    if (launch.outputFile) outFd = ::open(launch.outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions.fa, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions.fa, outFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    }
    // The child must not inherit the launcher's listening sockets: a backend
    // that outlived the launcher would otherwise hold its public port.
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, launch.workDir.c_str());
    // Default signal handling in the child, whatever the launcher changed:
    // an ignored SIGPIPE would otherwise be inherited across exec.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.a, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr.a, &defaults);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStore;
    argStore.push_back(launch.program);
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = mergedEnvironment(launch.env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = launch.program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, launch.program.c_str(), &actions.fa, &attr.a, argv.data(), envp.data())
                 : ::posix_spawn(&pid, launch.program.c_str(), &actions.fa, &attr.a, argv.data(), envp.data());
    if (outFd >= 0) ::close(outFd);
    if (rc != 0) {
        result.error = "fork/exec " + launch.program + ": " + std::strerror(rc);
        return result;
    }
    result.process = Process{pid, 0};
    return result;
}

bool terminate(const Process& p) { return p.pid > 0 && ::kill(static_cast<pid_t>(p.pid), SIGKILL) == 0; }

void waitForExit(const Process& p) {
    if (p.pid <= 0) return;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(p.pid), &status, 0) < 0 && errno == EINTR) {
    }
}

bool processAlive(long long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> findOnPath(const std::string& name) {
    std::string path = envOr("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        // Only absolute entries: an empty or relative one would let whatever
        // folder the launcher was started from supply the program.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// ---- user interaction ------------------------------------------------------

namespace {

// How a child ended: its exit status, nullopt when a signal ended it.
std::optional<int> exitStatus(const Process& p) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(p.pid), &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// The box as a desktop dialog. A launcher started from a desktop entry has
// no terminal, so without this its start failures would go unseen and
// --uninstall could ask nobody. zenity or kdialog, found on absolute PATH
// entries only, with the text as one argument (no shell, no markup). The
// pressed button's id, or 0 when no dialog could be shown.
int desktopDialog(const std::string& text, unsigned flags, const std::string& caption) {
    if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return 0;
    const bool yesNo = (flags & 0x0F) == 4;
    const bool error = (flags & 0xF0) == 0x10;
    LaunchSpec dialog;
    if (auto zenity = findOnPath("zenity")) {
        dialog.program = *zenity;
        dialog.args = {yesNo ? "--question" : error ? "--error" : "--info", "--title=" + caption, "--no-markup",
                       "--text=" + text};
    } else if (auto kdialog = findOnPath("kdialog")) {
        dialog.program = *kdialog;
        dialog.args = {"--title", caption, yesNo ? "--yesno" : error ? "--error" : "--msgbox", text};
    } else {
        return 0;
    }
    const SpawnResult started = spawn(dialog);
    if (!started.process) return 0;
    const std::optional<int> status = exitStatus(*started.process);
    // Both answer 0 for OK or Yes and 1 for No. zenity also ends with 1 when
    // it cannot open the display, so after a box with only OK a 1 does not
    // prove the text was seen, and the terminal gets it too; for a question
    // it can only be taken as No, which changes nothing.
    if (status == 0) return yesNo ? 6 : 1;
    if (status == 1 && yesNo) return 7;
    return 0;
}

}  // namespace

int msgBox(const std::string& text, unsigned flags, const std::string& caption) {
    // A text holding a NUL cannot be shown; the box keeps its caption only.
    const std::string shown = text.find('\0') == std::string::npos ? text : std::string();
    if (const int pressed = desktopDialog(shown, flags, caption)) return pressed;
    const bool yesNo = (flags & 0x0F) == 4;
    if (!yesNo) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), shown.c_str());
        std::fflush(stderr);
        return 1;
    }
    // A question needs someone to answer it: without a terminal, nobody said
    // yes.
    FILE* tty = std::fopen("/dev/tty", "r+e");
    if (!tty) return 0;
    std::fprintf(tty, "%s: %s\n[y/N] ", caption.c_str(), shown.c_str());
    std::fflush(tty);
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    std::fclose(tty);
    if (!got) return 0;
    std::string answer(line);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.erase(0, 1);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (answer == "y" || answer == "yes") ? 6 : 7;
}

void blockForever() {
    for (;;) ::pause();
}

void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

void secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("secure random source failed\n", stderr);
            std::abort();
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

// ---- network facts -----------------------------------------------------------

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        InterfaceAddress ia;
        ia.up = (a->ifa_flags & IFF_UP) != 0;
        ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
            ia.address.assign(b, b + 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
            ia.address.assign(b, b + 16);
        } else {
            continue;
        }
        out.push_back(std::move(ia));
    }
    ::freeifaddrs(list);
    return out;
}

std::string hostName() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// ---- desktop integration -----------------------------------------------------

std::vector<std::string> browserCandidates() {
    std::vector<std::string> out;
    for (const char* name : {"microsoft-edge", "google-chrome", "brave-browser", "chromium"})
        if (auto p = findOnPath(name)) out.push_back(*p);
    return out;
}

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

namespace {

// Starts a helper in a session of its own, so that neither the launcher's
// end nor its terminal's hang-up takes it along; its streams are on the null
// device and it works from "/", holding no folder busy. A thread reaps it so
// it never lingers as a zombie while the launcher lives on.
void spawnInOwnSession(std::vector<std::string> argStore) {
    SpawnFileActions actions;
    SpawnAttr attr;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    posix_spawn_file_actions_addchdir_np(&actions.fa, "/");
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.a, &none);
    sigset_t defaults;   // the launcher's ignored SIGPIPE stays with it
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr.a, &defaults);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const std::string& program = argStore.front();
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.a, argv.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &actions.fa, &attr.a, argv.data(), environ);
    if (rc != 0) return;
    std::thread([p = Process{pid, 0}] { waitForExit(p); }).detach();
}

}  // namespace

void openDefaultBrowser(const std::string& url) { spawnInOwnSession({"xdg-open", url}); }

std::vector<std::string> shortcutPaths() {
    // Only absolute bases count: a relative one would aim the removal at
    // whatever folder the launcher was started in.
    std::vector<std::string> out;
    const std::string home = envOr("HOME");
    const bool homeOk = !home.empty() && home[0] == '/';
    if (homeOk) out.push_back(joinPath({home, "Desktop", "QEL Invoice.desktop"}));
    std::string data = envOr("XDG_DATA_HOME");
    if (data.empty() || data[0] != '/') data = homeOk ? joinPath({home, ".local", "share"}) : std::string();
    if (!data.empty()) out.push_back(joinPath({data, "applications", "QEL Invoice.desktop"}));
    return out;
}

void removeUninstallEntry() {}

void removeFolderAfterExit(const std::string& folder) {
    // The folder travels as an argument, never spliced into the script; the
    // tools come from the system's own path, whatever PATH the user has.
    spawnInOwnSession({"/bin/sh", "-c", "command -p sleep 2; command -p rm -rf -- \"$1\"", "sh", folder});
}

}  // namespace qel::platform
