// The small services every part leans on: log, folders, texts, message
// box and tokens.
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
using qel::testing::writeText;

// A line feed at the very end adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// ---- log --------------------------------------------------------------------

TEST(LogLine, TimestampVersionAndMessageByteForByte) {
    // Fixes the time zone, because the expected texts are UTC and the log line shows local time.
    // tzset makes the C library read the variable again.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(qel::formatLogLine(1700000000, "window closed"), "2023-11-14 22:13:20 [1.0] window closed\n");
    // Zero padding, and a message kept as it is, line breaks and all.
    EXPECT_EQ(qel::formatLogLine(1704164645, "a\nb %s [x]"), "2024-01-02 03:04:05 [1.0] a\nb %s [x]\n");
}

TEST(LogLine, AppendsToJurnalInTheUserFolder) {
    TempDir dir;
    // Neither level of this folder exists yet, so the first line logged has to create both.
    ScopedEnv user("QEL_USERDIR", dir / "nested/user");
    // A fixed umask makes the mode checked at the end independent of the one the tests were
    // started with.
    const mode_t old = ::umask(022);
    qel::logLine("first");
    qel::logLine("server oprit");
    ::umask(old);
    const auto text = readText(dir / "nested/user/jurnal.txt");
    ASSERT_TRUE(text);
    const auto got = lines(*text);
    ASSERT_EQ(got.size(), 2u);
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[1\.0\] (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, shape)) << got[0];
    EXPECT_EQ(m[1], "first");
    ASSERT_TRUE(std::regex_match(got[1], m, shape)) << got[1];
    EXPECT_EQ(m[1], "server oprit");
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(qel::testing::fileMode(dir / "nested/user/jurnal.txt"), 0644u);
}

TEST(LogLine, RotatesOnlyOncePastTheLimit) {
    TempDir dir;
    ScopedEnv user("QEL_USERDIR", dir.path);
    const std::string log = dir / "jurnal.txt", old = dir / "jurnal.txt.vechi";

    // Exactly at the limit: the line is still appended.
    const std::string atLimit(qel::kLogRotateBytes, 'a');
    writeText(log, atLimit);
    qel::logLine("appended");
    auto text = readText(log);
    ASSERT_TRUE(text);
    // The old content has to come first and unchanged, with the new line behind it.
    EXPECT_EQ(text->substr(0, atLimit.size()), atLimit);
    EXPECT_NE(text->find("[1.0] appended\n"), std::string::npos);
    EXPECT_FALSE(readText(old));

    // One byte past it: the file becomes the previous generation, replacing
    // an older one, and the line starts a new file.
    const std::string pastLimit(qel::kLogRotateBytes + 1, 'b');
    writeText(log, pastLimit);
    writeText(old, "an older generation\n");
    qel::logLine("fresh");
    // The previous generation is replaced as a whole, so the older text written above must be
    // gone.
    EXPECT_EQ(readText(old), pastLimit);
    text = readText(log);
    ASSERT_TRUE(text);
    ASSERT_EQ(lines(*text).size(), 1u);
    EXPECT_NE(text->find("[1.0] fresh\n"), std::string::npos);
}

TEST(LogLine, UnusableUserFolderLosesTheLineQuietly) {
    TempDir dir;
    writeText(dir / "a-file", "x");
    {
        // The user folder cannot be made: it would live inside a file.
        ScopedEnv user("QEL_USERDIR", dir / "a-file/user");
        // Passing means that the call returns without an exception and leaves the file in the way
        // untouched.
        qel::logLine("lost");
        EXPECT_EQ(readText(dir / "a-file"), "x");
    }
    {
        // The log cannot be opened: something else has its name.
        ScopedEnv user("QEL_USERDIR", dir / "u");
        ASSERT_EQ(::mkdir((dir / "u").c_str(), 0755), 0);
        // A folder under the log's name cannot be opened for writing even by root, whom a mere
        // lack of permission would not stop.
        ASSERT_EQ(::mkdir((dir / "u/jurnal.txt").c_str(), 0755), 0);
        qel::logLine("lost too");
        EXPECT_TRUE(qel::testing::isDir(dir / "u/jurnal.txt"));
    }
}

// ---- folders ----------------------------------------------------------------

