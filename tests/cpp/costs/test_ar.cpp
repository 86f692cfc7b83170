/*
 * Tests the autoregressive segment cost CostAR against long-double reference fits written out in
 * this file: an intercept regression on lag pairs for order 1, and a mean-centred Yule-Walker
 * solve for higher orders. Test data comes from ar_rows, a seeded order-2 process whose
 * coefficients switch halfway, so every run sees the same values. The model is used in a fixed
 * sequence: validate the view, precompute a cache under a policy, then call segment_cost on that
 * cache. The remaining tests pin down the cache lists per order, exact costs for short or
 * perfectly predictable segments, and the error paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/numerics.hpp"
#include "costs/ar.hpp"
#include "matrix_views.hpp"

using namespace lunor;
using namespace lunor::matrix_views;

namespace {

constexpr double kEps = 2.220446049250313e-10;

// Holds a variance inside [kEps, largest double]. NaN and values at or below kEps both become
// kEps. A long double above the double range becomes the largest double, so the logarithm stays
// finite and converts back to double.
long double clamp_variance(long double v) {
  if (std::isnan(v) || v <= kEps) return kEps;
  if (v > std::numeric_limits<double>::max()) return std::numeric_limits<double>::max();
  return v;
}

// Order 1: least squares with intercept on the pairs (y(t-1), y(t)), by
// two passes over the pairs.
long double naive_order_one(const std::vector<double>& y) {
  // Needs at least two values, since h counts the (y(t-1), y(t)) pairs. Example: y = [1, 2, 3]
  // gives h = 2, mx = 1.5, mz = 2.5, sxx = sxz = szz = 0.5, rss = 0, so the cost is the floor 2 ln
  // kEps.
  const std::size_t h = y.size() - 1;
  long double mx = 0.0L;
  long double mz = 0.0L;
  for (std::size_t t = 1; t < y.size(); ++t) {
    mx += y[t - 1];
    mz += y[t];
  }
  mx /= h;
  mz /= h;
  long double sxx = 0.0L;
  long double sxz = 0.0L;
  long double szz = 0.0L;
  for (std::size_t t = 1; t < y.size(); ++t) {
    sxx += (y[t - 1] - mx) * (y[t - 1] - mx);
    sxz += (y[t - 1] - mx) * (y[t] - mz);
    szz += (y[t] - mz) * (y[t] - mz);
  }
  // When every lagged value is equal, sxx is 0 and no slope can be fitted. The residual is then
  // the spread of y(t) about its own mean.
  const long double rss = sxx > 0 ? szz - sxz * sxz / sxx : szz;
  return std::log(clamp_variance(rss / h)) * h;
}

// Cholesky on the (p+1) x (p+1) Toeplitz matrix of r: positive definite
// exactly when every reflection coefficient stays inside (-1, 1).
bool toeplitz_positive_definite(const std::vector<long double>& r) {
  const std::size_t k = r.size();
  std::vector<std::vector<long double>> l(k, std::vector<long double>(k, 0.0L));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      long double v = r[i - j];
      for (std::size_t q = 0; q < j; ++q) v -= l[i][q] * l[j][q];
      if (i == j) {
        // The pivot must exceed a fraction 1e-12 of r[0], not merely be positive. Nearly singular
        // autocovariances therefore count as not positive definite, and the comparison is skipped.
        // The negated test also rejects a NaN pivot.
        if (!(v > 1e-12L * r[0])) return false;
        l[i][i] = std::sqrt(v);
      } else {
        l[i][j] = v / l[j][j];
      }
    }
  }
  return true;
}

// Order p > 1: autocovariances around the whole segment's mean, the
// Yule-Walker system solved by Gaussian elimination, then the residuals of
// the last m - p values. Absent where the autocovariances (summed over
// shifted ranges) are not positive definite: there the recursion holds its
// reflection coefficients below 1 and no plain solve imitates it.
std::optional<long double> naive_yule_walker(const std::vector<double>& y, std::size_t p) {
  const std::size_t m = y.size();
  // Every lag sums the same m - p products (t from p to m - 1), so all autocovariances share one
  // divisor w.
  const long double w = static_cast<long double>(m - p);
  long double mean = 0.0L;
  for (double v : y) mean += v;
  mean /= m;
  std::vector<long double> r(p + 1, 0.0L);
  for (std::size_t k = 0; k <= p; ++k) {
    for (std::size_t t = p; t < m; ++t) r[k] += (y[t - k] - mean) * (y[t] - mean);
    r[k] /= w;
  }
  if (!toeplitz_positive_definite(r)) return std::nullopt;
  std::vector<std::vector<long double>> a(p, std::vector<long double>(p + 1));
  for (std::size_t i = 0; i < p; ++i) {
    // Row i of the system is the Toeplitz row r(|i - k|) with right-hand side r(i + 1).
    for (std::size_t k = 0; k < p; ++k) a[i][k] = r[i > k ? i - k : k - i];
    a[i][p] = r[i + 1];
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t pivot = c;
    for (std::size_t i = c + 1; i < p; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
    std::swap(a[c], a[pivot]);
    // Gauss-Jordan with partial pivoting: column c is cleared in every other row, not only the
    // rows below. At the end the matrix is diagonal and each phi is a single division.
    for (std::size_t i = 0; i < p; ++i) {
      if (i == c) continue;
      const long double f = a[i][c] / a[c][c];
      for (std::size_t k = c; k <= p; ++k) a[i][k] -= f * a[c][k];
    }
  }
  std::vector<long double> phi(p);
  long double phi_sum = 0.0L;
  for (std::size_t i = 0; i < p; ++i) {
    phi[i] = a[i][p] / a[i][i];
    phi_sum += phi[i];
  }
  // The intercept makes a prediction equal the mean whenever the lagged values all sit at the
  // mean.
  const long double c0 = mean * (1 - phi_sum);
  long double rss = 0.0L;
  for (std::size_t t = p; t < m; ++t) {
    long double pred = c0;
    for (std::size_t q = 0; q < p; ++q) pred += phi[q] * y[t - 1 - q];
    rss += (y[t] - pred) * (y[t] - pred);
  }
  return std::log(clamp_variance(rss / w)) * w;
}

// Copies column j of row-major rows for the half-open row range [s, e).
std::vector<double> column(const std::vector<double>& rows, std::uint64_t d, std::uint64_t j, std::uint64_t s,
                           std::uint64_t e) {
  std::vector<double> y;
  for (std::uint64_t t = s; t < e; ++t) y.push_back(rows[t * d + j]);
  return y;
}

// An autoregressive series of order 2 with a change of dynamics halfway.
std::vector<double> ar_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  // Each column restarts its recursion at y1 = y2 = 0 with intercept 1 + j, but all columns draw
  // noise from one generator.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> rows(n * d);
  for (std::uint64_t j = 0; j < d; ++j) {
    double y1 = 0.0;
    double y2 = 0.0;
    for (std::uint64_t t = 0; t < n; ++t) {
      const bool first = t < n / 2;
      const double y = (first ? 0.6 : -0.3) * y1 + (first ? -0.2 : 0.4) * y2 + 1.0 + j + noise(rng);
      rows[t * d + j] = y;
      y2 = y1;
      y1 = y;
    }
  }
  return rows;
}

// Reports failures with EXPECT, not ASSERT, because gtest's ASSERT macros only compile in
// functions that return void. The view is C-contiguous over the whole of rows.
double cost_of(std::uint64_t order, const std::vector<double>& rows, std::uint64_t d, std::uint64_t s,
               std::uint64_t e, ReproMode mode = ReproMode::Balanced) {
  const auto view = make_view(rows, rows.size() / d, d);
  const CostAR model(order, mode);
  EXPECT_TRUE(model.validate(*view).ok());
  auto cache = model.precompute(*view, CachePolicyFull{});
  EXPECT_TRUE(cache.ok());
  return model.segment_cost(*cache, s, e);
}

}  // namespace

// Checks every pair of order (1 to 3), width (1 or 2), F64/F32, mode and storage form. The cache
// lists must match, bit for bit, those built from a C-contiguous view of `values`. Every segment
// cost must be finite and close to the naive sum over columns.
TEST(CostAR, MatchesNaiveComputationOnRandomSegments) {
  constexpr std::uint64_t n = 40;
  for (const std::uint64_t order : {1u, 2u, 3u}) {
    for (const std::uint64_t d : {1u, 2u}) {
      const auto rows = ar_rows(n, d, 41 + d);
      for (const bool f32 : {false, true}) {
        // For F32 the reference reads widened(rows), while the view under test is built from rows
        // with the f32 flag.
        const auto values = f32 ? widened(rows) : rows;
        for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
          const CostAR model(order, mode);
          const auto reference_view = make_view(values, n, d);
          auto reference = model.precompute(*reference_view, CachePolicyFull{});
          ASSERT_TRUE(reference.ok());
          for (const Storage storage : {Storage::C, Storage::F, Storage::Strided}) {
            SCOPED_TRACE("order=" + std::to_string(order) + " d=" + std::to_string(d) + (f32 ? " F32 " : " F64 ") +
                         storage_name(storage) + (mode == ReproMode::Strict ? " Strict" : " Balanced"));
            const auto view = make_view(rows, n, d, storage, f32);
            ASSERT_TRUE(model.validate(*view).ok());
            auto cache = model.precompute(*view, CachePolicyFull{});
            ASSERT_TRUE(cache.ok()) << cache.error().message();
            EXPECT_EQ(cache->sum_prefix, reference->sum_prefix);
            EXPECT_EQ(cache->lag_prefix, reference->lag_prefix);
            EXPECT_EQ(cache->series, reference->series);
            std::uint64_t compared = 0;
            std::uint64_t longer = 0;
            for (std::uint64_t s = 0; s < n; ++s) {
              for (std::uint64_t e = s + 1; e <= n; ++e) {
                const double got = model.segment_cost(*cache, s, e);
                ASSERT_TRUE(std::isfinite(got)) << "[" << s << ", " << e << ")";
                // A segment needs more than order + 1 rows before anything is predicted. Shorter
                // segments must cost exactly 0.
                if (e - s <= order + 1) {
                  ASSERT_EQ(got, 0.0) << "[" << s << ", " << e << ")";
                  continue;
                }
                // Two points on a line leave a residual of pure rounding.
                if (order == 1 && e - s == 3) continue;
                ++longer;
                long double want = 0.0L;
                bool comparable = true;
                for (std::uint64_t j = 0; j < d; ++j) {
                  const auto y = column(values, d, j, s, e);
                  if (order == 1) {
                    want += naive_order_one(y);
                  } else if (const auto yw = naive_yule_walker(y, order)) {
                    want += *yw;
                  } else {
                    comparable = false;
                  }
                }
                // Yule-Walker has no plain reference here: the model holds its reflection
                // coefficients below one, as ReflectionCoefficientIsHeldBelowOne shows.
                if (!comparable) continue;
                ++compared;
                ASSERT_NEAR(got, static_cast<double>(want), 1e-9 * (1.0 + std::fabs(static_cast<double>(want))))
                    << "[" << s << ", " << e << ")";
              }
            }
            // Requires that more than half of the longer segments were actually compared, so
            // skipped segments cannot leave the test with nothing to check.
            EXPECT_GT(compared, longer / 2);
          }
        }
      }
    }
  }
}

TEST(CostAR, CacheListsPerOrder) {
  // Columns [1, 2, 3, 4] and [2, -1, 0.5, 3].
  const std::vector<double> rows = {1, 2, 2, -1, 3, 0.5, 4, 3};
  const auto view = make_view(rows, 4, 2);
  // For order 1 each list holds n + 1 = 5 entries per column, the columns stored one after
  // another, 10 entries in all. Column 2 is 2, -1, 0.5, 3, so its running sums are 0, 2, 1, 1.5,
  // 4.5.
  auto one = CostAR(1).precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sum_prefix, (std::vector<double>{0, 1, 3, 6, 10, 0, 2, 1, 1.5, 4.5}));
  EXPECT_EQ(one->sq_prefix, (std::vector<double>{0, 1, 5, 14, 30, 0, 4, 5, 5.25, 14.25}));
  // Products of each row with its predecessor: 2, 6, 12 and -2, -0.5, 1.5.
  EXPECT_EQ(one->lag_prefix, (std::vector<double>{0, 0, 2, 8, 20, 0, 0, -2, -2.5, -1}));
  EXPECT_FALSE(one->series.has_value());

  // For order above 1 the three prefix lists stay empty. The cache holds only the raw values,
  // column after column.
  auto three = CostAR(3).precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(three.ok());
  EXPECT_TRUE(three->sum_prefix.empty() && three->sq_prefix.empty() && three->lag_prefix.empty());
  ASSERT_TRUE(three->series.has_value());
  EXPECT_EQ(*three->series, (std::vector<double>{1, 2, 3, 4, 2, -1, 0.5, 3}));

  // Under Strict the three lists are the compensated prefix sums.
  const std::vector<double> col = {1e16, 1.0, 1.0, 1.0, -1e16};
  const auto wide = make_view(col, 5, 1);
  auto strict = CostAR(1, ReproMode::Strict).precompute(*wide, CachePolicyFull{});
  auto balanced = CostAR(1, ReproMode::Balanced).precompute(*wide, CachePolicyFull{});
  ASSERT_TRUE(strict.ok() && balanced.ok());
  // Products of each value with its predecessor, with 0 for the first row. The plain running sum
  // of this list loses both ones against 1e16 and ends at 0, which is why the two modes' lag lists
  // must differ.
  const std::vector<double> lags = {0.0, 1e16, 1.0, 1.0, -1e16};
  EXPECT_EQ(strict->sum_prefix, numerics::prefix_sums_kahan(col));
  EXPECT_EQ(strict->sq_prefix, numerics::prefix_sum_squares_kahan(col));
  EXPECT_EQ(strict->lag_prefix, numerics::prefix_sums_kahan(lags));
  EXPECT_EQ(balanced->sum_prefix, numerics::prefix_sums(col));
  EXPECT_EQ(balanced->lag_prefix, numerics::prefix_sums(lags));
  EXPECT_NE(strict->lag_prefix, balanced->lag_prefix);
}

TEST(CostAR, ShortConstantAndExactlyPredictableSegments) {
  // Zero residual floors the variance at kEps, so each predicted value costs ln kEps.
  const double ln_eps = std::log(kEps);
  struct Case {
    const char* name;
    std::uint64_t order;
    std::vector<double> rows;
    std::uint64_t d;
    double want;
  };
  const std::vector<Case> cases = {
      {"order 1, one row", 1, {3.0}, 1, 0.0},
      {"order 1, two rows", 1, {3.0, -8.0}, 1, 0.0},
      {"order 3, four rows", 3, {3.0, -8.0, 1.0, 5.0}, 1, 0.0},
      // Constant: Syy = 0 and the lagged values are constant, so RSS = 0 and
      // every dimension costs (m - 1) ln eps.
      {"order 1, constant", 1, {2.5, 2.5, 2.5, 2.5, 2.5, 2.5}, 1, ln_eps * 5.0},
      {"order 1, constant, two dimensions", 1, {7, -1, 7, -1, 7, -1, 7, -1}, 2, ln_eps * 3.0 + ln_eps * 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      // Both modes must give these costs exactly, not only approximately.
      EXPECT_EQ(cost_of(c.order, c.rows, c.d, 0, c.rows.size() / c.d, mode), c.want);
    }
  }
  // x(t) = 0.5 x(t-1) + 1 with varying values: the residual vanishes up to
  // rounding, so the cost sits at (or next to) the floor.
  std::vector<double> rows = {10.0};
  // Twelve values, so the fit uses eleven pairs. The bounds allow a variance between kEps and 1e-8
  // per pair.
  for (int t = 1; t < 12; ++t) rows.push_back(0.5 * rows.back() + 1.0);
  const double got = cost_of(1, rows, 1, 0, rows.size());
  EXPECT_LE(got, 11.0 * std::log(1e-8));
  EXPECT_GE(got, 11.0 * ln_eps);
  // Order 3 needs five rows before it predicts anything.
  EXPECT_NE(cost_of(3, {3.0, -8.0, 1.0, 5.0, 0.0}, 1, 0, 5), 0.0);
}

TEST(CostAR, ReflectionCoefficientIsHeldBelowOne) {
  // y = [-5, 3, 1, 1] with mean 0: r(0) = (1 + 1)/2 = 1, r(1) = (3 + 1)/2 = 2,
  // r(2) = (-5 + 3)/2 = -1. The first reflection 2 is held at
  // 0.999999999999; the second, huge, at -0.999999999999; so phi = (~2, ~-1)
  // and the residuals of the last two values are 1 - 11 and 1 - (-1).
  const double got = cost_of(2, {-5.0, 3.0, 1.0, 1.0}, 1, 0, 4);
  EXPECT_TRUE(std::isfinite(got));
  // The residuals -10 and 2 give rss = 104 over w = 2, so the variance is 52 and the cost is 2 ln
  // 52.
  EXPECT_NEAR(got, 2.0 * std::log(52.0), 1e-9);
}

TEST(CostAR, OrderZeroIsRefused) {
  const auto view = make_view({1, 2, 3}, 3, 1);
  const CostAR model(0);
  // The error must match this full message exactly.
  const auto want = LunorError::invalid_input("CostAR requires order >= 1; got order=0");
  const Status st = model.validate(*view);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), want);
  // Before the cache policy is looked at.
  for (const CachePolicy& policy : {CachePolicy(CachePolicyFull{}), CachePolicy(CachePolicyApproximate{1, 0.5}),
                                    CachePolicy(CachePolicyBudgeted{0})}) {
    auto cache = model.precompute(*view, policy);
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error(), want);
  }
  // And before the missing cells.
  const std::vector<double> xs = {1.0, std::numeric_limits<double>::quiet_NaN()};
  // A NaN cell under MissingPolicy::Impute would otherwise be a separate reason to fail. The order
  // error must still come first.
  const auto missing = make_raw_view(xs, 2, 1, CContiguous{}, std::nullopt, MissingPolicy::Impute);
  EXPECT_EQ(model.validate(*missing).error(), want);
}

TEST(CostAR, CacheOfAnotherOrderIsAnInvariantFailure) {
  const auto view = make_view({1, 2, 4, 3, 5, 8, 6}, 7, 1);
  // The order-1 cache has prefix lists but no series. The order-2 cache has the series but empty
  // prefix lists, so each order's model lacks what it needs from the other's cache.
  auto order_one_cache = CostAR(1).precompute(*view, CachePolicyFull{});
  auto order_two_cache = CostAR(2).precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(order_one_cache.ok() && order_two_cache.ok());
  try {
    (void)CostAR(2).segment_cost(*order_one_cache, 0, 7);
    ADD_FAILURE() << "no failure";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "CostAR cache missing per-dimension series for order>1");
  }
  // Order 1 needs the prefix lists, which an order-2 cache leaves empty.
  EXPECT_THROW((void)CostAR(1).segment_cost(*order_two_cache, 0, 7), InvariantViolation);
  // Segments too short to predict cost 0 before the cache is looked at.
  EXPECT_EQ(CostAR(2).segment_cost(*order_one_cache, 0, 3), 0.0);
  // A higher order may read a cache built for another order above 1.
  EXPECT_EQ(CostAR(3).segment_cost(*order_two_cache, 0, 7),
            cost_of(3, {1, 2, 4, 3, 5, 8, 6}, 1, 0, 7));
}
