/*
 * Checks which interface addresses are offered as private IPv4 texts, and in what order. Two
 * helpers build the input records, and one mixed list is run through privateIPv4s and compared
 * whole, so order counts as much as membership.
 */
#include <gtest/gtest.h>

#include "launcher/lan/addresses.h"

namespace {

qel::platform::InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool up = true,
                                   bool loopback = false) {
    return {up, loopback, {a, b, c, d}};
}

// Builds the 16-byte IPv4-mapped form: ten zero bytes, two of 0xFF, then the IPv4 address.
qel::platform::InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

TEST(LanAddresses, KeepsPrivateIPv4OfUpInterfacesWithHomeNetworksFirst) {
    const std::vector<qel::platform::InterfaceAddress> addrs = {
        v4(10, 0, 0, 5),
        v4(172, 20, 1, 1),
        v4(192, 168, 1, 20),
        v4(172, 16, 0, 1),
        v4(172, 31, 255, 255),
        v4(172, 32, 1, 1),       // just above 172.16.0.0/12
        v4(172, 15, 1, 1),       // just below it
        v4(169, 254, 3, 4),      // link-local
        v4(100, 64, 0, 1),       // shared address space
        v4(8, 8, 8, 8),          // public
        v4(192, 169, 1, 1),
        v4(11, 0, 0, 1),
        v4(127, 0, 0, 1, true, true),
        v4(10, 9, 9, 9, true, true),     // a private address on a loopback interface
        v4(192, 168, 5, 5, false),       // interface down
        mapped(192, 168, 9, 9),
        mapped(8, 8, 4, 4),
        {true, false, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}},         // IPv4-compatible, not mapped
        {true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 10, 0, 0, 1}},
        {true, false, {10, 0, 0}},                                               // malformed
        {true, false, {}},
    };
    const std::vector<std::string> want = {"192.168.1.20", "192.168.9.9", "10.0.0.5", "172.20.1.1", "172.16.0.1",
                                           "172.31.255.255"};
    EXPECT_EQ(qel::privateIPv4s(addrs), want);
    EXPECT_TRUE(qel::privateIPv4s({}).empty());
}

}  // namespace
