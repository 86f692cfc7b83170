#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/execution_context.hpp"
#include "core/counting_poll.hpp"
#include "costs/rank.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using testing_views::columns_of;
using testing_views::F32Storage;
using testing_views::OwnedView;

namespace {

// Total order written out case by case: -0 sorts before +0, otherwise the
// numeric order (the values are finite).
bool same_value(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool before(double a, double b) {
  if (a < b) return true;
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return false;
}

// Average ranks by counting: values below, and values equal (self included).
std::vector<double> naive_ranks(const std::vector<double>& xs) {
  std::vector<double> ranks;
  for (double x : xs) {
    double below = 0;
    double equal = 0;
    for (double y : xs) {
      if (same_value(x, y)) {
        equal += 1;
      } else if (before(y, x)) {
        below += 1;
      }
    }
    ranks.push_back(below + (equal + 1) / 2);
  }
  return ranks;
}

// Squared deviations of the ranks from their segment mean, per dimension.
double naive_cost(const std::vector<std::vector<double>>& rank_cols, std::uint64_t s, std::uint64_t e) {
  double total = 0.0;
  for (const auto& r : rank_cols) {
    double mean = 0.0;
    for (std::uint64_t t = s; t < e; ++t) mean += r[t];
    mean /= static_cast<double>(e - s);
    double ss = 0.0;
    for (std::uint64_t t = s; t < e; ++t) ss += (r[t] - mean) * (r[t] - mean);
    total += ss;
  }
  return total;
}

// Ranks read back from the cache: differences of exact prefix sums, plus
// the middle rank (n + 1) / 2 that the cache takes off every rank.
std::vector<double> cached_ranks(const RankCache& cache, std::uint64_t j) {
  const double middle = (static_cast<double>(cache.n) + 1.0) / 2.0;
  std::vector<double> out;
  for (std::uint64_t t = 0; t < cache.n; ++t) {
    out.push_back(cache.sum_prefix[j * (cache.n + 1) + t + 1] - cache.sum_prefix[j * (cache.n + 1) + t] + middle);
  }
  return out;
}

}  // namespace

TEST(CostRank, MatchesNaiveRanksAndCostsOnRandomData) {
  constexpr std::uint64_t n = 50;
  constexpr std::uint64_t d = 3;
  std::mt19937_64 rng(11);
  // Dimension 0 continuous; dimensions 1 and 2 on a coarse grid, so there
  // are many ties, with both zeros present.
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_int_distribution<int> grid(-3, 3);
  std::vector<double> storage(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    storage[t * d + 0] = noise(rng) * 100.0;
    storage[t * d + 1] = grid(rng) * 0.5;
    storage[t * d + 2] = grid(rng) == 0 ? (grid(rng) > 0 ? -0.0 : 0.0) : grid(rng) * 0.25;
  }
  std::vector<float> storage32(storage.begin(), storage.end());
  const std::vector<std::pair<const char*, MemoryLayout>> layouts = {{"C", CContiguous{}}, {"F", FContiguous{}}};

  for (const auto& [layout_name, layout] : layouts) {
    for (const bool f32 : {false, true}) {
      const auto cols = f32 ? columns_of(storage32, layout, n, d) : columns_of(storage, layout, n, d);
      std::vector<std::vector<double>> rank_cols;
      for (const auto& c : cols) rank_cols.push_back(naive_ranks(c));
      for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
        SCOPED_TRACE(std::string(layout_name) + (f32 ? " F32" : " F64") +
                     (mode == ReproMode::Strict ? " Strict" : " Balanced"));
        const OwnedView view = f32 ? OwnedView(F32Storage{}, storage32, n, d, layout) : OwnedView(storage, n, d, layout);
        const CostRank model(mode);
        ASSERT_TRUE(model.validate(view).ok());
        auto cache = model.precompute(view, CachePolicyFull{});
        ASSERT_TRUE(cache.ok()) << cache.error().message();
        ASSERT_EQ(cache->sum_prefix.size(), (n + 1) * d);
        ASSERT_EQ(cache->sq_prefix.size(), (n + 1) * d);
        for (std::uint64_t j = 0; j < d; ++j) EXPECT_EQ(cached_ranks(*cache, j), rank_cols[j]) << "dimension " << j;
        for (std::uint64_t s = 0; s < n; ++s) {
          for (std::uint64_t e = s + 1; e <= n; ++e) {
            const double got = model.segment_cost(*cache, s, e);
            ASSERT_NEAR(got, naive_cost(rank_cols, s, e), 1e-9) << "[" << s << ", " << e << ")";
            ASSERT_GE(got, 0.0);
          }
        }
      }
    }
  }
}

