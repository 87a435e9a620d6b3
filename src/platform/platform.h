// The one place where the launcher meets the operating system. Each group
// below is implemented twice, in files named after it: system_*, files_*,
// process_*, network_* and desktop_*, with a _posix and a _windows version;
// no other file may include a system header.
//
// The layer offers mechanisms only. Which files, names, registry keys and
// programs the product uses is decided above it, in the launcher; the layer
// only knows how this system does a thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/result.h"

namespace qel::platform {

// ---- identity of the running system ---------------------------------------

// The family of system this build is for: the few product decisions that
// differ between them (which browsers, which helper commands) are taken
// above this layer on it, at compile time.
enum class System { windows, posix };
#ifdef _WIN32
inline constexpr System kSystem = System::windows;
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr System kSystem = System::posix;
inline constexpr char kPathSeparator = '/';
#endif

// "windows/amd64", "linux/amd64": the names the start log line carries.
std::string osArch();
int processId();

// Broken-down local time and UTC of a moment.
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);

// Paths joined and cleaned with this system's separator.
inline std::string joinPath(std::initializer_list<std::string_view> elems) {
    return joinPathWith(kPathSeparator, elems);
}
inline std::string dirName(std::string_view path) { return qel::dirName(path, kPathSeparator); }

// ---- environment -----------------------------------------------------------

// nullopt when the variable is unset (an empty value is returned as "").
std::optional<std::string> getEnv(const std::string& name);
// The value, or "" when unset.
std::string envOr(const std::string& name);

// ---- folders ---------------------------------------------------------------

// The per-user configuration folder the user folder lives in: Windows
// %AppData%; POSIX $XDG_CONFIG_HOME, else .config in $HOME or, with HOME
// unset, in the account's home; "" when none is known.
std::string userConfigBase();
std::string tempDir();
// The path made absolute against the current folder and cleaned; an
// absolute path only cleaned. Unchanged when the current folder is unknown.
std::string absolutePath(const std::string& path);
// The absolute path of an existing file or folder with every link (and, on
// Windows, short 8.3 name) resolved.
Result<std::string> resolvedPath(const std::string& path);
// Full path of the running executable.
Result<std::string> executablePath();

// Folders of the user's desktop the launcher may have entries in.
enum class KnownFolder {
    desktop,        // Windows %USERPROFILE%\Desktop; POSIX $HOME/Desktop
    programsMenu,   // Windows %APPDATA%\Microsoft\Windows\Start Menu\Programs;
                    // POSIX $XDG_DATA_HOME/applications, else ~/.local/share/applications
};
// A failure when the variable it is built on is unset, or (POSIX) is not an
// absolute path: a relative one would aim at whatever folder the launcher
// was started in.
Result<std::string> knownFolder(KnownFolder which);

// ---- files -----------------------------------------------------------------

bool exists(const std::string& path);
// Creates the folder and its missing parents with mode 0755; succeeds when
// the folder is there afterwards.
Result<void> makeDirs(const std::string& path);
Result<std::uint64_t> fileSize(const std::string& path);
// Rename that replaces an existing target.
Result<void> renameReplace(const std::string& from, const std::string& to);
Result<void> removeFile(const std::string& path);
// One append of the whole text, creating the file with mode 0644.
Result<void> appendFile(const std::string& path, const std::string& text);
// A file opened (created when missing) for one writer's turn at its end.
// Writers holding a turn on the same file take turns, in this process and
// in others alike; the turn ends with the object. Where the file system
// keeps no locks, the turn is taken all the same, only not waited for.
class AppendTurn {
public:
    // The failure reads "open <path>: <system message>".
    static Result<AppendTurn> take(const std::string& path);
    AppendTurn(AppendTurn&& other) noexcept
        : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNone)) {}
    AppendTurn& operator=(AppendTurn&&) = delete;
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;
    ~AppendTurn() { release(); }

    // Whether the path still leads to this file, or another writer renamed
    // it away while this one waited for its turn.
    bool stillNamed() const;
    // The file's size now; nothing when it cannot be told.
    std::optional<std::uint64_t> size() const;
    // One write of the whole text at the end as it is then.
    Result<void> append(const std::string& text);

private:
    static constexpr std::intptr_t kNone = -1;
    AppendTurn(std::string path, std::intptr_t handle) noexcept : path_(std::move(path)), handle_(handle) {}
    void release() noexcept;

    std::string path_;
    std::intptr_t handle_ = kNone;   // a file descriptor, or a Windows file handle
};
Result<std::string> readFile(const std::string& path);
// Writes a temporary file beside the target and renames it over, so a crash
// never leaves half a file; the result has the given mode.
Result<void> writeFileReplacing(const std::string& path, const std::string& data, unsigned mode);

// ---- processes ---------------------------------------------------------------

// Built with designated initializers; what is not named keeps its default
// (every member has one, so leaving a member out is never a slip).
struct LaunchSpec {
    std::string program{};             // full path, or a bare name found on PATH
    std::vector<std::string> args{};   // without the program itself
    std::string workDir{};             // "" inherits the launcher's
    // Applied over the inherited environment in order; a later entry wins
    // over an earlier or inherited one with the same name (any letter case
    // on Windows, exact on POSIX).
    std::vector<std::pair<std::string, std::string>> env{};
    // Standard output and error go to this file, created and truncated
    // (mode 0644); when it cannot be opened, or when unset, to the null
    // device. Standard input is always the null device.
    std::optional<std::string> outputFile{};
    bool hidden = false;               // CREATE_NO_WINDOW + SW_HIDE on Windows
    // Windows: args[0] is passed on the command line exactly as written,
    // not quoted again (what `cmd /c` needs). Ignored on POSIX.
    bool rawCommandLine = false;
};

