// The running system on POSIX: identity, environment, folders, the message
// box, limits and randomness.
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/internal_posix.h"
#include "platform/platform.h"

namespace qel::platform {
namespace {

using detail::systemFailure;

// A launcher whose standard output is a closed pipe must go on serving: the
// headless line is the only thing it writes there, and its failure is
// ignored like any other. Set before main so no thread can miss it.
const bool kBrokenPipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

// ---- identity ----------------------------------------------------------------

std::string osArch() {
#if defined(__x86_64__)
    return "linux/amd64";
#elif defined(__aarch64__)
    return "linux/arm64";
#else
    return "linux/unknown";
#endif
}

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

// ---- environment -------------------------------------------------------------

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string envOr(const std::string& name) { return getEnv(name).value_or(std::string()); }

// ---- folders -------------------------------------------------------------------

std::string userConfigBase() {
    std::string xdg = envOr("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg;
    std::string home = envOr("HOME");
    // A service or "env -i" may leave HOME unset. The account's own home is
    // still the user's; the shared temporary folder, where another user
    // could have made the folder first, is the last resort.
    if (home.empty()) {
        const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
        passwd entry{};
        passwd* found = nullptr;
        int err;
        while ((err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
               buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        if (err == 0 && found && found->pw_dir) home = found->pw_dir;
    }
    if (!home.empty()) return joinPath({home, ".config"});
    return {};
}

std::string tempDir() {
    std::string t = envOr("TMPDIR");
    return t.empty() ? std::string("/tmp") : t;
}

Result<std::string> executablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return systemFailure("readlink", "/proc/self/exe", errno);
    if (n == 0) return systemFailure("readlink", "/proc/self/exe", ENOENT);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string absolutePath(const std::string& path) {
    if (isAbsolute(path)) return cleanPath(path, '/');
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return joinPath({buf, path});
}

Result<std::string> resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return systemFailure("realpath", path, errno);
    return std::string(real.get());
}

Result<std::string> knownFolder(KnownFolder which) {
    const std::string home = envOr("HOME");
    const bool homeOk = isAbsolute(home);
    switch (which) {
    case KnownFolder::desktop:
        if (!homeOk) return Failure{"desktop folder: HOME is not an absolute path"};
        return joinPath({home, "Desktop"});
    case KnownFolder::programsMenu: {
        const std::string data = envOr("XDG_DATA_HOME");
        if (isAbsolute(data)) return joinPath({data, "applications"});
        if (!homeOk) return Failure{"applications folder: neither XDG_DATA_HOME nor HOME is an absolute path"};
        return joinPath({home, ".local", "share", "applications"});
    }
    }
    return Failure{"unknown folder"};
}

// ---- user interaction ----------------------------------------------------------

namespace {

// The box as a desktop dialog. A launcher started from a desktop entry has
// no terminal, so without this its start failures would go unseen and
// --uninstall could ask nobody. zenity or kdialog, found on absolute PATH
// entries only, with the text as one argument (no shell, no markup).
BoxAnswer desktopDialog(const std::string& text, BoxKind kind, const std::string& caption) {
    if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return BoxAnswer::none;
    const bool question = kind == BoxKind::question;
    const bool error = kind == BoxKind::error;
    LaunchSpec dialog;
    if (auto zenity = findOnPath("zenity")) {
        dialog = {.program = *zenity,
                  .args = {question ? "--question" : error ? "--error" : "--info", "--title=" + caption,
                           "--no-markup", "--text=" + text}};
    } else if (auto kdialog = findOnPath("kdialog")) {
        dialog = {.program = *kdialog,
                  .args = {"--title", caption, question ? "--yesno" : error ? "--error" : "--msgbox", text}};
    } else {
        return BoxAnswer::none;
    }
    const Result<int> status = runAndWait(dialog);
    if (!status) return BoxAnswer::none;
    // Both answer 0 for OK or Yes and 1 for No. zenity also ends with 1 when
    // it cannot open the display, so after a box with only OK a 1 does not
    // prove the text was seen, and the terminal gets it too; for a question
    // it can only be taken as No, which changes nothing.
    if (*status == 0) return question ? BoxAnswer::yes : BoxAnswer::ok;
    if (*status == 1 && question) return BoxAnswer::no;
    return BoxAnswer::none;
}

}  // namespace

BoxAnswer msgBox(const std::string& text, BoxKind kind, const std::string& caption) {
    // A text holding a NUL cannot be shown; the box keeps its caption only.
    const std::string shown = text.find('\0') == std::string::npos ? text : std::string();
    if (const BoxAnswer answer = desktopDialog(shown, kind, caption); answer != BoxAnswer::none) return answer;
    if (kind != BoxKind::question) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), shown.c_str());
        std::fflush(stderr);
        return BoxAnswer::ok;
    }
    // A question needs someone to answer it: without a terminal, nobody said
    // yes.
    FILE* tty = std::fopen("/dev/tty", "r+e");
    if (!tty) return BoxAnswer::none;
    std::fprintf(tty, "%s: %s\n[y/N] ", caption.c_str(), shown.c_str());
    std::fflush(tty);
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, tty) != nullptr;
    std::fclose(tty);
    if (!got) return BoxAnswer::none;
    std::string answer(line);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.erase(0, 1);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (answer == "y" || answer == "yes") ? BoxAnswer::yes : BoxAnswer::no;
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

// ---- randomness ----------------------------------------------------------------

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

}  // namespace qel::platform
