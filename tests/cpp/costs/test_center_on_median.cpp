// Centring on the median: the shift is the value of rank n/2 (for even n
// the halved mean of ranks n/2 - 1 and n/2) under the numeric order, as a
// sort finds it, whatever the spread, ties and signs of the column.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "costs/model.hpp"

using namespace lunor;

namespace {

std::vector<double> centred_by_sorting(std::vector<double> column) {
  std::vector<double> sorted = column;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  double median = sorted[n / 2];
  if (n % 2 == 0) median = sorted[n / 2 - 1] * 0.5 + median * 0.5;
  for (double& x : column) x = x - median;
  return column;
}

std::vector<double> random_column(std::size_t n, std::uint64_t seed, double scale, int distinct) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, scale);
  std::uniform_int_distribution<int> pick(-distinct, distinct);
  std::vector<double> out(n);
  for (double& x : out) x = distinct > 0 ? static_cast<double>(pick(rng)) : gauss(rng);
  return out;
}

// n values: `low` in the first `lows` rows, `high` in the rest, shuffled.
std::vector<double> two_levels(std::size_t n, double low, double high, std::size_t lows) {
  std::vector<double> out(n, high);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lows), low);
  std::shuffle(out.begin(), out.end(), std::mt19937_64(n + lows));
  return out;
}

// Values that all share their sign, exponent and top mantissa bits.
std::vector<double> one_bucket(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> within(1.0, 1.0 + 1.0 / 32.0);
  std::vector<double> out(n);
  for (double& x : out) x = within(rng);
  return out;
}

TEST(CenterOnMedian, ShiftsByTheMedianASortFinds) {
  struct Case {
    std::string name;
    std::vector<double> column;
  };
  const std::vector<Case> cases = {
      {"one value", {7.5}},
      {"two values", {3.0, -1.0}},
      {"odd", {5.0, 1.0, 4.0, 2.0, 3.0}},
      {"even", {10.0, 1.0, 4.0, 2.0}},
      {"ties across the middle", {2.0, 2.0, 2.0, 1.0, 9.0, 2.0}},
      {"all equal", std::vector<double>(9, -4.25)},
      {"signed zeros", {0.0, -0.0, -0.0, 0.0, 1.0, -1.0}},
      {"zero median among negatives", {-0.0, -3.0, 0.0, 5.0, -0.0}},
      {"huge magnitudes", {1e308, -1e308, 1.7e308, -1.7e308, 3.0, 4.0}},
      {"tiny magnitudes", {4.9e-324, -4.9e-324, 1e-310, 2e-310, 0.0}},
      {"one digit apart", {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 1.0}},
      {"long, spread", random_column(100001, 1, 1e3, 0)},
      {"long, spread, even", random_column(100000, 2, 1e-3, 0)},
      {"long, few values", random_column(100000, 3, 1.0, 3)},
      {"long, few values, odd", random_column(99999, 4, 1.0, 1)},
      // Long columns are first counted by the top bits of their keys: the two
      // middle ranks in two buckets, in one bucket too full to sort out by
      // comparison, and in buckets with empty ones between them.
      {"long, middle ranks in two buckets", two_levels(100000, 1.0, 2.0, 50000)},
      {"long, middle ranks in two buckets, signs", two_levels(100000, -3.0, 0.5, 50000)},
      {"long, middle ranks apart by zeros", two_levels(100000, -0.0, 0.0, 50000)},
      {"long, one full bucket, even", one_bucket(100000, 5)},
      {"long, one full bucket, odd", one_bucket(99999, 6)},
      {"long, one full bucket with ties", two_levels(100000, 1.5, std::nextafter(1.5, 2.0), 49999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got = c.column;
    ASSERT_TRUE(costs::center_on_median(got).ok());
    const std::vector<double> want = centred_by_sorting(c.column);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) {
      // Equal values; bit for bit but for the sign of a zero, which no
      // prefix sum keeps.
      ASSERT_EQ(got[t], want[t]) << "t=" << t;
      if (got[t] != 0.0) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[t]), std::bit_cast<std::uint64_t>(want[t])) << "t=" << t;
      }
    }
  }
}

TEST(CenterOnMedian, LeavesColumnsWithNonFiniteValuesAlone) {
  for (const double bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<double> column = {1.0, bad, 3.0};
    ASSERT_TRUE(costs::center_on_median(column).ok());
    EXPECT_EQ(column[0], 1.0);
    EXPECT_EQ(column[2], 3.0);
  }
}

}  // namespace
