/*
 * Checks the status JSON: members in alphabetical order, null in place of an empty link list, and
 * links kept in the order given.
 */
#include <gtest/gtest.h>

#include "launcher/lan/status.h"

namespace {

TEST(LanStatus, WritesSortedMembersAndNullForNoLinks) {
    qel::lanStatusRecord s;
    s.machine = "PC-1";
    EXPECT_EQ(qel::statusJson(s), R"({"enabled":false,"error":"","machine":"PC-1","port":0,"urls":null})");

    // The same record is filled in further, so machine still holds "PC-1" from above.
    s.enabled = true;
    s.port = 47901;
    s.error = "listen tcp 0.0.0.0:0: <boom> & \"more\"";
    s.urls = {qel::pairingLink("192.168.1.20", 47901, "tok"), qel::pairingLink("10.0.0.5", 47901, "tok")};
    EXPECT_EQ(qel::statusJson(s),
              R"({"enabled":true,"error":"listen tcp 0.0.0.0:0: \u003cboom\u003e \u0026 \"more\"","machine":"PC-1",)"
              R"("port":47901,"urls":["http://192.168.1.20:47901/pair?t=tok","http://10.0.0.5:47901/pair?t=tok"]})");
}

}  // namespace