// A started child process. It owns what the system handed out for it (the
// process handle on Windows) and lets go of that when destroyed or moved
// over; that neither ends the process nor waits for it.
class Process {
public:
    // Takes over the handle (0 when there is none, as on POSIX).
    explicit Process(long long pid, std::uintptr_t handle = 0) noexcept : pid_(pid), handle_(handle) {}
    Process(Process&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, 0)) {}
    Process& operator=(Process&& other) noexcept {
        if (this != &other) {
            release();
            pid_ = std::exchange(other.pid_, 0);
            handle_ = std::exchange(other.handle_, 0);
        }
        return *this;
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { release(); }

    long long pid() const { return pid_; }
    // The Windows process handle for a system call of the caller's own; it
    // stays owned by this object. 0 on POSIX and after a move.
    std::uintptr_t nativeHandle() const { return handle_; }

private:
    void release() noexcept;

    long long pid_ = 0;
    std::uintptr_t handle_ = 0;
};

// Starts the program; the failure reads "fork/exec <program>: <system
// message>".
Result<Process> spawn(const LaunchSpec& launch);
// Starts a helper nobody waits for, meant to outlive the launcher. On POSIX
// it runs in a session of its own, so neither the launcher's end nor its
// terminal's hang-up takes it along; it works from "/" unless a folder is
// given, and a thread reaps it while the launcher lives.
Result<void> startDetached(const LaunchSpec& launch);
// Forced termination (exit code 1 on Windows, SIGKILL on POSIX).
Result<void> terminate(const Process& p);
// Blocks until the process has ended; its exit code. A failure when it
// cannot be waited for (on POSIX also when it was already reaped, or a
// signal ended it).
Result<int> waitForExit(const Process& p);
// Starts the program and waits for it; its exit code.
inline Result<int> runAndWait(const LaunchSpec& launch) {
    Result<Process> started = spawn(launch);
    if (!started) return Failure{started.error()};
    return waitForExit(*started);
}
// How a process ended: its exit code, or on POSIX the signal that ended it.
struct ExitStatus {
    int code = 0;     // on Windows the whole 32-bit value, as GetExitCodeProcess gives it
    int signal = 0;   // POSIX: the ending signal; 0 when the process exited by itself
};
// The process's end if it has ended, without waiting; nullopt while it runs
// (or when it cannot be asked). On POSIX an ended child is reaped here: it
// must not be waited for or signalled afterwards.
std::optional<ExitStatus> exitedYet(const Process& p);
// Calls `ended` once, on a thread of its own, when the process ends; the
// caller's record may go meanwhile. On POSIX the child is reaped only after
// `ended` has returned, so its id cannot go to another process while
// `ended` runs, and this must be the child's only waiter.
Result<void> watchExit(const Process& p, std::function<void(ExitStatus)> ended);
// A process's liveness by id, for lock files that name their owner.
bool processAlive(long long pid);

// Absolute path of a program found in an absolute PATH entry (Windows: the
// folders of PATH only, ".exe" assumed), never the current folder.
Result<std::string> findOnPath(const std::string& name);

// ---- user interaction ------------------------------------------------------

enum class BoxKind {
    error,         // one OK button, error icon
    question,      // Yes and No buttons, question icon
    information,   // one OK button, information icon
};
enum class BoxAnswer {
    ok,
    yes,
    no,
    none,   // the box could not be shown, or nobody could answer it
};
// Shows the box and waits until it is closed.
BoxAnswer msgBox(const std::string& text, BoxKind kind, const std::string& caption);

// Never returns.
[[noreturn]] void blockForever();
// Lets the process keep as many files and sockets open as the system allows
// it rather than the session's smaller default: every connection the
// launcher serves costs a few descriptors. Does nothing where no such
// per-process limit applies.
void raiseOpenFileLimit();

// ---- randomness --------------------------------------------------------------

// Fills the buffer from the system's secure random source; a failure of the
// source ends the process, since no caller could go on safely.
void secureRandom(void* buf, std::size_t n);

// ---- network facts -----------------------------------------------------------

struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    std::vector<std::uint8_t> address;   // 4 or 16 bytes
};
std::vector<InterfaceAddress> interfaceAddresses();
// The ports the system hands out to outgoing connections and to listeners
// on port 0, inclusive.
std::pair<int, int> ephemeralPortRange();
std::string hostName();

// ---- desktop integration -----------------------------------------------------

// True while a browser process holds the profile folder; removes a lock the
// browser left behind.
bool profileLocked(const std::string& profileDir);
// Hands the URL to the desktop's default browser without waiting.
Result<void> openDefaultBrowser(const std::string& url);
// The file name of a desktop shortcut with this name: "<name>.lnk" on
// Windows, "<name>.desktop" on POSIX.
std::string shortcutFileName(std::string_view name);
// Windows: deletes the registry key with its values and subkeys, waiting
// until that is done. Other systems keep no registry: nothing to delete.
Result<void> deleteRegistryKey(const std::string& key);

}  // namespace qel::platform
