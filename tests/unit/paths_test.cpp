/*
 * Checks path cleaning and joining through tables of texts, with the separator passed in so that
 * both path styles run on one system.
 */
#include <gtest/gtest.h>

#include "core/paths.h"

namespace {

TEST(Paths, CleansLikeTheSystemWould) {
    struct Case {
        char sep;
        const char* in;
        const char* want;
    };
    // In "a//b/./c/.." the empty and "." elements go, then ".." takes c away. A ".." at the root
    // is dropped, but one leading a relative path stays.
    const Case cases[] = {
        {'/', "", "."},
        {'/', "a//b/./c/..", "a/b"},
        {'/', "/../x", "/x"},
        {'/', "../x/../..", "../.."},
        {'/', "/", "/"},
        {'\\', "C:/Users/Ana/AppData/Roaming", "C:\\Users\\Ana\\AppData\\Roaming"},
        {'\\', "C:\\a\\..\\..\\b", "C:\\b"},
        {'\\', "\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
        {'\\', "rel\\.\\x\\", "rel\\x"},
    };
    for (const Case& c : cases) EXPECT_EQ(qel::cleanPath(c.in, c.sep), c.want) << c.in;
}

TEST(Paths, JoinSkipsEmptyElements) {
    // The joined path is cleaned too, hence no slash after b.
    EXPECT_EQ(qel::joinPathWith('/', {"", "a", "", "b/"}), "a/b");
    EXPECT_EQ(qel::joinPathWith('/', {"", ""}), "");
    EXPECT_EQ(qel::joinPathWith('\\', {"C:\\Program Files", "Google\\Chrome\\Application\\chrome.exe"}),
              "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
}

}  // namespace