TEST(UserDir, OverrideIsUsedAsGivenAndCreated) {
    TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    const std::string cwd = [] {
        char buf[4096];
        return std::string(::getcwd(buf, sizeof buf));
    }();
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    {
        ScopedEnv user("QEL_USERDIR", "rel//data/./here");
        // userDir hands the override back exactly as written, while userFile below returns a
        // cleaned path.
        EXPECT_EQ(qel::userDir(), "rel//data/./here");
        EXPECT_TRUE(qel::testing::isDir(dir / "rel/data/here"));
        EXPECT_EQ(qel::userFile("jurnal.txt"), "rel/data/here/jurnal.txt");
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(UserDir, FallsBackThroughTheConfigBaseToTheTemporaryFolder) {
    TempDir dir;
    // Keeps the last fallback inside the sandbox, where the test can create folders freely.
    ScopedEnv tmp("TMPDIR", dir / "tmp");
    struct Case {
        const char* name;
        // std::nullopt stands for a variable that is not set, as opposed to one set to an empty
        // text. The cases expect both to be passed over.
        std::optional<std::string> userdir, xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"empty override counts as unset", "", dir / "xdg", dir / "home", dir / "xdg/QEL Invoice"},
        {"config base is cleaned", std::nullopt, dir / "xdg//a/../b/", std::nullopt, dir / "xdg/b/QEL Invoice"},
        {"home's .config without XDG", std::nullopt, "", dir / "home", dir / "home/.config/QEL Invoice"},
        {"no base: the temporary folder", std::nullopt, std::nullopt, std::nullopt, dir / "tmp/QEL Invoice"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("QEL_USERDIR", c.userdir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(qel::userDir(), c.want) << c.name;
        EXPECT_TRUE(qel::testing::isDir(c.want)) << c.name;
    }
}

TEST(UserDir, ComesBackWhenDeletedWhileRunning) {
    TempDir dir;
    ScopedEnv user("QEL_USERDIR", dir / "u");
    qel::logLine("one");
    // The folder disappears between two lines of the same run, so its path must not be taken as
    // still existing after the first use.
    ASSERT_GT(std::filesystem::remove_all(dir / "u"), 0u);
    qel::logLine("two");
    const auto text = readText(dir / "u/jurnal.txt");
    ASSERT_TRUE(text);
    // Only "two" is there: the first line went with the old folder, and the second created the
    // folder again.
    EXPECT_EQ(lines(*text).size(), 1u);
}

TEST(ResourcesDir, OverrideElseTheExecutablesFolder) {
    {
        ScopedEnv res("QEL_RESOURCES", "some/where");
        EXPECT_EQ(qel::resourcesDir(), "some/where");
    }
    // An empty override counts as none, which leads to the folder of the running program.
    ScopedEnv res("QEL_RESOURCES", "");
    auto exe = qel::platform::executablePath();
    ASSERT_TRUE(exe);
    // Relies on the test program being called unit_tests; renaming it breaks this check.
    EXPECT_EQ(qel::resourcesDir() + "/unit_tests", *exe);
}

// ---- texts and the message box --------------------------------------------

TEST(Messages, CatalogueTextsAndUnknownKeys) {
    EXPECT_EQ(qel::tr("no_python"),
              "The application files are incomplete (Python not found). Please reinstall QEL Invoice.");
    EXPECT_EQ(qel::tr("no_start"), "QEL Invoice could not start its local server.\n\nDetails are in the log file:\n%s");
    EXPECT_EQ(qel::tr("uninstalled"), "%s was uninstalled.");
    for (const char* key : {"uninstall_q", "reset_local_only", "reset_bad_key"}) EXPECT_NE(qel::tr(key), "") << key;
    // Keys must match exactly: another letter case or a trailing blank makes a key unknown, and
    // that gives an empty text.
    for (const char* key : {"", "missing", "No_Python", "no_python "}) EXPECT_EQ(qel::tr(key), "") << key;
    EXPECT_EQ(qel::sysLang(), "en");
}

// Only the first %s is filled, so "%s and %s" with "a" becomes "a and %s". A doubled percent sign
// becomes a single one, and a lone one at the end stays.
TEST(Messages, FormatOneFillsOneTextLikePrintf) {
    struct Case {
        const char* format;
        const char* arg;
        const char* want;
    };
    const Case cases[] = {
        {"%s was uninstalled.", "QEL Invoice", "QEL Invoice was uninstalled."},
        // The argument is text, never a format: a path with % stays as is.
        {"log:\n%s", "C:\\100%s\\%d", "log:\nC:\\100%s\\%d"},
        {"100%% of %s", "x", "100% of x"},
        {"no placeholder", "x", "no placeholder"},
        {"%s and %s", "a", "a and %s"},
        {"trailing %", "x", "trailing %"},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::formatOne(c.format, c.arg), c.want) << c.format;
}

// The answer as the child's exit status carries it.
int exitCodeOf(qel::platform::BoxAnswer answer) { return static_cast<int>(answer); }

// Runs msgBox in a child with no controlling terminal; its answer (as
// exitCodeOf gives it, -1 when the child did not exit) and what it wrote to
// stderr.
std::pair<int, std::string> msgBoxWithoutTerminal(const std::string& text, qel::platform::BoxKind kind) {
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    // A forked child never leads a process group, so setsid can succeed. The child leaves through
    // _exit, which neither runs the test program's exit handlers nor writes out buffered output
    // copied from the parent.
    if (pid == 0) {
        ::setsid();   // no controlling terminal from here on
        ::dup2(out[1], 2);
        ::close(out[0]);
        // Standard input is replaced too, so there is nothing to read an answer from.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::_exit(exitCodeOf(qel::msgBox(text, kind)));
    }
    ::close(out[1]);
    // The parent has closed its own writing end by now; with it open, the read loop below would
    // never see the end of the output.
    std::string err;
    char buf[512];
    // Reads to the end before waiting for the child. The other way round, a child that fills the
    // pipe would block while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(MsgBox, WithoutATerminal) {
    // An error box is shown on stderr and counts as answered with OK.
    using qel::platform::BoxAnswer;
    using qel::platform::BoxKind;
    EXPECT_EQ(msgBoxWithoutTerminal("It broke.", BoxKind::error),
              std::make_pair(exitCodeOf(BoxAnswer::ok), std::string("QEL Invoice: It broke.\n")));
    // A question nobody can answer is not a yes.
    EXPECT_EQ(msgBoxWithoutTerminal("Uninstall?", BoxKind::question).first, exitCodeOf(BoxAnswer::none));
    // A text with a NUL: the caption alone.
    EXPECT_EQ(msgBoxWithoutTerminal(std::string("before\0after", 12), BoxKind::information),
              std::make_pair(exitCodeOf(BoxAnswer::ok), std::string("QEL Invoice: \n")));
}

// ---- tokens -----------------------------------------------------------------

TEST(Token, HexOfTheRandomBytes) {
    // Chosen for the usual slips: 0x00 and 0x0A need their leading zero, and 0xFF and 0xB1 would
    // come out wrong if they were widened as negative numbers.
    const unsigned char bytes[16] = {0x00, 0xFF, 0x0A, 0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x7F};
    EXPECT_EQ(qel::hexToken(bytes, 16), "00ff0ab10102030405060708090a0b7f");

    const std::regex shape("[0-9a-f]{32}");
    std::set<std::string> seen;
    // Among 64 tokens of 128 random bits a repeat is practically impossible, so a duplicate means
    // that the bytes are not random.
    for (int i = 0; i < 64; ++i) {
        const std::string t = qel::newToken();
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 64u);

    EXPECT_TRUE(std::regex_match(qel::launchToken(), shape));
    // The same object each time and not just an equal text, so the token stays fixed for the run
    // and references to it remain usable.
    EXPECT_EQ(&qel::launchToken(), &qel::launchToken());
}

TEST(Token, ConstantTimeEqualsNeedsEveryByte) {
    EXPECT_TRUE(qel::constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(qel::constantTimeEquals("", ""));
    EXPECT_FALSE(qel::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(qel::constantTimeEquals("abc", "abcd"));
    // The lengths are given so that the NUL and the byte behind it belong to the strings. A
    // comparison that stopped at the NUL would call them equal.
    EXPECT_FALSE(qel::constantTimeEquals(std::string("a\0c", 3), std::string("a\0d", 3)));
}

}  // namespace
