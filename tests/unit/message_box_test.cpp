// The message box where there is nobody to show it to.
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

// The answer as the child's exit status carries it.
int exitCodeOf(qel::platform::BoxAnswer answer) { return static_cast<int>(answer); }

// Runs msgBox in a child with no controlling terminal; its answer (as
// exitCodeOf gives it, -1 when the child did not exit) and what it wrote to
// stderr.
std::pair<int, std::string> msgBoxWithoutTerminal(const std::string& text, qel::platform::BoxKind kind) {
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();   // no controlling terminal from here on
        ::dup2(out[1], 2);
        ::close(out[0]);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::_exit(exitCodeOf(qel::msgBox(text, kind)));
    }
    ::close(out[1]);
    return qel::testing::collectChild(pid, out[0]);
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

}  // namespace
