// jurnal.txt: the line format, appending, rotation past its limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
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

TEST(LogLine, TimestampVersionAndMessageByteForByte) {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(qel::formatLogLine(1700000000, "window closed"), "2023-11-14 22:13:20 [1.0] window closed\n");
    // Zero padding, and a message kept as it is, line breaks and all.
    EXPECT_EQ(qel::formatLogLine(1704164645, "a\nb %s [x]"), "2024-01-02 03:04:05 [1.0] a\nb %s [x]\n");
}

TEST(LogLine, AppendsToJurnalInTheUserFolder) {
    TempDir dir;
    ScopedEnv user("QEL_USERDIR", dir / "nested/user");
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
    EXPECT_EQ(text->substr(0, atLimit.size()), atLimit);
    EXPECT_NE(text->find("[1.0] appended\n"), std::string::npos);
    EXPECT_FALSE(readText(old));

    // One byte past it: the file becomes the previous generation, replacing
    // an older one, and the line starts a new file.
    const std::string pastLimit(qel::kLogRotateBytes + 1, 'b');
    writeText(log, pastLimit);
    writeText(old, "an older generation\n");
    qel::logLine("fresh");
    EXPECT_EQ(readText(old), pastLimit);
    text = readText(log);
    ASSERT_TRUE(text);
    ASSERT_EQ(lines(*text).size(), 1u);
    EXPECT_NE(text->find("[1.0] fresh\n"), std::string::npos);
}

TEST(LogLine, WritersCrossingTheLimitTogetherKeepThePreviousGenerationWhole) {
    TempDir dir;
    ScopedEnv user("QEL_USERDIR", dir.path);
    const std::string log = dir / "jurnal.txt", old = dir / "jurnal.txt.vechi";
    const std::string full(qel::kLogRotateBytes + 1, 'f');
    constexpr int kWriters = 8, kLines = 4;
    auto writeLines = [] {
        for (int k = 0; k < kLines; ++k) qel::logLine("line");
    };
    // Threads of one launcher, and launchers sharing the user folder (one
    // handing over to another, or two started at once).
    auto inThreads = [&] {
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                writeLines();
            });
        go = true;
        for (auto& t : writers) t.join();
    };
    auto inProcesses = [&] {
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> writers;
        for (int i = 0; i < kWriters; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);   // returns once the gate closes
                writeLines();
                ::_exit(0);
            }
            writers.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    };
    for (const auto& [name, run] : {std::pair<const char*, std::function<void()>>{"threads", inThreads},
                                    {"processes", inProcesses}}) {
        // Each round starts the writers together on a log just past the
        // limit, where each of them may find it too large at once.
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            writeText(log, full);
            run();
            ASSERT_EQ(readText(old), full);
            const auto text = readText(log);
            ASSERT_TRUE(text);
            ASSERT_EQ(lines(*text).size(), std::size_t{kWriters * kLines});
        }
    }
}

TEST(LogLine, UnusableUserFolderLosesTheLineQuietly) {
    TempDir dir;
    writeText(dir / "a-file", "x");
    {
        // The user folder cannot be made: it would live inside a file.
        ScopedEnv user("QEL_USERDIR", dir / "a-file/user");
        qel::logLine("lost");
        EXPECT_EQ(readText(dir / "a-file"), "x");
    }
    {
        // The log cannot be opened: something else has its name.
        ScopedEnv user("QEL_USERDIR", dir / "u");
        ASSERT_EQ(::mkdir((dir / "u").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "u/jurnal.txt").c_str(), 0755), 0);
        qel::logLine("lost too");
        EXPECT_TRUE(qel::testing::isDir(dir / "u/jurnal.txt"));
    }
}

// ---- folders ----------------------------------------------------------------

}  // namespace
