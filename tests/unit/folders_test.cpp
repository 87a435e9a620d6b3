// The user folder and the resources folder, worked out from the environment.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "core/messages.h"
#include "core/token.h"
#include "launcher/folders.h"
#include "launcher/log.h"
#include "launcher/message_box.h"
#include "launcher/tokens.h"
#include "sandbox_util.h"

namespace {

using qel::testing::ScopedEnv;
using qel::testing::TempDir;
using qel::testing::readText;
using qel::testing::lines;
using qel::testing::writeText;

TEST(UserDir, OverrideIsUsedAsGivenAndCreated) {
    TempDir dir;
    // The working folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const std::string cwd = [] {
        char buf[4096];
        return std::string(::getcwd(buf, sizeof buf));
    }();
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    {
        ScopedEnv user("QEL_USERDIR", "rel//data/./here");
        // The override comes back untouched, while userFile returns a cleaned path:
        // "rel//data/./here" gives "rel/data/here/jurnal.txt".
        EXPECT_EQ(qel::userDir(), "rel//data/./here");
        EXPECT_TRUE(qel::testing::isDir(dir / "rel/data/here"));
        EXPECT_EQ(qel::userFile("jurnal.txt"), "rel/data/here/jurnal.txt");
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(UserDir, FallsBackThroughTheConfigBase) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir / "tmp");
    struct Case {
        const char* name;
        std::optional<std::string> userdir, xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"empty override counts as unset", "", dir / "xdg", dir / "home", dir / "xdg/QEL Invoice"},
        {"config base is cleaned", std::nullopt, dir / "xdg//a/../b/", std::nullopt, dir / "xdg/b/QEL Invoice"},
        {"home's .config without XDG", std::nullopt, "", dir / "home", dir / "home/.config/QEL Invoice"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("QEL_USERDIR", c.userdir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(qel::userDir(), c.want) << c.name;
        EXPECT_TRUE(qel::testing::isDir(c.want)) << c.name;
    }
}

// Without HOME the account's home is still the user's own; the shared
// temporary folder, where another user may have made the folder first, is
// left for an account the system has no entry for. The paths are only
// worked out, so nothing is made in the real home.
TEST(UserDir, WithoutHomeTheAccountsOwnHomeBeforeTheTemporaryFolder) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir / "tmp");
    ScopedEnv a("QEL_USERDIR", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    auto expected = [&] {
        const passwd* self = ::getpwuid(::getuid());
        return self ? qel::platform::joinPath({self->pw_dir, ".config", "QEL Invoice"}) : dir / "tmp/QEL Invoice";
    };
    EXPECT_EQ(qel::userDirPath(), expected());
    // As an account without an entry, which only root can become here; the
    // child is alone in its process and does nothing else.
    if (::getuid() != 0) return;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uid_t unknown = 54321;
        while (::getpwuid(unknown)) ++unknown;
        if (::setuid(unknown) != 0) ::_exit(1);
        const std::string path = qel::userDirPath();
        (void)!::write(out[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(out[1]);
    EXPECT_EQ(qel::testing::collectChild(child, out[0]), std::make_pair(0, dir / "tmp/QEL Invoice"));
}

TEST(UserDir, ComesBackWhenDeletedWhileRunning) {
    TempDir dir;
    ScopedEnv user("QEL_USERDIR", dir / "u");
    qel::logLine("one");
    // A count above zero shows that the first logLine had created the folder.
    ASSERT_GT(std::filesystem::remove_all(dir / "u"), 0u);
    qel::logLine("two");
    const auto text = readText(dir / "u/jurnal.txt");
    ASSERT_TRUE(text);
    // The first line went with the deleted folder, so one line means that the second call made
    // folder and file anew.
    EXPECT_EQ(lines(*text).size(), 1u);
}

TEST(ResourcesDir, OverrideElseTheExecutablesFolder) {
    {
        ScopedEnv res("QEL_RESOURCES", "some/where");
        EXPECT_EQ(qel::resourcesDir(), "some/where");
    }
    ScopedEnv res("QEL_RESOURCES", "");
    auto exe = qel::platform::executablePath();
    ASSERT_TRUE(exe);
    // An empty override counts as unset. The comparison also ties this test to the binary's name,
    // unit_tests, and to a result without a trailing slash.
    EXPECT_EQ(qel::resourcesDir() + "/unit_tests", *exe);
}

// ---- texts and the message box --------------------------------------------

}  // namespace
