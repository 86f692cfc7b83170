/*
 * Checks validate_constraints against the rules it enforces on a Constraints record for a series
 * of length n. Each table case starts from a default Constraints and changes it through `with`, so
 * a case differs from the defaults only in the fields its lambda sets. The refusal table pins the
 * check order: several cases break two rules at once, and only the first rule checked may be
 * reported. The passing tests pin the derived candidate splits, whether the grid is listed or
 * described, and the copying of every field into the validated record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/constraints.hpp"

using namespace lunor;

namespace {

using Splits = std::vector<std::uint64_t>;

// One refusal: the case name used in the trace, the constraints and n handed to the validator, and
// the exact message expected back.
struct InvalidCase {
  const char* name;
  Constraints c;
  std::uint64_t n;
  const char* message;
};

// Builds a default Constraints, applies f to it, and returns the result, so a table entry can
// state just the fields it breaks.
Constraints with(std::function<void(Constraints&)> f) {
  Constraints c;
  f(c);
  return c;
}

}  // namespace

TEST(Constraints, RefusalsInCheckOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Pairs that break two rules (min_segment_len and jump, time budget and cost evals, Approximate
  // bytes and tolerance) expect only the message of the rule checked first. n=0 is refused before
  // the zero min_segment_len in the same case. The tolerance rule is hit four ways (NaN, negative,
  // infinite, zero), each expecting its own rendering of the value.
  const std::vector<InvalidCase> cases = {
      {"n zero before anything", with([](Constraints& c) { c.min_segment_len = 0; }), 0,
       "constraints validation requires n >= 1; got n=0"},
      {"min_segment_len wins over jump", with([](Constraints& c) { c.min_segment_len = 0; c.jump = 0; }), 10,
       "constraints.min_segment_len must be >= 1; got 0"},
      {"jump", with([](Constraints& c) { c.jump = 0; }), 10, "constraints.jump must be >= 1; got 0"},
      {"time budget", with([](Constraints& c) { c.time_budget_ms = 0; c.max_cost_evals = 0; }), 10,
       "constraints.time_budget_ms must be > 0 when provided; got 0"},
      {"cost evals", with([](Constraints& c) { c.max_cost_evals = 0; }), 10,
       "constraints.max_cost_evals must be > 0 when provided; got 0"},
      {"memory budget", with([](Constraints& c) { c.memory_budget_bytes = 0; }), 10,
       "constraints.memory_budget_bytes must be > 0 when provided; got 0"},
      {"cache bytes", with([](Constraints& c) { c.max_cache_bytes = 0; }), 10,
       "constraints.max_cache_bytes must be > 0 when provided; got 0"},
      {"budgeted zero", with([](Constraints& c) { c.cache_policy = CachePolicyBudgeted{0}; }), 10,
       "constraints.cache_policy.Budgeted.max_bytes must be > 0; got 0"},
      {"approximate bytes wins over tolerance",
       with([nan](Constraints& c) { c.cache_policy = CachePolicyApproximate{0, nan}; }), 10,
       "constraints.cache_policy.Approximate.max_bytes must be > 0; got 0"},
      {"approximate nan tolerance", with([nan](Constraints& c) { c.cache_policy = CachePolicyApproximate{8, nan}; }),
       10, "constraints.cache_policy.Approximate.error_tolerance must be finite and > 0.0; got NaN"},
      {"approximate negative tolerance",
       with([](Constraints& c) { c.cache_policy = CachePolicyApproximate{8, -1.0}; }), 10,
       "constraints.cache_policy.Approximate.error_tolerance must be finite and > 0.0; got -1"},
      {"approximate infinite tolerance",
       with([](Constraints& c) { c.cache_policy = CachePolicyApproximate{8, INFINITY}; }), 10,
       "constraints.cache_policy.Approximate.error_tolerance must be finite and > 0.0; got inf"},
      {"approximate zero tolerance", with([](Constraints& c) { c.cache_policy = CachePolicyApproximate{8, 0.0}; }),
       10, "constraints.cache_policy.Approximate.error_tolerance must be finite and > 0.0; got 0"},
      {"cache above memory", with([](Constraints& c) { c.max_cache_bytes = 101; c.memory_budget_bytes = 100; }), 10,
       "constraints.max_cache_bytes must be <= constraints.memory_budget_bytes; got max_cache_bytes=101, "
       "memory_budget_bytes=100"},
      {"split zero in the length-free stage", with([](Constraints& c) { c.candidate_splits = Splits{0, 5}; }), 3,
       "constraints.candidate_splits[0] must satisfy 0 < split < n; got split=0, n=6"},
      {"split overflow", with([](Constraints& c) { c.candidate_splits = Splits{1, UINT64_MAX}; }), 10,
       "constraints.candidate_splits overflow"},
      {"split beyond n", with([](Constraints& c) { c.candidate_splits = Splits{5, 200}; }), 100,
       "constraints.candidate_splits[1] must satisfy 0 < split < n; got split=200, n=100"},
      {"split equal to n", with([](Constraints& c) { c.candidate_splits = Splits{100}; }), 100,
       "constraints.candidate_splits[0] must satisfy 0 < split < n; got split=100, n=100"},
      {"splits repeated", with([](Constraints& c) { c.candidate_splits = Splits{5, 5}; }), 100,
       "constraints.candidate_splits must be strictly increasing and unique: index 1 has 5, previous 5"},
      {"splits unordered", with([](Constraints& c) { c.candidate_splits = Splits{5, 7, 6}; }), 100,
       "constraints.candidate_splits must be strictly increasing and unique: index 2 has 6, previous 7"},
  };
  // SCOPED_TRACE tags each failure with the case name. ASSERT_FALSE ends the test on an accepted
  // case, before error() is read, and every refusal is expected to be of kind InvalidInput.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_constraints(c.c, c.n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Edges that must be accepted: a cache cap equal to the memory budget, zero max_change_points and
// max_depth, the smallest caps of one byte, and a tiny but positive finite tolerance.
TEST(Constraints, BoundariesThatPass) {
  const std::vector<Constraints> ok = {
      with([](Constraints& c) { c.max_cache_bytes = 100; c.memory_budget_bytes = 100; }),
      with([](Constraints& c) { c.max_change_points = 0; c.max_depth = 0; }),
      with([](Constraints& c) { c.cache_policy = CachePolicyApproximate{1, 1e-300}; }),
      with([](Constraints& c) { c.max_cache_bytes = 1; }),
  };
  for (const auto& c : ok) EXPECT_TRUE(validate_constraints(c, 10).ok());
}

// Each expected list holds the multiples of jump from min_segment_len up to n - min_segment_len.
// Defaults with n=10 give 2..8, so the default min_segment_len is 2 and the default jump is 1.
// With jump 3 and n=10 the span 2..8 leaves {3, 6}.
TEST(Constraints, EffectiveCandidates) {
  struct Case {
    const char* name;
    Constraints c;
    std::uint64_t n;
    Splits expected;
  };
  // Explicit lists are filtered by the same span and grid. {3,4,9} with n=10 loses 9, which is
  // above 8; {3,4,8} with jump 2 loses the odd 3. The last case puts its only candidate at
  // UINT64_MAX - 1, where stepping by the next jump would wrap past the top of uint64.
  const std::vector<Case> cases = {
      {"defaults", Constraints{}, 10, {2, 3, 4, 5, 6, 7, 8}},
      {"jump 3", with([](Constraints& c) { c.jump = 3; }), 10, {3, 6}},
      {"jump 3, n 9", with([](Constraints& c) { c.jump = 3; }), 9, {3, 6}},
      {"jump not below n", with([](Constraints& c) { c.jump = 10; c.min_segment_len = 1; }), 10, {}},
      {"n of one", with([](Constraints& c) { c.min_segment_len = 1; }), 1, {}},
      {"min len 1", with([](Constraints& c) { c.min_segment_len = 1; }), 4, {1, 2, 3}},
      {"explicit drops short tail", with([](Constraints& c) { c.candidate_splits = Splits{3, 4, 9}; }), 10, {3, 4}},
      {"explicit drops off-grid", with([](Constraints& c) { c.candidate_splits = Splits{3, 4, 8}; c.jump = 2; }), 10,
       {4, 8}},
      {"explicit empty list", with([](Constraints& c) { c.candidate_splits = Splits{}; }), 10, {}},
      {"huge jump does not wrap", with([](Constraints& c) { c.jump = UINT64_MAX - 1; c.min_segment_len = 1; }),
       UINT64_MAX, {UINT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The validated record must echo n as given, so callers can read it back from the record.
    auto r = validate_constraints(c.c, c.n);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->effective_candidates, c.expected);
    EXPECT_EQ(r->n, c.n);
  }
}

// The described grid holds exactly the positions the listed form holds, on
// every small shape (the arithmetic has ceilings and a double tail bound).
TEST(Constraints, DescribedGridHoldsTheListedPositions) {
  // Runs 40 x 12 x 12 = 5760 shapes, including many where min_segment_len is large enough for n
  // that no candidate is left. The listed form leaves candidate_grid unset. The described form
  // leaves effective_candidates empty, and walking its grid from 0 to count with at(i) must
  // rebuild the listed vector in the same order.
  for (std::uint64_t n = 1; n <= 40; ++n) {
    for (std::uint64_t jump = 1; jump <= 12; ++jump) {
      for (std::uint64_t min_len = 1; min_len <= 12; ++min_len) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " jump=" << jump << " min_len=" << min_len);
        Constraints c;
        c.jump = jump;
        c.min_segment_len = min_len;
        auto listed = validate_constraints(c, n);
        auto described = validate_constraints(c, n, GridListing::Described);
        ASSERT_TRUE(listed.ok() && described.ok());
        EXPECT_FALSE(listed->candidate_grid.has_value());
        ASSERT_TRUE(described->candidate_grid.has_value());
        EXPECT_TRUE(described->effective_candidates.empty());
        Splits from_grid;
        for (std::uint64_t i = 0; i < described->candidate_grid->count; ++i) {
          from_grid.push_back(described->candidate_grid->at(i));
        }
        EXPECT_EQ(from_grid, listed->effective_candidates);
      }
    }
  }
}

// An explicit list cannot be described as a grid, so even with GridListing::Described the filtered
// splits come back listed and candidate_grid stays unset.
TEST(Constraints, ExplicitSplitsAreListedEvenWhenTheGridIsDescribed) {
  const Constraints c = with([](Constraints& c) { c.candidate_splits = Splits{3, 4, 9}; });
  auto v = validate_constraints(c, 10, GridListing::Described);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->candidate_grid.has_value());
  EXPECT_EQ(v->effective_candidates, (Splits{3, 4}));
}

// Every field gets a value that differs from its default, so a field the validator fails to copy
// shows up as a default. The memory budget of 70 stays above the cache cap of 8, so the ordering
// rule passes. With min_segment_len 3, jump 2 and n=20, the span 3..17 leaves the even splits 4 to
// 16.
TEST(Constraints, CopiesEveryField) {
  Constraints c;
  c.max_change_points = 3;
  c.max_depth = 4;
  c.time_budget_ms = 5;
  c.max_cost_evals = 6;
  c.memory_budget_bytes = 70;
  c.max_cache_bytes = 8;
  c.cache_policy = CachePolicyBudgeted{9};
  c.degradation_plan = {DegradationIncreaseJump{2, 8}, DegradationDisableUncertaintyBands{},
                        DegradationSwitchCachePolicy{CachePolicyFull{}}};
  c.min_segment_len = 3;
  c.jump = 2;
  c.allow_algorithm_fallback = true;
  auto v = validate_constraints(c, 20);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->max_change_points, 3u);
  EXPECT_EQ(v->max_depth, 4u);
  EXPECT_EQ(v->time_budget_ms, 5u);
  EXPECT_EQ(v->max_cost_evals, 6u);
  EXPECT_EQ(v->memory_budget_bytes, 70u);
  EXPECT_EQ(v->max_cache_bytes, 8u);
  EXPECT_EQ(v->cache_policy, CachePolicy(CachePolicyBudgeted{9}));
  EXPECT_EQ(v->degradation_plan, c.degradation_plan);
  EXPECT_EQ(v->min_segment_len, 3u);
  EXPECT_EQ(v->jump, 2u);
  EXPECT_TRUE(v->allow_algorithm_fallback);
  EXPECT_EQ(v->effective_candidates, (Splits{4, 6, 8, 10, 12, 14, 16}));
}
