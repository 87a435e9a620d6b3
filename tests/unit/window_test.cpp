// The app window's facts worked out on POSIX: the browser profile lock and
// the browsers found on PATH.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/uninstall.h"
#include "launcher/window.h"
#include "platform/platform.h"
#include "sandbox_util.h"

namespace {

namespace pf = qel::platform;

using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// The id of a process that has ended and been reaped.
long long deadPid() {
    // The program ends at once, and the wait below reaps it. Without that wait it would stay a
    // zombie, whose id still counts as an existing process.
    qel::Result<pf::Process> r = pf::spawn({.program = "/bin/true"});
    EXPECT_TRUE(r) << r.error();
    // A function that returns a value cannot use ASSERT, so a failed start is recorded above and
    // left here by hand.
    if (!r) return 0;
    EXPECT_EQ(pf::waitForExit(*r).valueOr(-1), 0);
    return r->pid();
}

// Asks about the link itself and does not follow it, since targets such as "garbage" name no file.
// A target longer than the buffer is merely cut short, so success is all that matters.
bool isLink(const std::string& path) {
    char buf[8];
    return ::readlink(path.c_str(), buf, sizeof buf) >= 0;
}

TEST(ProfileLock, LiveLocksHoldStaleOnesGoUnknownOnesStay) {
    const std::string host = pf::hostName();
    const std::string live = host + "-" + std::to_string(::getpid());
    const std::string dead = host + "-" + std::to_string(deadPid());
    struct Case {
        std::string target;
        bool inUse;
        bool linkKept;
    };
    // Only a dead id on this very host proves a lock stale, so that link alone is removed. Another
    // host's process cannot be judged from here, and "", "12ab" and "0" are no process ids: those
    // links stay, yet do not count as in use.
    const Case cases[] = {
        {live, true, true},
        {dead, false, false},
        {"elsewhere.example-" + std::to_string(deadPid()), false, true},
        {"garbage", false, true},
        {host + "-", false, true},
        {host + "-12ab", false, true},
        {host + "-0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TempDir dir;
        const std::string lock = pf::joinPath({dir.path, "SingletonLock"});
        ASSERT_EQ(::symlink(c.target.c_str(), lock.c_str()), 0);
        EXPECT_EQ(pf::profileLocked(dir.path), c.inUse);
        EXPECT_EQ(isLink(lock), c.linkKept);
    }
}

TEST(ProfileLock, NoLockOrNoLinkIsNotInUse) {
    TempDir dir;
    EXPECT_FALSE(pf::profileLocked(dir.path));
    EXPECT_FALSE(pf::profileLocked(dir.path + "/missing"));
    const std::string lock = pf::joinPath({dir.path, "SingletonLock"});
    // An ordinary file under the lock's name is neither taken for a lock nor deleted.
    ASSERT_TRUE(pf::appendFile(lock, "x"));
    EXPECT_FALSE(pf::profileLocked(dir.path));
    EXPECT_TRUE(pf::exists(lock));
}

// Sets or unsets a variable for one scope.

void makeProgram(const std::string& path, unsigned mode) {
    ASSERT_TRUE(pf::appendFile(path, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Chrome in a lacks the execute bit, so the search must go on to b. The result has Chrome before
// Chromium although both lie in b and Chromium was made first.
TEST(BrowserCandidates, ExecutablesFromAbsolutePathEntriesInBrowserOrder) {
    TempDir root;
    const std::string a = root.path + "/a", b = root.path + "/b", rel = root.path + "/rel";
    for (const std::string& d : {a, b, rel}) ASSERT_TRUE(pf::makeDirs(d));
    makeProgram(b + "/chromium", 0755);
    makeProgram(a + "/google-chrome", 0644);   // not executable
    makeProgram(b + "/google-chrome", 0755);
    makeProgram(rel + "/microsoft-edge", 0755);
    makeProgram(root.path + "/brave-browser", 0755);
    ASSERT_TRUE(pf::makeDirs(a + "/brave-browser"));   // a folder, not a program

    char oldCwd[4096];
    ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
    // From here "rel" and the empty entry would lead to the Edge and Brave programs made above, so
    // searching either one would show up in the result.
    ASSERT_EQ(::chdir(root.path.c_str()), 0);
    // "rel" and the empty entry name folders relative to where the launcher
    // was started: never looked in.
    ScopedEnv path("PATH", "rel::" + a + ":" + b);
    const std::vector<std::string> got = qel::browserCandidates();
    // The working folder belongs to the whole process, so it is put back before the result is
    // judged.
    ASSERT_EQ(::chdir(oldCwd), 0);
    EXPECT_EQ(got, (std::vector<std::string>{b + "/google-chrome", b + "/chromium"}));
}

}  // namespace
