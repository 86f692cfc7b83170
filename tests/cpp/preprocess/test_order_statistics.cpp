// Winsorizing, robust scaling and the median take their order statistics by
// selection, and the moving average sums neighbouring windows side by side:
// every result must still be, bit for bit, what the formulas give on a
// sorted copy (IEEE total order) and with one left-to-right sum per window.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/order_select.hpp"
#include "preprocess/preprocess.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::testing;

namespace {

using Col = std::vector<double>;

// Numeric order with -0 placed before +0, which matches the IEEE total order for non-NaN values.
// With plain <, the two zeros would be tied and keep their input order, so a median or clamp value
// could carry either sign.
bool total_before(double a, double b) {
  if (a < b) return true;
  if (b < a) return false;
  return std::signbit(a) && !std::signbit(b);
}

// NaN cells are dropped before sorting, because every statistic here is taken over present values
// only.
Col sorted_present(const Col& x) {
  Col v;
  for (const double e : x) {
    if (!std::isnan(e)) v.push_back(e);
  }
  std::sort(v.begin(), v.end(), total_before);
  return v;
}

// The input must be non-empty, and every caller checks for that first. For an even count, [-2, 1,
// 3, 4, 8, 10] gives (3 + 4) * 0.5 = 3.5.
double median_of_sorted(const Col& s) {
  const std::size_t m = s.size();
  return m % 2 == 1 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) * 0.5;
}

// The index is ceil(q*m) - 1, clamped to [0, m-1]. For m = 6, q = 0.2 gives ceil(1.2) - 1 = 1, and
// q = 0.01 gives ceil(0.06) - 1 = 0.
std::size_t quantile_index(double q, std::size_t m) {
  if (q <= 0) return 0;
  if (q >= 1) return m - 1;
  const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(m)));
  return std::min(k == 0 ? 0 : k - 1, m - 1);
}

// A NaN cell fails both comparisons, so it passes through unchanged. An all-NaN column is returned
// as it is.
void ref_winsorize(Col& x, double lower, double upper) {
  const Col s = sorted_present(x);
  if (s.empty()) return;
  const double lo = s[quantile_index(lower, s.size())];
  const double hi = s[quantile_index(upper, s.size())];
  // A cell equal to a clamp value (+0 against -0) keeps its own bits.
  for (double& e : x) {
    if (e < lo) e = lo;
    if (e > hi) e = hi;
  }
}

// The scale is the median absolute deviation of the present values times c, floored at eps. For
// [1, 3, 5, 7, 9], the median is 5, the deviations are [4, 2, 0, 2, 4], the MAD is 2 and with c =
// 1.4826 the scale is 2.9652.
void ref_robust_scale(Col& x, double eps, double c) {
  const Col s = sorted_present(x);
  if (s.empty()) return;
  const double med = median_of_sorted(s);
  Col dev;
  for (const double e : s) dev.push_back(std::fabs(e - med));
  const double scaled = median_of_sorted(sorted_present(dev)) * c;
  // A NaN product also falls back to eps, because the comparison with eps alone would be false for
  // NaN.
  const double scale = (std::isnan(scaled) || scaled < eps) ? eps : scaled;
  for (double& e : x) {
    if (!std::isnan(e)) e = (e - med) / scale;
  }
}

// The row-major cells of d columns.
Col interleave(const std::vector<Col>& cols) {
  Col out;
  for (std::size_t t = 0; t < cols[0].size(); ++t) {
    for (const Col& c : cols) out.push_back(c[t]);
  }
  return out;
}

Result<PreprocessedSeries> run(const PreprocessConfig& config, const Col& row_major, std::uint64_t n,
                               std::uint64_t d) {
  // The view uses MissingPolicy::Ignore, so NaN cells are accepted as missing instead of being
  // refused when the view is built.
  const Stored s = store(row_major, n, d, Layout::C);
  auto view = view_of(s, n, d, MissingPolicy::Ignore);
  if (!view.ok()) return view.error();
  return pipeline_of(config).apply(*view);
}

struct Columns {
  std::string name;
  std::vector<Col> cols;
};

// Kind 0 draws from a normal with mean 5 and standard deviation 3. Kind 1 draws integers 0 to 6,
// kind 2 draws zeros of either sign, and any other kind draws 1e6 plus a multiple of 1e-9 below
// 1e-6. The fixed seed makes each column reproducible.
Col long_column(std::size_t m, std::uint64_t seed, int kind) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal(5.0, 3.0);
  Col x(m);
  for (std::size_t i = 0; i < m; ++i) {
    switch (kind) {
      case 0: x[i] = normal(g); break;
      case 1: x[i] = static_cast<double>(g() % 7);  // heavy ties
        break;
      case 2: x[i] = g() % 2 == 0 ? 0.0 : -0.0; break;
      default: x[i] = 1e6 + static_cast<double>(g() % 1000) * 1e-9;  // one radix bucket
    }
  }
  return x;
}

