#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "costs/cosine.hpp"
#include "matrix_views.hpp"

using namespace lunor;
using namespace lunor::matrix_views;

namespace {

// Unit rows by the plain sum of squares in long double, then m minus the
// length of their sum.
double naive_cosine_cost(const std::vector<double>& rows, std::uint64_t d, std::uint64_t s, std::uint64_t e) {
  std::vector<long double> sum(d, 0.0L);
  for (std::uint64_t t = s; t < e; ++t) {
    long double sq = 0.0L;
    for (std::uint64_t j = 0; j < d; ++j) sq += static_cast<long double>(rows[t * d + j]) * rows[t * d + j];
    if (sq == 0.0L) continue;
    const long double norm = std::sqrt(sq);
    for (std::uint64_t j = 0; j < d; ++j) sum[j] += rows[t * d + j] / norm;
  }
  long double len = 0.0L;
  for (std::uint64_t j = 0; j < d; ++j) len += sum[j] * sum[j];
  return static_cast<double>(static_cast<long double>(e - s) - std::sqrt(len));
}

double cost_of(const std::vector<double>& rows, std::uint64_t n, std::uint64_t d, std::uint64_t s, std::uint64_t e,
               ReproMode mode = ReproMode::Balanced) {
  const auto view = make_view(rows, n, d);
  const CostCosine model(mode);
  EXPECT_TRUE(model.validate(*view).ok());
  auto cache = model.precompute(*view, CachePolicyFull{});
  EXPECT_TRUE(cache.ok());
  return model.segment_cost(*cache, s, e);
}

}  // namespace

TEST(CostCosine, MatchesNaiveComputationOnRandomSegments) {
  constexpr std::uint64_t n = 36;
  for (const std::uint64_t d : {1u, 3u}) {
    auto rows = random_rows(n, d, 11 + d);
    // Two all-zero rows: they have no direction and count as zero vectors.
    for (std::uint64_t j = 0; j < d; ++j) rows[5 * d + j] = rows[20 * d + j] = 0.0;
    for (const bool f32 : {false, true}) {
      const auto values = f32 ? widened(rows) : rows;
      for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
        const CostCosine model(mode);
        const auto reference_view = make_view(values, n, d);
        auto reference = model.precompute(*reference_view, CachePolicyFull{});
        ASSERT_TRUE(reference.ok());
        for (const Storage storage : {Storage::C, Storage::F, Storage::Strided}) {
          SCOPED_TRACE("d=" + std::to_string(d) + (f32 ? " F32 " : " F64 ") + storage_name(storage) +
                       (mode == ReproMode::Strict ? " Strict" : " Balanced"));
          const auto view = make_view(rows, n, d, storage, f32);
          ASSERT_TRUE(model.validate(*view).ok());
          auto cache = model.precompute(*view, CachePolicyFull{});
          ASSERT_TRUE(cache.ok()) << cache.error().message();
          ASSERT_EQ(cache->unit_prefix.size(), (n + 1) * d);
          // Every storage form, and F32 against its widened copy, gives the same bits.
          EXPECT_EQ(cache->unit_prefix, reference->unit_prefix);
          for (std::uint64_t s = 0; s < n; ++s) {
            for (std::uint64_t e = s + 1; e <= n; ++e) {
              const double got = model.segment_cost(*cache, s, e);
              ASSERT_NEAR(got, naive_cosine_cost(values, d, s, e), 1e-12 * static_cast<double>(e - s))
                  << "[" << s << ", " << e << ")";
              ASSERT_GE(got, 0.0);
            }
          }
        }
      }
    }
  }
}

TEST(CostCosine, DirectionsNotMagnitudes) {
  struct Case {
    const char* name;
    std::vector<double> rows;
    std::uint64_t d;
    double want;
    double tolerance;
  };
  const double big = 1e308;
  const std::vector<Case> cases = {
      {"positive multiples", {1, 2, 2, 4, 0.5, 1, 1e-200, 2e-200}, 2, 0.0, 1e-15},
      {"two opposite rows", {1, -2, -3, 6}, 2, 2.0, 1e-15},
      {"one non-zero row", {-4, 3, 7}, 3, 0.0, 1e-15},
      {"one zero row", {0, -0.0}, 2, 1.0, 0.0},
      {"three zero rows", {0, 0, 0, 0, 0, 0}, 2, 3.0, 0.0},
      // d = 1: signs -1, 0, +1; m - |sum of signs| = 5 - 2.
      {"signs in one dimension", {3, -2, 0, 5, 7}, 1, 3.0, 1e-15},
      // (1e308, 1e308) has a finite norm and a proper unit row.
      {"huge row keeps its direction", {big, big, 1, 1}, 2, 0.0, 1e-15},
      // (1.5e308, 1.5e308) has a norm above the largest double: a zero row.
      {"overlong row becomes a zero row", {1.5 * big, 1.5 * big, 1, 1}, 2, 1.0, 0.0},
      {"tiny components do not underflow", {1e-300, 1e-300, 3e-160, 3e-160}, 2, 0.0, 1e-15},
      // The reciprocal of a subnormal length overflows; the row still keeps
      // its direction instead of turning every later prefix entry infinite.
      {"subnormal row keeps its direction", {5e-324, 5e-324, 1, 0}, 2,
       2.0 - std::sqrt((1.0 + std::sqrt(0.5)) * (1.0 + std::sqrt(0.5)) + 0.5), 1e-15},
      {"subnormal row against its opposite", {-3e-310, 4e-310, 3, -4}, 2, 2.0, 1e-15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.rows.size() / c.d;
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      EXPECT_NEAR(cost_of(c.rows, n, c.d, 0, n, mode), c.want, c.tolerance);
    }
  }
}

