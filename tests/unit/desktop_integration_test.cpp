// The desktop-integration facts the POSIX platform side works out: the
// browser profile lock and the shortcut locations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "platform/platform.h"

namespace {

namespace pf = qel::platform;

// Each instance owns one new folder and hands it to removeTree when its scope ends, so a lock made
// in one case cannot reach the next.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and it returns a
        // pointer into that same buffer, which is copied into path.
        std::string tmpl = pf::tempDir() + "/qel-lock-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { pf::removeTree(path); }
};

// The id of a process that has ended and been reaped.
long long deadPid() {
    // Waiting for a real child yields a number that was valid and now belongs to no process, until
    // the system hands it out again.
    pf::SpawnResult r = pf::spawn(pf::LaunchSpec{"/bin/true", {}, "", {}, std::nullopt, false, false});
    EXPECT_TRUE(r.process);
    pf::waitForExit(*r.process);
    return r.process->pid;
}

bool isLink(const std::string& path) {
    // readlink does not follow the link, so a dangling one counts too. Only the sign of the result
    // matters, so cutting the target at 8 bytes does no harm.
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
    // Only a dead process on this very host costs the link its place. A dead number under another
    // host name proves nothing here, and a target that is not host, dash and a positive number is
    // left alone.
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
        const std::string lock = qel::joinPath({dir.path, "SingletonLock"});
        ASSERT_EQ(::symlink(c.target.c_str(), lock.c_str()), 0);
        // The call under test may itself delete the link, so isLink has to look afterwards.
        EXPECT_EQ(pf::profileLocked(dir.path), c.inUse);
        EXPECT_EQ(isLink(lock), c.linkKept);
    }
}

TEST(ProfileLock, NoLockOrNoLinkIsNotInUse) {
    TempDir dir;
    EXPECT_FALSE(pf::profileLocked(dir.path));
    EXPECT_FALSE(pf::profileLocked(dir.path + "/missing"));
    const std::string lock = qel::joinPath({dir.path, "SingletonLock"});
    // A plain file under the lock's name is neither taken as a lock nor removed.
    ASSERT_TRUE(pf::appendFile(lock, "x"));
    EXPECT_FALSE(pf::profileLocked(dir.path));
    EXPECT_TRUE(pf::exists(lock));
}

// Sets or unsets a variable for one scope.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    // The second initializer reads the member name, since n has been moved from by then. This
    // relies on name being declared before old.
    EnvVar(std::string n, const char* value) : name(std::move(n)), old(pf::getEnv(name)) {
        // Null removes the variable, while "" sets it to empty; the cases below need both.
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(Shortcuts, OnlyAbsoluteBasesAreUsed) {
    struct Case {
        const char* home;
        const char* dataHome;
        std::vector<std::string> want;
    };
    // An empty or relative data base falls back to the one under HOME. Without a usable HOME the
    // desktop entry drops out, yet an absolute data base still counts.
    const Case cases[] = {
        {"/h", nullptr, {"/h/Desktop/QEL Invoice.desktop", "/h/.local/share/applications/QEL Invoice.desktop"}},
        {"/h", "", {"/h/Desktop/QEL Invoice.desktop", "/h/.local/share/applications/QEL Invoice.desktop"}},
        {"/h/", "/d", {"/h/Desktop/QEL Invoice.desktop", "/d/applications/QEL Invoice.desktop"}},
        {"/h", "rel", {"/h/Desktop/QEL Invoice.desktop", "/h/.local/share/applications/QEL Invoice.desktop"}},
        {nullptr, "/d", {"/d/applications/QEL Invoice.desktop"}},
        {"", nullptr, {}},
        {"rel", "also-rel", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.dataHome ? c.dataHome : "(unset)"));
        EnvVar home("HOME", c.home);
        EnvVar data("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(pf::shortcutPaths(), c.want);
    }
}

}  // namespace
