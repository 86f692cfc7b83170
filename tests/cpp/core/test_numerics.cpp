/*
 * Checks the prefix-sum helpers and log_add_exp. Each prefix form returns a list one longer than
 * its input and starting at zero. The compensated forms keep terms that plain summation loses.
 * log_add_exp handles infinities, NaN and wide gaps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numerics.hpp"

using namespace lunor::numerics;

TEST(PrefixSums, EmptyInputGivesSingleZero) {
  const std::vector<double> empty;
  for (auto f : {prefix_sums, prefix_sums_kahan, prefix_sum_squares, prefix_sum_squares_kahan}) {
    EXPECT_EQ(f(empty), std::vector<double>{0.0});
  }
}

TEST(PrefixSums, CompensationKeepsLostTerms) {
  // Doubles near 1e16 are spaced 2 apart, so 1e16 + 1.0 rounds back to 1e16. The plain sum
  // therefore ends at 0, while the compensated sum carries the lost 1.
  const std::vector<double> a{1e16, 1.0, -1e16};
  EXPECT_EQ(prefix_sums(a), (std::vector<double>{0, 1e16, 1e16, 0}));
  EXPECT_EQ(prefix_sums_kahan(a), (std::vector<double>{0, 1e16, 1e16, 1}));
  const std::vector<double> b{1.0, 1e100, 1.0, -1e100};
  EXPECT_EQ(prefix_sums(b).back(), 0.0);
  EXPECT_EQ(prefix_sums_kahan(b).back(), 2.0);
  EXPECT_EQ(prefix_sum_squares(std::vector<double>{3, 4}), (std::vector<double>{0, 9, 25}));
  EXPECT_EQ(prefix_sum_squares_kahan(std::vector<double>{3, 4}), (std::vector<double>{0, 9, 25}));
}

TEST(PrefixSums, PlainFormFollowsLeftToRightOrder) {
  const std::vector<double> xs{0.1, 0.2, 0.3, 1e-17, -0.6};
  auto out = prefix_sums(xs);
  double s = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // The same left-to-right rounding lets EXPECT_EQ demand bitwise equality instead of a
    // tolerance.
    s = s + xs[i];
    EXPECT_EQ(out[i + 1], s);
  }
}

TEST(LogAddExp, Table) {
  const double inf = INFINITY;
  EXPECT_DOUBLE_EQ(log_add_exp(0, 0), std::log(2.0));
  EXPECT_EQ(log_add_exp(0, 0), 0 + std::log1p(1.0));
  EXPECT_EQ(log_add_exp(-inf, 5), 5);
  EXPECT_EQ(log_add_exp(5, -inf), 5);
  EXPECT_EQ(log_add_exp(-inf, -inf), -inf);
  EXPECT_EQ(log_add_exp(inf, NAN), inf);
  EXPECT_EQ(log_add_exp(NAN, inf), inf);
  EXPECT_TRUE(std::isnan(log_add_exp(1, NAN)));
  // exp(-1000) underflows, so the larger argument comes back exactly.
  EXPECT_EQ(log_add_exp(1000, 0), 1000);
  EXPECT_EQ(log_add_exp(0, 1000), 1000);
}
