/*
 * Exercises address and range parsing through the public functions only: ranges against addresses
 * inside and outside them, malformed entries, and whole lists. A table drives the range cases, and
 * each assertion prints its input so that a failing row can be told from the rest.
 */
#include "platform/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Netaddr, RangesContainTheirAddresses) {
  struct Case {
    std::string range, address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds IPv4 addresses only
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& tc : cases) {
    auto p = netaddr::ParsePrefix(tc.range);
    ASSERT_TRUE(p) << tc.range;
    auto a = netaddr::ParseAddress(tc.address);
    ASSERT_TRUE(a) << tc.address;
    EXPECT_EQ(p->Contains(*a), tc.inside) << tc.range << " " << tc.address;
  }
}

TEST(Netaddr, MalformedEntriesAreRefused) {
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "::/129", "example.com", "1.2.3.4 ", "10.0.0.1/8/8"}) {
    EXPECT_FALSE(netaddr::ParsePrefix(bad)) << bad;
  }
  // One bad entry fails the whole list, although the first is good.
  auto set = netaddr::ParseSet("10.0.0.1, nope");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "not an address or CIDR range: \"nope\"");
}

TEST(Netaddr, ASetOfEntries) {
  auto set = netaddr::ParseSet(" 10.0.0.0/8,192.168.1.7  ::1 ");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Contains("10.2.3.4"));
  EXPECT_TRUE(set->Contains("192.168.1.7"));
  EXPECT_TRUE(set->Contains("::1"));
  EXPECT_FALSE(set->Contains("192.168.1.8"));
  EXPECT_FALSE(set->Contains("not an address"));
  // Separators alone make no entries, so this succeeds, whereas ParsePrefix refuses empty text.
  auto empty = netaddr::ParseSet(" , ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
}

}  // namespace
