/*
 * Follows a value or an error text through fw::Result and its FW_TRY macros: parse_positive()
 * makes it, and doubled() and check() hand a failure on unchanged.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

fw::Result<int> parse_positive(int x) {
  if (x <= 0) return fw::err("{} is not positive", x);
  return x;
}

fw::Result<int> doubled(int x) {
  // An error returns from doubled() here, so the product is formed from a positive v.
  FW_TRY_ASSIGN(int v, parse_positive(x));
  return v * 2;
}

fw::Result<void> check(int x) {
  FW_TRY(parse_positive(x));
  return {};
}

TEST(Result, CarriesValueOrErrorThroughTry) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);

  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "-1 is not positive");
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_THROW(bad.value(), fw::BadResultAccess);

  EXPECT_TRUE(check(1).ok());
  EXPECT_EQ(check(0).error(), "0 is not positive");
}

TEST(Result, MovesOnlyValues) {
  fw::Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so value() has to move it out of the rvalue result.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
