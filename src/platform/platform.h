// The one place where the launcher meets the operating system. Everything
// here has a Windows implementation (platform_windows.cpp) and a POSIX one
// (platform_posix.cpp); no other file may include a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform {

// ---- identity of the running system ---------------------------------------

// "windows/amd64", "linux/amd64": the names the start log line carries.
std::string osArch();
char pathSeparator();
int processId();

// Broken-down local time and UTC of a moment.
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);

// ---- environment -----------------------------------------------------------

// nullopt when the variable is unset (an empty value is returned as "").
std::optional<std::string> getEnv(const std::string& name);
// The value, or "" when unset.
std::string envOr(const std::string& name);

// ---- folders ---------------------------------------------------------------

// The per-user configuration folder the user folder lives in: Windows
// %AppData%; POSIX $XDG_CONFIG_HOME, else $HOME/.config; "" when none is set.
std::string userConfigBase();
std::string tempDir();
// The path made absolute against the current folder and cleaned; an
// absolute path only cleaned. Unchanged when the current folder is unknown.
std::string absolutePath(const std::string& path);
// The absolute path of an existing file or folder with every link (and, on
// Windows, short 8.3 name) resolved; nullopt when it cannot be resolved.
std::optional<std::string> resolvedPath(const std::string& path);
// Full path of the running executable, nullopt when it cannot be found.
std::optional<std::string> executablePath();
// The interpreter inside the resources folder: python\pythonw.exe on
// Windows, python/bin/python3 (a virtual environment's layout) on POSIX.
std::string pythonPath(const std::string& resources);

// ---- files -----------------------------------------------------------------

bool exists(const std::string& path);
// Creates the folder and its missing parents with mode 0755.
bool makeDirs(const std::string& path);
std::optional<std::uint64_t> fileSize(const std::string& path);
// Rename that replaces an existing target.
bool renameReplace(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// One append of the whole text, creating the file with mode 0644.
bool appendFile(const std::string& path, const std::string& text);
std::optional<std::string> readFile(const std::string& path);
// Writes a temporary file beside the target and renames it over, so a crash
// never leaves half a file; the result has the given mode.
bool writeFileReplacing(const std::string& path, const std::string& data, unsigned mode);

// ---- processes ---------------------------------------------------------------

struct LaunchSpec {
    std::string program;             // full path, or a bare name found on PATH
    std::vector<std::string> args;   // without the program itself
    std::string workDir;             // "" inherits the launcher's
    // Applied over the inherited environment in order; a later entry wins
    // over an earlier or inherited one with the same name (any letter case
    // on Windows, exact on POSIX).
    std::vector<std::pair<std::string, std::string>> env;
    // Standard output and error go to this file, created and truncated
    // (mode 0644); when it cannot be opened, or when unset, to the null
    // device. Standard input is always the null device.
    std::optional<std::string> outputFile;
    bool hidden = false;             // CREATE_NO_WINDOW + SW_HIDE on Windows
    // Windows: args[0] is passed on the command line exactly as written,
    // not quoted again (what `cmd /c` needs). Ignored on POSIX.
    bool rawCommandLine = false;
};

// A started child. Copyable handle record; the launcher never reaps the
// backend early, so nothing is released behind the caller's back.
struct Process {
    long long pid = 0;
    std::uintptr_t handle = 0;       // Windows process handle; unused on POSIX
};

struct SpawnResult {
    std::optional<Process> process;
    std::string error;               // "fork/exec <program>: <system message>"
};

SpawnResult spawn(const LaunchSpec& launch);
// Forced termination (exit code 1 on Windows, SIGKILL on POSIX).
bool terminate(const Process& p);
// Blocks until the process has ended.
void waitForExit(const Process& p);
// A process's liveness by id, for lock files that name their owner.
bool processAlive(long long pid);

// Absolute path of a program found on PATH, nullopt when there is none.
std::optional<std::string> findOnPath(const std::string& name);

// ---- user interaction ------------------------------------------------------

// The message box: the id of the pressed button (1 OK, 6 Yes, 7 No), or 0
// when it cannot be shown. Caption is the product name.
int msgBox(const std::string& text, unsigned flags, const std::string& caption);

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
std::string hostName();

// ---- desktop integration -----------------------------------------------------

// Browser executables to try for the app window, in order.
std::vector<std::string> browserCandidates();
// True while a browser process holds the profile; removes a stale lock.
bool profileLocked(const std::string& profileDir);
// Hands the URL to the desktop's default browser without waiting.
void openDefaultBrowser(const std::string& url);

// The desktop and start-menu shortcuts the installer made.
std::vector<std::string> shortcutPaths();
// Removes the per-user uninstall entry, waiting for it to finish.
void removeUninstallEntry();
// Removes the folder about two seconds from now, after this process ends.
void removeFolderAfterExit(const std::string& folder);

}  // namespace qel::platform
