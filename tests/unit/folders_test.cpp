// The user folder and the resources folder, worked out from the environment.
#include <fcntl.h>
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

TEST(UserDir, FallsBackThroughTheConfigBaseToTheTemporaryFolder) {
    TempDir dir;
    // The last case falls back to the temporary folder, so that is pointed into the sandbox too.
    ScopedEnv tmp("TMPDIR", dir / "tmp");
    struct Case {
        const char* name;
        std::optional<std::string> userdir, xdg, home;
        std::string want;
    };
    // For the second case, "xdg//a/../b/" loses the doubled slash, the step up and the trailing
    // slash, leaving "xdg/b" before the application's folder is added.
    const Case cases[] = {
        {"empty override counts as unset", "", dir / "xdg", dir / "home", dir / "xdg/QEL Invoice"},
        {"config base is cleaned", std::nullopt, dir / "xdg//a/../b/", std::nullopt, dir / "xdg/b/QEL Invoice"},
        {"home's .config without XDG", std::nullopt, "", dir / "home", dir / "home/.config/QEL Invoice"},
        {"no base: the temporary folder", std::nullopt, std::nullopt, std::nullopt, dir / "tmp/QEL Invoice"},
    };
    for (const Case& c : cases) {
        // All three variables are controlled in every case, so nothing from the caller's
        // environment decides the result.
        ScopedEnv a("QEL_USERDIR", c.userdir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(qel::userDir(), c.want) << c.name;
        EXPECT_TRUE(qel::testing::isDir(c.want)) << c.name;
    }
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
