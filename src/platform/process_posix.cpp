// Child processes on POSIX: every start, waited for or detached, goes
// through one posix_spawn set-up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/internal_posix.h"
#include "platform/platform.h"

extern char** environ;

namespace qel::platform {
namespace {

using detail::systemFailure;

// posix_spawn objects released on every way out.
struct SpawnFileActions {
    posix_spawn_file_actions_t fa;
    SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};
struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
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

std::vector<char*> pointers(std::vector<std::string>& store) {
    std::vector<char*> out;
    out.reserve(store.size() + 1);
    for (auto& s : store) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts the child the way every child of the launcher starts: standard
// input on the null device, output and error in the launch's file or on the
// null device, no other descriptor, default signal handling; in a session
// of its own when asked.
Result<pid_t> startChild(const LaunchSpec& launch, bool ownSession) {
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
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr.a, flags);

    std::vector<std::string> argStore;
    argStore.push_back(launch.program);
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> envStore = mergedEnvironment(launch.env);
    std::vector<char*> envp = pointers(envStore);

    pid_t pid = 0;
    int rc = launch.program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, launch.program.c_str(), &actions.fa, &attr.a, argv.data(), envp.data())
                 : ::posix_spawn(&pid, launch.program.c_str(), &actions.fa, &attr.a, argv.data(), envp.data());
    if (outFd >= 0) ::close(outFd);
    if (rc != 0) return systemFailure("fork/exec", launch.program, rc);
    return pid;
}

}  // namespace

// Nothing to let go of: a pid is no resource until the child has ended,
// and reaping it is for whoever waits.
void Process::release() noexcept {}

Result<Process> spawn(const LaunchSpec& launch) {
    Result<pid_t> pid = startChild(launch, false);
    if (!pid) return Failure{pid.error()};
    return Process(*pid);
}

Result<void> startDetached(const LaunchSpec& launch) {
    // A helper that outlives the launcher holds no folder busy.
    LaunchSpec detached = launch;
    if (detached.workDir.empty()) detached.workDir = "/";
    Result<pid_t> pid = startChild(detached, true);
    if (!pid) return Failure{pid.error()};
    // Reaped while the launcher lives on, so it never lingers as a zombie.
    std::thread([p = Process(*pid)] { (void)waitForExit(p); }).detach();
    return {};
}

Result<void> terminate(const Process& p) {
    if (p.pid() <= 0) return systemFailure("kill", std::to_string(p.pid()), ESRCH);
    if (::kill(static_cast<pid_t>(p.pid()), SIGKILL) != 0) return systemFailure("kill", std::to_string(p.pid()), errno);
    return {};
}

Result<int> waitForExit(const Process& p) {
    const std::string id = std::to_string(p.pid());
    if (p.pid() <= 0) return systemFailure("wait", id, ECHILD);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(p.pid()), &status, 0) < 0)
        if (errno != EINTR) return systemFailure("wait", id, errno);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Failure{"wait " + id + ": ended by signal " + std::to_string(WTERMSIG(status))};
}

namespace {

ExitStatus statusOf(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

}  // namespace

std::optional<ExitStatus> exitedYet(const Process& p) {
    if (p.pid() <= 0) return std::nullopt;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(static_cast<pid_t>(p.pid()), &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return std::nullopt;
    return statusOf(status);
}

Result<void> watchExit(const Process& p, std::function<void(ExitStatus)> ended) {
    const pid_t pid = static_cast<pid_t>(p.pid());
    if (pid <= 0) return systemFailure("wait", std::to_string(p.pid()), ECHILD);
    try {
        std::thread([pid, ended = std::move(ended)] {
            // WNOWAIT leaves the child a zombie while `ended` runs: its id
            // stays taken, so a kill that races this end cannot reach a
            // stranger that was given the same id.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
                if (errno != EINTR) return;
            ExitStatus status;
            if (info.si_code == CLD_EXITED)
                status.code = info.si_status;
            else
                status.signal = info.si_status;
            ended(status);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        return systemFailure("wait", std::to_string(pid), e.code().value());
    }
    return {};
}

bool processAlive(long long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<std::string> findOnPath(const std::string& name) {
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
    return Failure{name + ": not found on PATH"};
}

}  // namespace qel::platform
