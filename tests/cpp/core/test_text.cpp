/*
 * Tests the number-to-text forms and the checked integer helpers. For doubles, display writes
 * every digit positionally. debug writes the shortest digits, with a .0 on integral values and
 * exponent form from 1e16 up and below 1e-4. json is like debug but with a + exponent sign, stays
 * positional down to 1e-5, and writes null for non-finite values. fixed6 rounds the exact binary
 * value. format fills {} placeholders, and the checked helpers report overflow as an empty
 * optional or a resource-limit error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/text.hpp"

using namespace lunor;

TEST(NumberText, AllFourForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* display;
    const char* debug;
    const char* json;
    const char* fixed6;
  };
  // A null display or fixed6 entry skips that form for the row; the long display texts of 2.5e300
  // and 5e-324 are checked after the loop. The 1e23 row shows fixed6 printing the exact stored
  // double, 99999999999999991611392.
  const Case cases[] = {
      {0.0, "0", "0.0", "0.0", "0.000000"},
      {-0.0, "-0", "-0.0", "-0.0", "-0.000000"},
      {1.0, "1", "1.0", "1.0", "1.000000"},
      {0.5, "0.5", "0.5", "0.5", "0.500000"},
      {10.0, "10", "10.0", "10.0", "10.000000"},
      {100.0, "100", "100.0", "100.0", "100.000000"},
      {-1.0, "-1", "-1.0", "-1.0", "-1.000000"},
      {2.5, "2.5", "2.5", "2.5", "2.500000"},
      {268435456.0, "268435456", "268435456.0", "268435456.0", "268435456.000000"},
      {2.220446049250313e-16, "0.0000000000000002220446049250313", "2.220446049250313e-16",
       "2.220446049250313e-16", "0.000000"},
      {1e23, "100000000000000000000000", "1e23", "1e+23", "99999999999999991611392.000000"},
      {1e16, "10000000000000000", "1e16", "1e+16", "10000000000000000.000000"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0", "1000000000000000.000000"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0",
       "9999999999999998.000000"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015", "0.000015"},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.000100"},
      {0.00001, "0.00001", "1e-5", "0.00001", "0.000010"},
      {1e-6, "0.000001", "1e-6", "1e-6", "0.000001"},
      {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7", "0.000000"},
      {1e-7, "0.0000001", "1e-7", "1e-7", "0.000000"},
      {2.5e300, nullptr, "2.5e300", "2.5e+300", nullptr},
      {-1.5e16, "-15000000000000000", "-1.5e16", "-1.5e+16", "-15000000000000000.000000"},
      {5e-324, nullptr, "5e-324", "5e-324", "0.000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004", "0.300000"},
      {1.0000005, "1.0000005", "1.0000005", "1.0000005", "1.000001"}, {0.125, "0.125", "0.125", "0.125", "0.125000"}, {2.0000005, "2.0000005", "2.0000005", "2.0000005", "2.000001"},
      {nan, "NaN", "NaN", "null", "NaN"},
      {inf, "inf", "inf", "null", "inf"},
      {-inf, "-inf", "-inf", "null", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(text::display(c.v), c.display);
    }
    EXPECT_EQ(text::debug(c.v), c.debug);
    EXPECT_EQ(text::json(c.v), c.json);
    if (c.fixed6) {
      EXPECT_EQ(text::fixed6(c.v), c.fixed6);
    }
  }
  // 2.5e300 is 25 times 10 to the 299, so display writes 25 followed by 299 zeros.
  EXPECT_EQ(text::display(2.5e300), "25" + std::string(299, '0'));
  // The smallest subnormal written positionally: 323 zeros after the point, then 5.
  EXPECT_EQ(text::display(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(NumberText, FloatUsesItsOwnShortestDigits) {
  EXPECT_EQ(text::display(0.1f), "0.1");
  EXPECT_EQ(text::display(0.5f), "0.5");
  EXPECT_EQ(text::display(16777216.0f), "16777216");
}

// Arguments may mix integer widths and signs, doubles in display form, bools as true or false, and
// strings; a doubled brace prints one brace, and too few or too many arguments for the
// placeholders throw InvariantViolation.
TEST(NumberText, FormatPlaceholders) {
  EXPECT_EQ(text::format("got {}, expected {} (n={}, d={})", std::uint64_t{5}, 6, 2u, std::int64_t{-3}),
            "got 5, expected 6 (n=2, d=-3)");
  EXPECT_EQ(text::format("value={} flag={} name={}", 0.5, true, "x"), "value=0.5 flag=true name=x");
  EXPECT_EQ(text::format("Strided {{ row_stride: {} }}", -1), "Strided { row_stride: -1 }");
  EXPECT_EQ(text::format("plain"), "plain");
  EXPECT_THROW(text::format("{} {}", 1), InvariantViolation);
  EXPECT_THROW(text::format("{}", 1, 2), InvariantViolation);
}

// On overflow, add and mul give an empty optional, mul_or gives a resource-limit error with the
// caller's text, and increment_counter gives an error naming the counter, although it still
// reaches max exactly; saturating_add clamps at both ends for signed types.
TEST(Checked, ArithmeticAndCounters) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(checked::add<std::uint64_t>(1, 2), 3u);
  EXPECT_FALSE(checked::add<std::uint64_t>(max, 1).has_value());
  EXPECT_FALSE(checked::mul<std::uint64_t>(max / 2 + 1, 2).has_value());
  auto r = checked::mul_or<std::uint64_t>(max, 2, "n*d overflow while validating shape");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "resource limit exceeded: n*d overflow while validating shape");

  std::uint64_t counter = max - 1;
  EXPECT_TRUE(checked::increment_counter(counter, 1, "cost_evals").ok());
  EXPECT_EQ(counter, max);
  auto st = checked::increment_counter(counter, 1, "cost_evals");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "resource limit exceeded: cost_evals counter overflow");

  EXPECT_EQ(checked::saturating_add<std::uint64_t>(max, 5), max);
  EXPECT_EQ(checked::saturating_add<std::int64_t>(std::numeric_limits<std::int64_t>::max(), 1),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(checked::saturating_add<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1),
            std::numeric_limits<std::int64_t>::min());
}
