#include <gtest/gtest.h>

#include <limits>

#include "core/text.hpp"

using namespace lunor;

// Three decimals round the exact binary value, ties to even, and keep the
// words and signs of the other number forms.
TEST(NumberText, ThreeDecimals) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.000"},
      {0.0005, "0.001"},   // 0.0005 is stored slightly above the tie
      {0.0625, "0.062"},   // an exact tie goes to the even digit
      {0.1875, "0.188"},
      {-0.0, "-0.000"},
      {-0.0001, "-0.000"},
      {1e23, "99999999999999991611392.000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::fixed3(c.v), c.text) << c.v;
}
