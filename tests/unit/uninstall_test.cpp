// Where the uninstaller looks for the shortcuts it removes.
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

using qel::testing::orUnset;
using qel::testing::ScopedEnv;
using qel::testing::TempDir;

// Each row runs with its own HOME and XDG_DATA_HOME, and the whole list is compared, so order
// counts: the desktop entry, then the applications entry.
TEST(Shortcuts, OnlyAbsoluteBasesAreUsed) {
    struct Case {
        const char* home;
        const char* dataHome;
        std::vector<std::string> want;
    };
    // An absolute XDG_DATA_HOME replaces the .local/share folder under HOME; unset, empty and
    // relative values all fall back to it. With no usable HOME either, that fallback has no base,
    // so {"rel", "also-rel"} gives an empty list.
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
        // Null in the table means unset, a separate case from the empty string.
        ScopedEnv home("HOME", orUnset(c.home));
        ScopedEnv data("XDG_DATA_HOME", orUnset(c.dataHome));
        EXPECT_EQ(qel::shortcutPaths(), c.want);
    }
}

}  // namespace
