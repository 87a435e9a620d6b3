// The POSIX platform layer's children and the failures it reports: what a
// waited-for child's end comes back as, where a detached helper runs, and
// that every failing file call names what it was doing and to which path.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "sandbox_util.h"

namespace {

namespace pf = qel::platform;

using qel::testing::TempDir;
using qel::testing::readText;
using qel::testing::writeText;
using namespace std::chrono_literals;

TEST(PlatformProcess, HowAChildEndedComesBackFromTheWait) {
    struct Case {
        const char* name;
        pf::LaunchSpec launch;
        int code;              // the exit code, when it ends with one
        const char* failure;   // else the start of the failure's text
    };
    const Case cases[] = {
        {"success", {.program = "/bin/sh", .args = {"-c", "exit 0"}}, 0, nullptr},
        {"exit code", {.program = "/bin/sh", .args = {"-c", "exit 3"}}, 3, nullptr},
        {"bare name on PATH", {.program = "sh", .args = {"-c", "exit 4"}}, 4, nullptr},
        {"killed", {.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, 0, "wait "},
        {"missing program", {.program = "/no/such/program"}, 0, "fork/exec /no/such/program: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qel::Result<int> got = pf::runAndWait(c.launch);
        if (c.failure) {
            EXPECT_FALSE(got);
            EXPECT_EQ(got.error().rfind(c.failure, 0), 0u) << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.code);
        }
    }
}

TEST(PlatformProcess, AChildIsWaitedForOnce) {
    qel::Result<pf::Process> child = pf::spawn({.program = "/bin/true"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(pf::waitForExit(*child).valueOr(-1), 0);
    // Reaped: a second wait has nothing left to wait for.
    EXPECT_FALSE(pf::waitForExit(*child));
    // A record moved from holds no process. Ending it must not reach pid 0,
    // which kill would take for the launcher's whole process group.
    pf::Process moved = std::move(*child);
    EXPECT_EQ(child->pid(), 0);
    EXPECT_FALSE(pf::terminate(*child));
    EXPECT_FALSE(pf::waitForExit(*child));
}

TEST(PlatformProcess, AnEndIsSeenWithoutWaiting) {
    qel::Result<pf::Process> child = pf::spawn({.program = "/bin/sh", .args = {"-c", "sleep 0.3; exit 7"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(pf::exitedYet(*child));
    std::optional<pf::ExitStatus> ended;
    for (int i = 0; i < 400 && !(ended = pf::exitedYet(*child)); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 7);
    EXPECT_EQ(ended->signal, 0);
    // Reaped by the look: nothing is left to wait for.
    EXPECT_FALSE(pf::waitForExit(*child));
}

TEST(PlatformProcess, AWatchedEndIsReportedWhileTheIdIsStillTaken) {
    qel::Result<pf::Process> child = pf::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    const auto pid = static_cast<pid_t>(child->pid());
    std::mutex mu;
    std::condition_variable cv;
    std::optional<pf::ExitStatus> seen;
    char stateDuringCall = 0;
    ASSERT_TRUE(pf::watchExit(*child, [&](pf::ExitStatus status) {
        // Not reaped yet: the id cannot have gone to another process.
        auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
        std::lock_guard lock(mu);
        stateDuringCall = stat && stat->rfind(')') != std::string::npos ? (*stat)[stat->rfind(')') + 2] : '?';
        seen = status;
        cv.notify_all();
    }));
    { pf::Process gone = std::move(*child); }   // the record may go while the watch goes on
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.has_value(); }));
    EXPECT_EQ(seen->signal, SIGKILL);
    EXPECT_EQ(stateDuringCall, 'Z');
    lock.unlock();
    // Reaped once the call has returned.
    bool gone = false;
    for (int i = 0; i < 400 && !(gone = !readText("/proc/" + std::to_string(pid) + "/stat")); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);
}

TEST(PlatformProcess, ADetachedHelperRunsFromTheRootInASessionOfItsOwn) {
    TempDir dir;
    const std::string report = dir / "report";
    // Started from inside a folder, as the uninstaller is from the folder it
    // removes: the helper must neither hold it busy nor share the launcher's
    // session, whose end or hang-up would take it along.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    // The session id is the sixth field of the shell's own stat line.
    const std::string script =
        "read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
        "echo \"$(pwd) $((sid == $$)) $QEL_DETACHED\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"";
    const qel::Result<void> started = pf::startDetached(
        {.program = "/bin/sh", .args = {"-c", script, "sh", report}, .env = {{"QEL_DETACHED", "passed"}}});
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_TRUE(started) << started.error();
    std::optional<std::string> text;
    for (int i = 0; i < 200 && !(text = readText(report)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(text, "/ 1 passed\n");

    EXPECT_EQ(pf::startDetached({.program = "/no/such/helper"}).error().rfind("fork/exec /no/such/helper: ", 0), 0u);
}

TEST(PlatformFiles, FailuresNameTheStepAndThePath) {
    TempDir dir;
    const std::string file = dir / "file", missing = dir / "missing";
    writeText(file, "x");
    struct Case {
        const char* name;
        std::string error;
        std::string want;
    };
    const Case cases[] = {
        {"read", pf::readFile(missing).error(), "open " + missing + ": No such file or directory"},
        {"size", pf::fileSize(missing).error(), "stat " + missing + ": No such file or directory"},
        {"remove", pf::removeFile(missing).error(), "remove " + missing + ": No such file or directory"},
        {"rename", pf::renameReplace(missing, file).error(),
         "rename " + missing + " " + file + ": No such file or directory"},
        {"folder below a file", pf::makeDirs(file + "/sub").error(), "mkdir " + file + "/sub: Not a directory"},
        {"append below a file", pf::appendFile(file + "/x", "y").error(), "open " + file + "/x: Not a directory"},
        {"program", pf::findOnPath("no-such-program-q").error(), "no-such-program-q: not found on PATH"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
    EXPECT_EQ(readText(file), "x");
}

}  // namespace
