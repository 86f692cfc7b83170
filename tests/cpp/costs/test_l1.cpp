#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "costs/l1.hpp"
#include "matrix_views.hpp"

using namespace lunor;
using namespace lunor::matrix_views;

namespace {

// Sort each dimension's values, take the middle (or the midpoint of the two
// middle values), add the absolute deviations in long double.
double naive_l1_cost(const std::vector<double>& rows, std::uint64_t d, std::uint64_t s, std::uint64_t e) {
  long double total = 0.0L;
  for (std::uint64_t j = 0; j < d; ++j) {
    std::vector<double> v;
    for (std::uint64_t t = s; t < e; ++t) v.push_back(rows[t * d + j]);
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    const double median = m % 2 == 1 ? v[m / 2] : (v[m / 2] - v[m / 2 - 1]) * 0.5 + v[m / 2 - 1];
    for (double x : v) total += std::fabs(static_cast<long double>(x) - median);
  }
  return static_cast<double>(total);
}

double cost_of(const std::vector<double>& rows, std::uint64_t d, std::uint64_t s, std::uint64_t e,
               ReproMode mode = ReproMode::Balanced) {
  const std::uint64_t n = rows.size() / d;
  const auto view = make_view(rows, n, d);
  const CostL1Median model(mode);
  EXPECT_TRUE(model.validate(*view).ok());
  auto cache = model.precompute(*view, CachePolicyFull{});
  EXPECT_TRUE(cache.ok());
  return model.segment_cost(*cache, s, e);
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

TEST(CostL1Median, MatchesNaiveComputationOnRandomSegments) {
  constexpr std::uint64_t n = 30;
  for (const std::uint64_t d : {1u, 3u}) {
    auto rows = random_rows(n, d, 21 + d);
    // Repeated values and both zeros exercise ties in the selection.
    rows[3 * d] = rows[4 * d] = rows[9 * d] = 1.25;
    rows[6 * d] = 0.0;
    rows[7 * d] = -0.0;
    for (const bool f32 : {false, true}) {
      const auto values = f32 ? widened(rows) : rows;
      for (const Storage storage : {Storage::C, Storage::F, Storage::Strided}) {
        for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
          SCOPED_TRACE("d=" + std::to_string(d) + (f32 ? " F32 " : " F64 ") + storage_name(storage) +
                       (mode == ReproMode::Strict ? " Strict" : " Balanced"));
          const CostL1Median model(mode);
          const auto view = make_view(rows, n, d, storage, f32);
          ASSERT_TRUE(model.validate(*view).ok());
          auto cache = model.precompute(*view, CachePolicyFull{});
          ASSERT_TRUE(cache.ok()) << cache.error().message();
          EXPECT_EQ(cache->n, n);
          EXPECT_EQ(cache->d, d);
          EXPECT_EQ(cache->cells, values);  // a row-major copy, F32 widened exactly
          for (std::uint64_t s = 0; s < n; ++s) {
            for (std::uint64_t e = s + 1; e <= n; ++e) {
              const double want = naive_l1_cost(values, d, s, e);
              const double got = model.segment_cost(*cache, s, e);
              ASSERT_NEAR(got, want, 1e-13 * (1.0 + want)) << "[" << s << ", " << e << ")";
              ASSERT_GE(got, 0.0);
            }
          }
        }
      }
    }
  }
}

TEST(CostL1Median, KnownSegments) {
  struct Case {
    const char* name;
    std::vector<double> rows;
    std::uint64_t d;
    double want;
  };
  const std::vector<Case> cases = {
      {"one value", {7.5}, 1, 0.0},
      {"two values cost their distance", {9.0, 2.5}, 1, 6.5},
      {"odd count", {1, 10, 2}, 1, 9.0},
      {"even count", {10, 3, 1, 2}, 1, 10.0},
      {"two zeros", {-0.0, 0.0}, 1, 0.0},
      {"constant", {4, 4, 4, 4, 4}, 1, 0.0},
      // Each dimension has its own median: [1, 2, 10, 100] costs 107 around
      // 6, [10, 3, 1, 2] costs 10 around 2.5.
      {"two dimensions add up", {1, 10, 2, 3, 10, 1, 100, 2}, 2, 107.0 + 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      EXPECT_EQ(cost_of(c.rows, c.d, 0, c.rows.size() / c.d, mode), c.want);
    }
  }
  // Segment [1, 3) of the odd case: values 10 and 2.
  EXPECT_EQ(cost_of({1, 10, 2}, 1, 1, 3), 8.0);
}

TEST(CostL1Median, OutlierMovesTheCostLinearly) {
  std::vector<double> rows = {3.0, -1.0, 4.0, 1.0, 5.0, 9.0, 2.0};
  const double before = cost_of(rows, 1, 0, rows.size());
  rows[5] = 1009.0;  // the largest value grows by 1000; the median stays
  EXPECT_EQ(cost_of(rows, 1, 0, rows.size()), before + 1000.0);
}

TEST(CostL1Median, ValuesAreOrderedByTotalOrder) {
  const double neg_min = -std::numeric_limits<double>::denorm_min();
  const double pos_min = std::numeric_limits<double>::denorm_min();
  struct Less {
    double a;
    double b;
    bool want;
  };
  for (const auto& c : std::vector<Less>{{-0.0, 0.0, true},
                                         {0.0, -0.0, false},
                                         {-0.0, -0.0, false},
                                         {0.0, 0.0, false},
                                         {neg_min, -0.0, true},
                                         {0.0, pos_min, true},
                                         {-2.0, -1.0, true},
                                         {-1.0, -2.0, false},
                                         {1.0, 2.0, true},
                                         {-1e300, 1e-300, true}}) {
    EXPECT_EQ(costs::total_order_less(c.a, c.b), c.want) << c.a << " < " << c.b;
  }

  // Medians whose sign of zero shows which order the selection used: by
  // numbers alone every zero ties with every other.
  struct Median {
    std::vector<double> values;
    double want;
  };
  const std::vector<Median> medians = {
      {{-0.0, 0.0, -0.0}, -0.0},
      {{0.0, -0.0, 0.0}, 0.0},
      {{0.0, -0.0, -0.0, -0.0, 0.0}, -0.0},
      // lo = -0, hi = +0: (+0 - -0)*0.5 + -0 = +0.
      {{0.0, -0.0}, 0.0},
      {{-0.0, 0.0}, 0.0},
      // lo = hi = -0: (-0 - -0)*0.5 + -0 = +0 + -0 = +0.
      {{-0.0, 0.0, -0.0, -0.0}, 0.0},
      {{2.0, -0.0, 0.0, -1.0}, 0.0},
  };
  for (const auto& c : medians) {
    std::vector<double> work = c.values;
    EXPECT_EQ(bits(costs::select_median(work.data(), work.size())), bits(c.want))
        << "case with " << c.values.size() << " values, first " << c.values[0];
  }
}

TEST(CostL1Median, NaNCostIsReportedNotZeroed) {
  // The midpoint of -1.5e308 and 1.5e308 overflows to +inf, so both
  // deviations are infinite. The compensated sum turns that into NaN, which
  // must reach the caller instead of a free segment; the plain sum is +inf.
  const std::vector<double> rows = {1.5e308, -1.5e308, 1.0};
  EXPECT_TRUE(std::isnan(cost_of(rows, 1, 0, 2, ReproMode::Strict)));
  EXPECT_EQ(cost_of(rows, 1, 0, 2, ReproMode::Balanced), std::numeric_limits<double>::infinity());
  EXPECT_EQ(cost_of(rows, 1, 1, 3, ReproMode::Strict), 1.5e308 + 1.0);
}

TEST(CostL1Median, StrictCompensatesTheDeviationSums) {
  // Multiples of 2^-20 up to 2^30: every deviation is exact in a double and
  // their exact sum is an integer count of 2^-20, but a running double sum
  // of about 2^41 must round.
  constexpr std::uint64_t m = 3001;
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<std::int64_t> k(-(std::int64_t{1} << 50), std::int64_t{1} << 50);
  std::vector<double> rows(m);
  for (auto& x : rows) x = std::ldexp(static_cast<double>(k(rng)), -20);
  std::vector<double> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[m / 2];
  // Below 3001 * 2^51 units: an exact integer sum.
  std::uint64_t units = 0;
  for (double x : rows) units += static_cast<std::uint64_t>(std::ldexp(std::fabs(x - median), 20));
  const long double exact = std::ldexp(static_cast<long double>(units), -20);

  const double strict = cost_of(rows, 1, 0, m, ReproMode::Strict);
  const double balanced = cost_of(rows, 1, 0, m, ReproMode::Balanced);
  const long double strict_error = std::fabs(strict - exact);
  const long double balanced_error = std::fabs(balanced - exact);
  EXPECT_LE(strict_error, std::ldexp(1.0L, -10));  // within one unit in the last place
  EXPECT_GT(balanced_error, 4 * strict_error + std::ldexp(1.0L, -10));
}

// The deviations are summed over the segment's values in row order, both
// plainly and compensated: independent of the order in which a selection
// leaves its working copy.
TEST(CostL1Median, DeviationsAreSummedInRowOrder) {
  // Six values whose deviations from their median (the midpoint of
  // -0x1.7cp-29 and 0x1.4a8p+15) add up differently in the last bit in row
  // order and in ascending order, plainly and compensated.
  const std::vector<double> fixture = {-0x1.9p+28, 0x1.5e8p+36, 0x1.43p+29, 0x1.4a8p+15, -0x1.4ep+58, -0x1.7cp-29};
  const double row_order = 0x1.4e00058a58295p+58;
  std::vector<double> ascending = fixture;
  std::sort(ascending.begin(), ascending.end());
  const double median = costs::median_midpoint(ascending[2], ascending[3]);
  double plain = 0.0;
  double compensated = 0.0;
  double c = 0.0;
  for (const double x : ascending) {
    plain = plain + std::fabs(x - median);
    costs::kahan_add(compensated, c, std::fabs(x - median));
  }
  ASSERT_NE(plain, row_order);  // the fixture tells the orders apart
  ASSERT_NE(compensated, row_order);

  for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
    SCOPED_TRACE(mode == ReproMode::Strict ? "Strict" : "Balanced");
    EXPECT_EQ(bits(cost_of(fixture, 1, 0, 6, mode)), bits(row_order));
    // The same column as dimension 1 of two, one row in: the second column
    // is read with the row stride from the segment's first row.
    std::vector<double> rows = {5.0, 1e300};
    for (const double x : fixture) {
      rows.push_back(0.0);
      rows.push_back(x);
    }
    EXPECT_EQ(bits(cost_of(rows, 2, 1, 7, mode)), bits(row_order));
  }
}

TEST(CostL1Median, ScratchSurvivesLongerAndShorterSegments) {
  // The working list is shared per thread; a long segment after short ones
  // and a short one after a long one must both read only their own values.
  const auto rows = random_rows(200, 2, 4);
  const auto view = make_view(rows, 200, 2);
  const CostL1Median model;
  auto cache = model.precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  for (const auto& [s, e] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 3}, {0, 200}, {10, 12}, {50, 199}, {199, 200}, {3, 7}}) {
    EXPECT_NEAR(model.segment_cost(*cache, s, e), naive_l1_cost(rows, 2, s, e), 1e-12 * (1 + e - s));
  }
}
