#include "platform/http/admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using http::detail::AddressLimit;
using http::detail::BodyBudget;

TEST(BodyBudget, LeasesShareOneBudget) {
  BodyBudget budget(100);
  BodyBudget::Lease a(budget), b(budget);
  EXPECT_TRUE(a.Grow(60));
  EXPECT_FALSE(b.Grow(41));  // refused whole: nothing taken
  EXPECT_EQ(b.Size(), 0U);
  EXPECT_TRUE(b.Grow(40));
  EXPECT_EQ(budget.Used(), 100U);
  a.Release();
  EXPECT_EQ(budget.Used(), 40U);
  EXPECT_TRUE(b.Grow(60));  // a lease grows by parts, as a chunked body does
  EXPECT_EQ(b.Size(), 100U);
  {
    BodyBudget::Lease c(budget);
    EXPECT_FALSE(c.Grow(1));
  }
  b.Release();
  b.Release();  // twice gives nothing back twice
  EXPECT_EQ(budget.Used(), 0U);
  {
    BodyBudget::Lease d(budget);
    EXPECT_FALSE(d.Grow(SIZE_MAX));  // no wrap-around
    EXPECT_TRUE(d.Grow(100));
  }
  EXPECT_EQ(budget.Used(), 0U);  // the destructor gives back

  BodyBudget unlimited(0);
  BodyBudget::Lease e(unlimited);
  EXPECT_TRUE(e.Grow(std::size_t{1} << 40));
}

TEST(AddressLimit, EachAddressKeepsItsShareTrustedOnesAside) {
  AddressLimit limit(2, *netaddr::ParseSet("10.0.0.0/8"));
  std::optional<AddressLimit::Slot> a1 = limit.Admit("198.51.100.1");
  std::optional<AddressLimit::Slot> a2 = limit.Admit("198.51.100.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limit.Admit("198.51.100.1"));
  EXPECT_TRUE(limit.Admit("198.51.100.2"));  // another address (its slot ends at once)
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.Admit("10.1.2.3"));  // a trusted proxy
  a1.reset();  // a closed connection frees its slot
  EXPECT_TRUE(limit.Admit("198.51.100.1"));
  AddressLimit none(0, {});
  std::optional<AddressLimit::Slot> held[3] = {none.Admit("x"), none.Admit("x"), none.Admit("x")};
  for (const auto& s : held) EXPECT_TRUE(s);
}

}  // namespace