TEST(CostCosine, ScalingRows) {
  const std::uint64_t n = 12;
  const std::uint64_t d = 3;
  const auto rows = random_rows(n, d, 5);
  std::vector<double> scaled = rows;
  std::vector<double> flipped = rows;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      scaled[t * d + j] *= std::ldexp(1.0, static_cast<int>(t) * 7 - 30);
      if (t == 4) flipped[t * d + j] = -flipped[t * d + j];
    }
  }
  for (std::uint64_t s = 0; s < n; ++s) {
    for (std::uint64_t e = s + 1; e <= n; ++e) {
      // Powers of two scale exactly, so the unit rows and costs are identical.
      ASSERT_EQ(cost_of(scaled, n, d, s, e), cost_of(rows, n, d, s, e));
    }
  }
  // Row 4 turned around: [4, 6) holds it and row 5.
  std::vector<double> pair(rows.begin() + 4 * d, rows.begin() + 6 * d);
  std::vector<double> opposite_pair(flipped.begin() + 4 * d, flipped.begin() + 6 * d);
  const double c_same = cost_of(pair, 2, d, 0, 2);
  const double c_opposite = cost_of(opposite_pair, 2, d, 0, 2);
  // 2 - |u + w| and 2 - |w - u| add up to 4 - (|u + w| + |u - w|) with
  // |u + w|^2 + |u - w|^2 = 4.
  const double a = 2.0 - c_same;
  const double b = 2.0 - c_opposite;
  EXPECT_NEAR(a * a + b * b, 4.0, 1e-12);
}

TEST(CostCosine, RoundingBelowZeroBecomesPlusZero) {
  constexpr std::uint64_t n = 400;
  constexpr std::uint64_t d = 3;
  const auto rows = random_rows(n, d, 9);
  const auto view = make_view(rows, n, d);
  const CostCosine model;
  auto cache = model.precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  std::size_t raw_negative = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    const double norm = costs::scaled_norm(d, [&](std::uint64_t j) {
      return cache->unit_prefix[j * (n + 1) + s + 1] - cache->unit_prefix[j * (n + 1) + s];
    });
    if (1.0 - norm < 0.0) ++raw_negative;
    const double c = model.segment_cost(*cache, s, s + 1);
    ASSERT_GE(c, 0.0);
    ASSERT_FALSE(std::signbit(c)) << "row " << s;
  }
  EXPECT_GT(raw_negative, 0u);
}

TEST(CostCosine, NaNCostIsReportedNotZeroed) {
  // A cache whose sums went bad must not make its segments look free.
  CosineCache cache;
  cache.n = 2;
  cache.d = 2;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cache.unit_prefix = {0.0, 1.0, nan, 0.0, nan, 0.5};
  const CostCosine model;
  EXPECT_TRUE(std::isnan(model.segment_cost(cache, 0, 1)));
  EXPECT_TRUE(std::isnan(model.segment_cost(cache, 1, 2)));
  EXPECT_TRUE(std::isnan(model.segment_cost(cache, 0, 2)));
}

TEST(CostCosine, StrictCompensatesTheUnitRowSums) {
  // Many identical rows whose unit components are not exact binary
  // fractions: the plain running sum drifts, the compensated one stays at
  // the correctly rounded multiple.
  constexpr std::uint64_t n = 20000;
  constexpr std::uint64_t d = 3;
  std::vector<double> rows;
  for (std::uint64_t t = 0; t < n; ++t) rows.insert(rows.end(), {1.0, 2.0, 3.0});
  const auto view = make_view(rows, n, d);
  auto strict = CostCosine(ReproMode::Strict).precompute(*view, CachePolicyFull{});
  auto balanced = CostCosine(ReproMode::Balanced).precompute(*view, CachePolicyFull{});
  ASSERT_TRUE(strict.ok());
  ASSERT_TRUE(balanced.ok());
  const double norm = costs::scaled_norm(d, [&](std::uint64_t j) { return rows[j]; });
  double strict_error = 0.0;
  double balanced_error = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    const long double exact = static_cast<long double>(rows[j] * (1.0 / norm)) * n;
    strict_error += std::fabs(static_cast<double>(strict->unit_prefix[j * (n + 1) + n] - exact));
    balanced_error += std::fabs(static_cast<double>(balanced->unit_prefix[j * (n + 1) + n] - exact));
  }
  EXPECT_LT(strict_error, 1e-11);
  EXPECT_GT(balanced_error, 10 * strict_error);
}