TEST(CostRank, RanksUnderTheTotalOrder) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<double> ranks;
  };
  const std::vector<Case> cases = {
      {"distinct", {3, 1, 2}, {3, 1, 2}},
      {"a tie", {5, 5, 1}, {2.5, 2.5, 1}},
      {"all equal", {7, 7, 7, 7}, {2.5, 2.5, 2.5, 2.5}},
      {"-0 before +0", {-0.0, 0.0}, {1, 2}},
      {"+0 after -0 whatever the row order", {0.0, -0.0}, {2, 1}},
      {"zeros tie only with the same sign", {0.0, -0.0, 0.0, -0.0, -1.0}, {4.5, 2.5, 4.5, 2.5, 1}},
      {"tiny values around the zeros", {5e-324, -0.0, -5e-324, 0.0}, {4, 2, 1, 3}},
      {"three-way tie in the middle", {2, 9, 2, -4, 2}, {3, 5, 3, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(naive_ranks(c.values), c.ranks);  // the table agrees with the definition
    const OwnedView view(c.values, c.values.size(), 1);
    auto cache = CostRank().precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(cached_ranks(*cache, 0), c.ranks);
  }
  // 32-bit storage keeps the sign of zero when widened.
  const OwnedView view32(F32Storage{}, {0.0f, -0.0f}, 2, 1);
  auto cache = CostRank().precompute(view32, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cached_ranks(*cache, 0), (std::vector<double>{2, 1}));
}

TEST(CostRank, SignedZerosAreDifferentValues) {
  // The L2 cost of these values is 0; their ranks 1 and 2 cost 0.5.
  const OwnedView view({-0.0, 0.0}, 2, 1);
  const CostRank model;
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(model.segment_cost(*cache, 0, 2), 0.5);
  EXPECT_EQ(model.segment_cost(*cache, 0, 1), 0.0);
  EXPECT_EQ(model.segment_cost(*cache, 1, 2), 0.0);
}

TEST(CostRank, CostsDependOnlyOnTheOrderOfValues) {
  constexpr std::uint64_t n = 40;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> xs(n);
  for (auto& x : xs) x = u(rng);
  std::vector<double> negated;
  std::vector<double> cubed_shifted;
  for (double x : xs) {
    negated.push_back(-x);
    cubed_shifted.push_back(x * x * x + 1e3);
  }
  const CostRank model;
  const OwnedView base(xs, n, 1);
  auto reference = model.precompute(base, CachePolicyFull{});
  ASSERT_TRUE(reference.ok());
  // Without ties the whole series costs n(n^2 - 1)/12.
  EXPECT_EQ(model.segment_cost(*reference, 0, n), static_cast<double>(n * (n * n - 1)) / 12.0);
  // A strictly increasing map keeps every rank, so the costs are the same
  // bits; negation turns rank r into n + 1 - r, the same costs up to the
  // rounding of a*a/m.
  const OwnedView cubed_view(cubed_shifted, n, 1);
  const OwnedView negated_view(negated, n, 1);
  auto cubed = model.precompute(cubed_view, CachePolicyFull{});
  auto flipped = model.precompute(negated_view, CachePolicyFull{});
  ASSERT_TRUE(cubed.ok() && flipped.ok());
  const std::vector<double> reference_ranks = cached_ranks(*reference, 0);
  const std::vector<double> flipped_ranks = cached_ranks(*flipped, 0);
  for (std::uint64_t t = 0; t < n; ++t) {
    ASSERT_EQ(flipped_ranks[t], static_cast<double>(n + 1) - reference_ranks[t]);
  }
  for (std::uint64_t s = 0; s < n; ++s) {
    for (std::uint64_t e = s + 1; e <= n; ++e) {
      const double want = model.segment_cost(*reference, s, e);
      ASSERT_EQ(model.segment_cost(*cubed, s, e), want) << s << " " << e;
      ASSERT_NEAR(model.segment_cost(*flipped, s, e), want, 1e-12 * (1.0 + want)) << s << " " << e;
    }
  }
  // A constant dimension costs 0 everywhere.
  const OwnedView constant(std::vector<double>(n, 4.25), n, 1);
  auto flat = model.precompute(constant, CachePolicyFull{});
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(cached_ranks(*flat, 0), std::vector<double>(n, (n + 1) / 2.0));
  for (std::uint64_t s = 0; s < n; ++s) ASSERT_EQ(model.segment_cost(*flat, s, n), 0.0);
}

TEST(CostRank, EachDimensionIsClampedBeforeTheSum) {
  // A hand-made cache: dimension 0's term is 0.5 - 1*1/1 = -0.5, dimension
  // 1's is 2. Clamping only the total would give 1.5.
  RankCache cache;
  cache.n = 1;
  cache.d = 2;
  cache.sum_prefix = {0.0, 1.0, 0.0, 0.0};
  cache.sq_prefix = {0.0, 0.5, 0.0, 2.0};
  EXPECT_EQ(CostRank().segment_cost(cache, 0, 1), 2.0);
  // A NaN term counts as 0, and a total at or below 0 is +0.
  cache.sq_prefix = {0.0, std::nan(""), 0.0, 0.25};
  EXPECT_EQ(CostRank().segment_cost(cache, 0, 1), 0.25);
  cache.sq_prefix = {0.0, -1.0, 0.0, -1.0};
  const double none = CostRank().segment_cost(cache, 0, 1);
  EXPECT_EQ(none, 0.0);
  EXPECT_FALSE(std::signbit(none));
}

// A column long enough to be sorted in pieces ranks as counted against a
// sorted copy, and an interrupt pending while it is sorted (the binding's
// poll, installed for the thread) ends the preparation with Cancelled.
TEST(CostRank, LongColumnsRankAsCountedAndStopOnAPendingInterrupt) {
  constexpr std::uint64_t n = 3 * 16384 + 1001;
  std::mt19937_64 rng(23);
  std::uniform_int_distribution<int> grid(-400, 400);
  std::vector<double> xs(n);
  for (double& x : xs) {
    const int g = grid(rng);
    x = g == 0 ? (rng() % 2 == 0 ? -0.0 : 0.0) : g * 0.125;
  }
  std::vector<double> sorted = xs;
  std::sort(sorted.begin(), sorted.end(), before);
  std::vector<double> expected;
  for (const double x : xs) {
    const auto low = std::lower_bound(sorted.begin(), sorted.end(), x, before);
    const auto high = std::upper_bound(sorted.begin(), sorted.end(), x, before);
    expected.push_back(static_cast<double>(low - sorted.begin()) + static_cast<double>(high - low + 1) / 2);
  }
  const OwnedView view(xs, n, 1, CContiguous{});
  const CostRank model(ReproMode::Balanced);
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  EXPECT_EQ(cached_ranks(*cache, 0), expected);

  lunor::testing::CountingPoll pending(1);
  const ScopedInterruptPoll installed(pending);
  auto stopped = model.precompute(view, CachePolicyFull{});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), LunorError::cancelled());
}