// The long entries are sized from order_select::kFewKeys (k+1, 2k, 2k+2 and 3k+5 cells), so they
// always hold more cells than that constant.
std::vector<Columns> column_table() {
  const Col signed_zeros{0.0, -0.0, 1.0, -0.0, 0.0, -1.0};
  return {
      {"one value", {{3.25}}},
      {"odd count", {{9, 1, 5, 7, 3}}},
      {"even count", {{4, 1, 3, 10, -2, 8}}},
      {"ties", {{2, 2, 1, 2, 3, 3, 2, 1}}},
      {"signed zeros", {signed_zeros}},
      {"zeros only", {{-0.0, 0.0, -0.0, -0.0}, {0.0, -0.0, 0.0, 0.0}}},
      {"NaN cells", {{kNaN, 4, 1, kNaN, 7, 2}}},
      {"all NaN beside numbers", {{kNaN, kNaN, kNaN}, {1, -0.5, 2}}},
      {"several dimensions", {{1, 2, 3, 4, 100, 6, 7}, {-1, -1, -1, -1, 5, -1, -1}, {0.5, kNaN, -7, 3, 3, 3, -0.0}}},
      {"long normal", {long_column(3 * order_select::kFewKeys + 5, 1, 0)}},
      {"long ties and NaN",
       {[] {
         // Every 97th cell is set to NaN, starting at cell 0, so the column mixes heavy ties with
         // missing cells.
         Col x = long_column(2 * order_select::kFewKeys + 2, 2, 1);
         for (std::size_t i = 0; i < x.size(); i += 97) x[i] = kNaN;
         return x;
       }()}},
      {"long signed zeros", {long_column(order_select::kFewKeys + 1, 3, 2)}},
      {"long one bucket, two dimensions",
       {long_column(2 * order_select::kFewKeys, 4, 3), long_column(2 * order_select::kFewKeys, 5, 0)}},
  };
}

}  // namespace

TEST(OrderStatistics, MedianOfSliceIsTheSortedCopysMedian) {
  for (const Columns& c : column_table()) {
    for (const Col& x : c.cols) {
      const Col present = sorted_present(x);
      // median_of_slice is fed only columns without NaN; the rest are skipped.
      if (present.size() != x.size()) continue;  // the median takes present values only
      Col shuffled = x;
      const auto got = median_of_slice(shuffled);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_TRUE(got->has_value());
      // The value is compared as bits, so for the signed-zero columns the sign of a zero median
      // must also match.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(**got), std::bit_cast<std::uint64_t>(median_of_sorted(present)))
          << c.name;
      // The slice has to hold its original cells in their original positions after the call.
      EXPECT_TRUE(same_cells(shuffled, x)) << c.name;
    }
  }
}

TEST(OrderStatistics, WinsorizeAndRobustScaleMatchTheSortedFormulas) {
  struct Step {
    std::string name;
    PreprocessConfig config;
    void (*ref)(Col&);
  };
  // Quantiles 0.5 and 0.5000001 are refused by neither check yet can pick the same rank: for m = 5
  // both give ceil(2.5) - 1 = 2, so every present cell is clamped to the median.
  const std::vector<Step> steps = {
      {"winsorize 0.01/0.99", with_winsorize(0.01, 0.99), [](Col& x) { ref_winsorize(x, 0.01, 0.99); }},
      {"winsorize 0.2/0.8", with_winsorize(0.2, 0.8), [](Col& x) { ref_winsorize(x, 0.2, 0.8); }},
      {"winsorize 0/1", with_winsorize(0.0, 1.0), [](Col& x) { ref_winsorize(x, 0.0, 1.0); }},
      {"winsorize 0.5/0.5000001", with_winsorize(0.5, 0.5000001), [](Col& x) { ref_winsorize(x, 0.5, 0.5000001); }},
      {"robust scale", with_scale(1e-9, 1.4826), [](Col& x) { ref_robust_scale(x, 1e-9, 1.4826); }},
      {"robust scale, large epsilon", with_scale(0.75, 1.0), [](Col& x) { ref_robust_scale(x, 0.75, 1.0); }},
  };
  for (const Step& step : steps) {
    for (const Columns& c : column_table()) {
      SCOPED_TRACE(step.name + " on " + c.name);
      std::vector<Col> want = c.cols;
      // The reference is applied column by column, because each step works on one dimension at a
      // time.
      for (Col& x : want) step.ref(x);
      // n is the length of a column and d is the number of columns.
      const auto got = run(step.config, interleave(c.cols), c.cols[0].size(), c.cols.size());
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(same_cells(got->values, interleave(want)));
    }
  }
}

TEST(OrderStatistics, MovingAverageMatchesOneSumPerWindow) {
  std::mt19937_64 g(11);
  std::normal_distribution<double> normal(0.0, 1e3);
  for (const std::size_t len : {std::size_t{1}, std::size_t{9}, std::size_t{20}, std::size_t{64}, std::size_t{517}}) {
    for (const bool with_nan : {false, true}) {
      Col x(len);
      for (double& e : x) e = normal(g);
      if (with_nan) {
        // Every fifth cell, starting at cell 0, is set to NaN.
        for (std::size_t i = 0; i < len; i += 5) x[i] = kNaN;
        if (len > 40) std::fill(x.begin() + 20, x.begin() + 40, kNaN);  // windows with no number
      }
      // The widths cover 0 and 1, even widths and a width of 1001, which is longer than every
      // length tested.
      for (const std::uint64_t w : {0u, 1u, 3u, 4u, 9u, 17u, 61u, 1001u}) {
        SCOPED_TRACE("len " + std::to_string(len) + " window " + std::to_string(w) + (with_nan ? " with NaN" : ""));
        const auto got = centered_moving_average_ignore_nan(x, w);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(same_cells(*got, ref_moving_average(x, w)));
      }
    }
  }
}
