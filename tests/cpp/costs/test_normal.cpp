/*
 * Tests the two Gaussian segment costs, the diagonal mean-variance model and the full-covariance
 * model, against long-double two-pass references built from column vectors. Random data is
 * generated column by column, interleaved into C order for the views, and run through validate,
 * precompute with a full cache and segment_cost. Other tests pin down bit-exact orders of
 * operations, how the prefix lists follow the reproducibility mode, and the variance floor and
 * ceiling. They also cover NaN propagation, the ridge and jitter rules of the regularized log
 * determinant, and the per-thread workspace used by the full-covariance cost.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/numerics.hpp"
#include "costs/normal.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using testing_views::columns_of;
using testing_views::F32Storage;
using testing_views::OwnedView;

namespace {

// Floor applied to variances and diagonal entries; the references below use the same value.
constexpr double kEps = 2.220446049250313e-10;
// Ceiling at which an infinite variance is held.
constexpr double kMax = DBL_MAX;
using Columns = std::vector<std::vector<double>>;

// n rows by d columns, each column its own vector.
Columns random_columns(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Columns cols(d, std::vector<double>(n));
  for (std::uint64_t t = 0; t < n; ++t) {
    // Correlated dimensions with different spreads and a level shift.
    const double common = noise(rng);
    for (std::uint64_t j = 0; j < d; ++j) {
      // Rows before n/2 sit at 0.5 and later rows at -1.0; dimension j is scaled by 1 + j, and the
      // shared term correlates the columns.
      cols[j][t] = (t < n / 2 ? 0.5 : -1.0) + (1.0 + j) * (0.6 * common + 0.8 * noise(rng));
    }
  }
  return cols;
}

std::vector<double> c_order(const Columns& cols) {
  const std::size_t d = cols.size();
  const std::size_t n = cols[0].size();
  // Interleaves columns into row-major storage, so entry (t, j) lands at t*d + j; every column
  // must be as long as the first.
  std::vector<double> out(n * d);
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t j = 0; j < d; ++j) out[t * d + j] = cols[j][t];
  return out;
}

// Two-pass maximum-likelihood covariance of rows [s, e), in long double.
std::vector<std::vector<long double>> two_pass_cov(const Columns& cols, std::uint64_t s, std::uint64_t e) {
  const std::size_t d = cols.size();
  // Means first, then centred products, each divided by m rather than m - 1.
  const long double m = static_cast<long double>(e - s);
  std::vector<long double> mean(d, 0.0L);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::uint64_t t = s; t < e; ++t) mean[j] += cols[j][t];
    mean[j] /= m;
  }
  std::vector<std::vector<long double>> cov(d, std::vector<long double>(d, 0.0L));
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = 0; b < d; ++b) {
      for (std::uint64_t t = s; t < e; ++t) cov[a][b] += (cols[a][t] - mean[a]) * (cols[b][t] - mean[b]);
      cov[a][b] /= m;
    }
  return cov;
}

double naive_mean_var_cost(const Columns& cols, std::uint64_t s, std::uint64_t e) {
  const auto cov = two_pass_cov(cols, s, e);
  double total = 0.0;
  for (std::size_t j = 0; j < cols.size(); ++j) {
    // Each dimension adds m ln(max(variance, floor)); cross terms are ignored.
    const double v = std::max(static_cast<double>(cov[j][j]), kEps);
    total += static_cast<double>(e - s) * std::log(v);
  }
  return total;
}

// log det by Gaussian elimination with partial pivoting.
long double log_det(std::vector<std::vector<long double>> a) {
  const std::size_t d = a.size();
  long double out = 0.0L;
  // The log of |det| is the sum of the logs of the absolute pivots; row swaps only flip the sign,
  // which the absolute value drops.
  for (std::size_t k = 0; k < d; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < d; ++i)
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    std::swap(a[k], a[p]);
    out += std::log(std::fabs(a[k][k]));
    for (std::size_t i = k + 1; i < d; ++i) {
      const long double f = a[i][k] / a[k][k];
      for (std::size_t j = k; j < d; ++j) a[i][j] -= f * a[k][j];
    }
  }
  return out;
}

// m * log det(cov + r*I): the ridge grows with the average variance and, for
// segments shorter than d, with the missing rows; the diagonal gets the
// larger of the ridge and the floor relative to the largest entry.
double naive_full_cov_cost(const Columns& cols, std::uint64_t s, std::uint64_t e) {
  auto cov = two_pass_cov(cols, s, e);
  const std::size_t d = cols.size();
  const double m = static_cast<double>(e - s);
  long double diag = 0.0L;
  long double largest = 0.0L;
  for (std::size_t a = 0; a < d; ++a) {
    diag += std::max<long double>(cov[a][a], kEps);
    for (std::size_t b = 0; b < d; ++b) largest = std::max(largest, std::fabs(cov[a][b]));
  }
  // avg is the mean of the floored diagonal, itself floored.
  const long double avg = std::max<long double>(diag / d, kEps);
  long double ridge = std::max<long double>(1e-6L * avg, kEps);
  // For d = 2 and m = 1 the ridge is multiplied by 1 + 1/2 = 1.5.
  if (m < static_cast<double>(d)) ridge *= 1.0L + (d - m) / d;
  const long double scale = std::max(ridge, largest);
  // Each diagonal gets the larger of the ridge and the floor times scale, where scale is the
  // larger of the ridge and the largest absolute entry.
  for (std::size_t a = 0; a < d; ++a) cov[a][a] += std::max<long double>(ridge, kEps * scale);
  // The cost is m times the log determinant of the regularized covariance.
  return static_cast<double>(m * log_det(cov));
}

}  // namespace

TEST(CostNormal, MatchesTwoPassComputationOnRandomData) {
  constexpr std::uint64_t n = 40;
  constexpr std::uint64_t d = 3;
  const Columns base = random_columns(n, d, 17);
  const std::vector<double> storage = c_order(base);
  const std::vector<float> storage32(storage.begin(), storage.end());
  for (const bool f32 : {false, true}) {
    // For F32 the reference reads the float-rounded values back as columns, so both sides see
    // identical inputs.
    const Columns cols = f32 ? columns_of(storage32, CContiguous{}, n, d) : base;
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      SCOPED_TRACE(std::string(f32 ? "F32" : "F64") + (mode == ReproMode::Strict ? " Strict" : " Balanced"));
      const OwnedView view = f32 ? OwnedView(F32Storage{}, storage32, n, d) : OwnedView(storage, n, d);
      const CostNormalMeanVar mean_var(mode);
      const CostNormalFullCov full_cov(mode);
      ASSERT_TRUE(mean_var.validate(view).ok());
      ASSERT_TRUE(full_cov.validate(view).ok());
      auto mv_cache = mean_var.precompute(view, CachePolicyFull{});
      auto fc_cache = full_cov.precompute(view, CachePolicyFull{});
      ASSERT_TRUE(mv_cache.ok() && fc_cache.ok());
      // Prefix lists hold n+1 entries per dimension. The cross list holds n+1 entries per
      // unordered pair of dimensions, each dimension paired with itself included: 41 * 6 = 246 for
      // n = 40, d = 3.
      ASSERT_EQ(mv_cache->sum_prefix.size(), (n + 1) * d);
      ASSERT_EQ(mv_cache->sq_prefix.size(), (n + 1) * d);
      ASSERT_EQ(fc_cache->sum_prefix.size(), (n + 1) * d);
      ASSERT_EQ(fc_cache->cross_prefix.size(), (n + 1) * d * (d + 1) / 2);
      // Lengths from 2: a length-1 variance is rounding noise of the prefix
      // sums, floored differently from the exact 0 of two passes.
      for (std::uint64_t s = 0; s < n; ++s) {
        for (std::uint64_t e = s + 2; e <= n; ++e) {
          const double want_mv = naive_mean_var_cost(cols, s, e);
          ASSERT_NEAR(mean_var.segment_cost(*mv_cache, s, e), want_mv, 1e-9 * (1.0 + std::fabs(want_mv)))
              << "[" << s << ", " << e << ")";
          // Length 2 is shorter than d = 3: the larger ridge applies.
          const double want_fc = naive_full_cov_cost(cols, s, e);
          ASSERT_NEAR(full_cov.segment_cost(*fc_cache, s, e), want_fc, 1e-6 * (1.0 + std::fabs(want_fc)))
              << "[" << s << ", " << e << ")";
        }
      }
    }
  }
}

TEST(CostNormal, MeanVarianceKeepsItsOrderOfOperations) {
  // b/m - (a/m)*(a/m), floored, then ln(v)*m summed in dimension order:
  // reproducible bit for bit against the cache entries.
  constexpr std::uint64_t n = 30;
  constexpr std::uint64_t d = 2;
  Columns cols = random_columns(n, d, 23);
  // Scaling the second column by 1e3 and shifting it makes rounding differ between algebraically
  // equal formulas.
  for (auto& x : cols[1]) x = x * 1e3 + 7.0;
  const OwnedView view(c_order(cols), n, d);
  const CostNormalMeanVar model;
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  std::size_t differs = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    for (std::uint64_t e = s + 1; e <= n; ++e) {
      const double m = static_cast<double>(e - s);
      double total = 0.0;
      double other_order = 0.0;
      for (std::uint64_t j = 0; j < d; ++j) {
        // Each dimension's prefix list takes n+1 consecutive entries, so row t of dimension j is
        // at j*(n+1) + t, and a segment's sum is the difference of two entries.
        const double a = cache->sum_prefix[j * (n + 1) + e] - cache->sum_prefix[j * (n + 1) + s];
        const double b = cache->sq_prefix[j * (n + 1) + e] - cache->sq_prefix[j * (n + 1) + s];
        total = total + std::log(std::max(b / m - (a / m) * (a / m), kEps)) * m;
        // The same variance computed as (b - a^2/m)/m, an order the model must not match.
        other_order = other_order + std::log(std::max((b - a * a / m) / m, kEps)) * m;
      }
      // Exact equality: the model must reproduce the first order bit for bit.
      ASSERT_EQ(model.segment_cost(*cache, s, e), total) << "[" << s << ", " << e << ")";
      if (total != other_order) ++differs;
    }
  }
  // At least one segment must tell the two orders apart; otherwise the exact check above would
  // prove nothing.
  EXPECT_GT(differs, 0u);
}

TEST(CostNormal, MeanVarianceExactCases) {
  struct Case {
    const char* name;
    std::vector<double> values;  // one dimension
    std::uint64_t s;
    std::uint64_t e;
    double cost;
    double strict_cost;
  };
  const double nan = std::nan("");
  // For 3.0 alone, the mean square 9 minus the squared mean 9 is exactly 0, so the floor applies.
  // {0, 2, 0, 2} has mean 1 and mean square 2, so variance 1 and cost 0. {1, 5} has mean 3 and
  // mean square 13, so variance 4 and cost 2 ln 4.
  const std::vector<Case> cases = {
      {"first row alone has variance 0, floored", {3.0, 1.0}, 0, 1, std::log(kEps), std::log(kEps)},
      {"constant stretch", {2, 2, 2, 2, 9}, 0, 4, std::log(kEps) * 4, std::log(kEps) * 4},
      {"variance exactly 1", {0, 2, 0, 2}, 0, 4, 0.0, 0.0},
      {"variance 4", {1, 5}, 0, 2, std::log(4.0) * 2, std::log(4.0) * 2},
      // Each square overflows to +inf while the mean is 0: the infinite
      // variance takes the ceiling and the cost stays finite. The
      // compensated sum of an infinity is NaN (inf - inf in its correction),
      // which is reported.
      {"infinite variance takes the ceiling", {1.5e154, -1.5e154}, 0, 2, std::log(kMax) * 2, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedView view(c.values, c.values.size(), 1);
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      const CostNormalMeanVar model(mode);
      auto cache = model.precompute(view, CachePolicyFull{});
      ASSERT_TRUE(cache.ok());
      // Only the Strict expectation can differ, and only in the infinite case.
      const double want = mode == ReproMode::Strict ? c.strict_cost : c.cost;
      const double got = model.segment_cost(*cache, c.s, c.e);
      // NaN never compares equal, so the NaN case is checked by kind.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
  // No cross-dimension term: two dimensions cost the sum of each alone.
  const Columns cols = random_columns(12, 2, 4);
  const OwnedView both(c_order(cols), 12, 2);
  const OwnedView first(cols[0], 12, 1);
  const OwnedView second(cols[1], 12, 1);
  const CostNormalMeanVar model;
  auto cb = model.precompute(both, CachePolicyFull{});
  auto c0 = model.precompute(first, CachePolicyFull{});
  auto c1 = model.precompute(second, CachePolicyFull{});
  // 0.0 + c0 + c1 mirrors the model's accumulation from zero in dimension order, which makes the
  // exact comparison valid.
  for (std::uint64_t s = 0; s < 12; ++s)
    for (std::uint64_t e = s + 1; e <= 12; ++e)
      ASSERT_EQ(model.segment_cost(*cb, s, e), 0.0 + model.segment_cost(*c0, s, e) + model.segment_cost(*c1, s, e));
}

TEST(CostNormal, FullCovarianceOfOneDimensionIsTheMeanVarianceCost) {
  const Columns cols = random_columns(35, 1, 9);
  const OwnedView view(cols[0], 35, 1);
  for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
    const CostNormalMeanVar mean_var(mode);
    const CostNormalFullCov full_cov(mode);
    auto mv = mean_var.precompute(view, CachePolicyFull{});
    auto fc = full_cov.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(mv.ok() && fc.ok());
    // With one dimension the only cross pair is the dimension with itself, so the cross list is
    // the squares list.
    EXPECT_EQ(fc->cross_prefix, mv->sq_prefix);
    // The costs must agree exactly in both modes, so the full-covariance path adds nothing for d =
    // 1.
    for (std::uint64_t s = 0; s < 35; ++s)
      for (std::uint64_t e = s + 1; e <= 35; ++e)
        ASSERT_EQ(full_cov.segment_cost(*fc, s, e), mean_var.segment_cost(*mv, s, e)) << s << " " << e;
  }
}

TEST(CostNormal, PrefixListsFollowTheReproMode) {
  // Columns whose plain running sums lose the small terms; their medians are
  // 0, so the models sum them as they are.
  const std::vector<double> col0 = {1e16, 1.0, -1e16, -1.0, 0.0};
  const std::vector<double> col1 = {1.0, 1e8, 0.0, -1e8, -1e-3};
  std::vector<double> storage = col0;
  storage.insert(storage.end(), col1.begin(), col1.end());
  // FContiguous storage here is the two columns one after the other.
  const OwnedView view(storage, 5, 2, FContiguous{});
  // Strict uses compensated prefix sums; Balanced and Fast both use the plain ones.
  for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced, ReproMode::Fast}) {
    const bool strict = mode == ReproMode::Strict;
    auto sums_of = [&](const std::vector<double>& xs) {
      return strict ? numerics::prefix_sums_kahan(xs) : numerics::prefix_sums(xs);
    };
    auto squares_of = [&](const std::vector<double>& xs) {
      return strict ? numerics::prefix_sum_squares_kahan(xs) : numerics::prefix_sum_squares(xs);
    };
    // The cache lists are the per-dimension lists joined in dimension order.
    auto join = [](std::vector<std::vector<double>> parts) {
      std::vector<double> out;
      for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    std::vector<double> cross01;
    // Row-by-row products of the two columns, whose prefix sums form the (0, 1) cross list.
    for (std::size_t t = 0; t < 5; ++t) cross01.push_back(col0[t] * col1[t]);

    auto mv = CostNormalMeanVar(mode).precompute(view, CachePolicyFull{});
    auto fc = CostNormalFullCov(mode).precompute(view, CachePolicyFull{});
    ASSERT_TRUE(mv.ok() && fc.ok());
    EXPECT_EQ(mv->sum_prefix, join({sums_of(col0), sums_of(col1)}));
    EXPECT_EQ(mv->sq_prefix, join({squares_of(col0), squares_of(col1)}));
    // Both models build the same sums list.
    EXPECT_EQ(fc->sum_prefix, mv->sum_prefix);
    // Pairs (0, 0), (0, 1), (1, 1).
    EXPECT_EQ(fc->cross_prefix, join({squares_of(col0), sums_of(cross01), squares_of(col1)}));
  }
  auto strict = CostNormalMeanVar(ReproMode::Strict).precompute(view, CachePolicyFull{});
  auto balanced = CostNormalMeanVar(ReproMode::Balanced).precompute(view, CachePolicyFull{});
  // On this data compensation changes the sums, so the Strict branch above is really exercised.
  EXPECT_NE(strict->sum_prefix, balanced->sum_prefix);
}

TEST(CostNormal, NaNVariancesAreReportedNotFloored) {
  // Less their median 1e155, squares of the first values still overflow, and
  // inf - inf is NaN: a floored variance would make these the cheapest
  // segments of the series.
  const OwnedView one({-2e155, 1e155, 2e155}, 3, 1);
  const OwnedView two({-2e155, 0.5, 1e155, -0.25, 2e155, 2.0}, 3, 2);
  const CostNormalMeanVar mean_var;
  const CostNormalFullCov full_cov;
  // The first column of each view is the overflowing one; the second view adds an ordinary second
  // column.
  for (const TimeSeriesView* view : {&one.view, &two.view}) {
    auto mv = mean_var.precompute(*view, CachePolicyFull{});
    auto fc = full_cov.precompute(*view, CachePolicyFull{});
    ASSERT_TRUE(mv.ok() && fc.ok());
    // Every listed segment holds a row whose shifted square overflows, so both models must return
    // NaN.
    for (const auto& [s, e] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 3}, std::pair{0, 3}}) {
      EXPECT_TRUE(std::isnan(mean_var.segment_cost(*mv, s, e))) << "d=" << view->d() << " [" << s << ", " << e << ")";
      EXPECT_TRUE(std::isnan(full_cov.segment_cost(*fc, s, e))) << "d=" << view->d() << " [" << s << ", " << e << ")";
    }
    // The last row alone is unaffected only when its sums are finite: here
    // the prefix before it is already infinite.
    EXPECT_FALSE(std::isfinite(mean_var.segment_cost(*mv, 2, 3)));
  }
}

TEST(CostNormal, FullCovarianceRidgeCases) {
  const CostNormalFullCov model;
  {
    // d = 2, one row: covariance exactly 0, mean diagonal eps, factor 1.5.
    const OwnedView view({3.0, -1.0, 2.0, 5.0}, 2, 2);
    auto cache = model.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    const double cost = model.segment_cost(*cache, 0, 1);
    // With a zero covariance the ridge is the floor times 1.5 on both diagonals, so the cost is 2
    // ln(1.5 floor).
    EXPECT_NEAR(cost, 2.0 * std::log(1.5 * kEps), 1e-12);
    EXPECT_NEAR(cost, -43.6, 0.05);
  }
  {
    // A copied column: singular covariance, finite cost dominated by the ridge.
    const Columns base = random_columns(20, 1, 31);
    // Two identical columns.
    const Columns cols = {base[0], base[0]};
    const OwnedView view(c_order(cols), 20, 2);
    auto cache = model.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    // From length 2 up, the ridge keeps the log determinant finite, and the reference must still
    // agree.
    for (std::uint64_t e = 2; e <= 20; ++e) {
      const double cost = model.segment_cost(*cache, 0, e);
      ASSERT_TRUE(std::isfinite(cost));
      ASSERT_NEAR(cost, naive_full_cov_cost(cols, 0, e), 1e-6 * (1.0 + std::fabs(cost))) << e;
    }
  }
}

TEST(CostNormal, RegularizedLogDeterminant) {
  struct Case {
    const char* name;
    std::vector<double> cov;  // 2 x 2, row-major
    double ridge;
    double want;
  };
  // [[0, 1], [1, 0]] is indefinite: every one of the eight jitters fails
  // and the ridge, ten times larger per attempt, gives the value.
  double b8 = kEps;
  // b8 is the floor raised tenfold eight times.
  for (int k = 0; k < 8; ++k) b8 = 10.0 * b8;
  // For the diagonal case, the expectation factors out the largest entry 9, giving 2 ln 9. It then
  // adds the ridge to the scaled diagonal 4/9 and 1 and takes twice the log of each square-root
  // pivot. The NaN cases require a NaN ridge or entry to come back as NaN rather than be replaced.
  const std::vector<Case> cases = {
      {"diagonal", {4.0, 0.0, 0.0, 9.0}, kEps, std::log(9.0) * 2 +
                                                   (std::log(std::sqrt(4.0 / 9.0 + kEps)) * 2 +
                                                    std::log(std::sqrt(1.0 + kEps)) * 2)},
      {"indefinite falls back on the ridge", {0.0, 1.0, 1.0, 0.0}, kEps, std::log(b8) * 2},
      {"a NaN ridge", {0.0, 1.0, 1.0, 0.0}, std::nan(""), std::nan("")},
      {"a NaN entry", {4.0, std::nan(""), std::nan(""), 9.0}, kEps, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> cov = c.cov;
    // Scratch is filled with junk so the result cannot depend on its prior contents.
    std::vector<double> scratch(4, 123.0);
    const double got = regularized_logdet_with_scratch(cov, scratch, 2, c.ridge);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_NEAR(got, c.want, 1e-12);
    }
  }
  // Infinite entries take the ceiling and leave the value finite.
  std::vector<double> cov = {HUGE_VAL, 0.0, 0.0, 1.0};
  std::vector<double> scratch(4);
  EXPECT_TRUE(std::isfinite(regularized_logdet_with_scratch(cov, scratch, 2, kEps)));
}

TEST(CostNormal, FullCovarianceWorkspacePerThread) {
  // Two threads with different d at once give the costs of one thread alone.
  const Columns narrow = random_columns(30, 2, 41);
  const Columns wide = random_columns(30, 5, 43);
  const OwnedView narrow_view(c_order(narrow), 30, 2);
  const OwnedView wide_view(c_order(wide), 30, 5);
  const CostNormalFullCov model;
  auto narrow_cache = model.precompute(narrow_view, CachePolicyFull{});
  auto wide_cache = model.precompute(wide_view, CachePolicyFull{});
  ASSERT_TRUE(narrow_cache.ok() && wide_cache.ok());
  // Every segment cost of a cache in a fixed order, for exact comparison.
  auto all_costs = [&](const NormalFullCovCache& cache) {
    std::vector<double> out;
    for (std::uint64_t s = 0; s < cache.n; ++s)
      for (std::uint64_t e = s + 1; e <= cache.n; ++e) out.push_back(model.segment_cost(cache, s, e));
    return out;
  };
  const auto narrow_want = all_costs(*narrow_cache);
  const auto wide_want = all_costs(*wide_cache);
  bool narrow_same = true;
  bool wide_same = true;
  // Each thread writes only its own flag, and the main thread reads the flags after join.
  std::thread t1([&] {
    for (int r = 0; r < 20; ++r) narrow_same = narrow_same && all_costs(*narrow_cache) == narrow_want;
  });
  std::thread t2([&] {
    for (int r = 0; r < 20; ++r) wide_same = wide_same && all_costs(*wide_cache) == wide_want;
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(narrow_same);
  EXPECT_TRUE(wide_same);

  // On a fresh thread the workspace starts empty, grows to 2*d*d and never
  // shrinks; one dimension needs none.
  std::vector<std::size_t> sizes;
  std::thread t3([&] {
    sizes.push_back(costs::full_cov_workspace_size());
    (void)model.segment_cost(*narrow_cache, 0, 5);
    sizes.push_back(costs::full_cov_workspace_size());
    (void)model.segment_cost(*wide_cache, 0, 5);
    sizes.push_back(costs::full_cov_workspace_size());
    (void)model.segment_cost(*narrow_cache, 0, 5);
    sizes.push_back(costs::full_cov_workspace_size());
  });
  t3.join();
  // 8 is 2*2*2 for the narrow d = 2 call and 50 is 2*5*5 for d = 5; the later narrow call keeps
  // 50.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 8, 50, 50}));
}
