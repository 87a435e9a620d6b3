// The message catalogue and its one-text formatting.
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

// A lookup that finds nothing gives an empty text instead of failing, and it compares keys
// exactly: "No_Python" differs from "no_python" in case and "no_python " by its last blank, so
// both miss.
TEST(Messages, CatalogueTextsAndUnknownKeys) {
    EXPECT_EQ(qel::tr("no_python"),
              "The application files are incomplete (Python not found). Please reinstall QEL Invoice.");
    EXPECT_EQ(qel::tr("no_start"), "QEL Invoice could not start its local server.\n\nDetails are in the log file:\n%s");
    EXPECT_EQ(qel::tr("uninstalled"), "%s was uninstalled.");
    // These texts are checked only for being there, so their wording can change without touching
    // the test.
    for (const char* key : {"uninstall_q", "reset_local_only", "reset_bad_key"}) EXPECT_NE(qel::tr(key), "") << key;
    for (const char* key : {"", "missing", "No_Python", "no_python "}) EXPECT_EQ(qel::tr(key), "") << key;
    EXPECT_EQ(qel::sysLang(), "en");
}

// Only the first %s takes the argument and "%%" shrinks to "%". Everything else is copied, so "%s
// and %s" filled with "a" gives "a and %s", and a lone % at the end stays.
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

}  // namespace
