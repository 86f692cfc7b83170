/*
 * Exercises the WBS split search in the same sequence the detector uses: sort the intervals, offer
 * the root segment [0, n) at depth 0, then run the KnownK or Penalized loop. SearchRun holds the
 * constraints and the interval list. Each go call rebuilds the context and cache, resets the
 * state, and keeps the finished state and status for checking. Hand-worked cases under the (e -
 * s)^2 scripted cost pin the chosen splits, tie-breaks, counters and exact error texts. A seeded
 * random sweep then compares breakpoints and counters with the plain reference search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "costs/l2.hpp"
#include "offline/binseg_test_support.hpp"
#include "offline/wbs_intervals.hpp"
#include "offline/wbs_search.hpp"
#include "offline/wbs_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;
using binseg_test::ScriptedCost;
using wbs::Interval;
using wbs_test::reference_wbs;
using wbs_test::Reference;

namespace {

// Upper end of uint64, so kMax - 1 plus a minimum length of 2 wraps in the split-window check.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The generated list in the order the search visits it, as the detector
// sorts it.
std::vector<Interval> in_search_order(std::vector<Interval> intervals) {
  // A failed sort is recorded as a non-fatal test failure, and the list is still returned.
  EXPECT_TRUE(wbs::sort_intervals_paced(intervals, nullptr).ok());
  return intervals;
}

// One search run the way the detector drives it: the root offered at depth
// 0, then the loop of the stopping rule (k given: KnownK, else Penalized).
struct SearchRun {
  // Filled by the constructor; tests may set max_depth or max_change_points on it before calling
  // go.
  ValidatedConstraints vc;
  // Budget limits read by the context built in go, such as max_cost_evals.
  Constraints limits;
  BudgetMode mode = BudgetMode::HardFail;
  const CancelToken* cancel = nullptr;
  // Copied into state.every. The cancellation test shows checks falling on iterations that are
  // multiples of this value, with 0 acting as 1.
  std::uint64_t every = 1000;
  std::vector<Interval> intervals;

  // Results of the last go call; state is reset at its start, so running again replaces both.
  Status status;
  wbs::SearchState state;

  SearchRun(std::uint64_t n, std::uint64_t min_len, std::vector<Interval> ivs) : intervals(std::move(ivs)) {
    vc.n = n;
    vc.min_segment_len = min_len;
    // Every position that leaves min_len on both sides becomes a candidate: n = 10 with min 1
    // gives 1..9, and with min 2 gives 2..8.
    for (std::uint64_t p = min_len; p + min_len <= n; ++p) vc.effective_candidates.push_back(p);
  }

  template <CostModel C>
  SearchRun& go(const C& model, std::optional<std::uint64_t> k, double beta = 0.0, bool root_only = false) {
    ExecutionContext ctx(limits, ReproMode::Balanced, mode);
    ctx.cancel = cancel;
    // The cache is built from n alone, which suits ScriptedCost; the random test with CostL2Mean
    // builds its own precomputed cache instead of calling go.
    const typename C::Cache cache{vc.n};
    const std::vector<Interval> sorted = in_search_order(intervals);
    const wbs::SearchInputs<C> in{{model, cache, vc, ctx}, sorted};
    state = wbs::SearchState{};
    state.every = every;
    state.started = MonotonicClock::now();
    // Root segment [0, n) at depth 0. A failure here, such as a budget, cancellation or non-finite
    // value, ends the run before any loop.
    status = wbs::add_segment_to_frontier(state, in, 0, vc.n, 0);
    // root_only lets a test inspect the frontier after the root offer alone.
    if (!status.ok() || root_only) return *this;
    status = k ? wbs::run_known_k(state, in, *k) : wbs::run_penalized(state, in, beta);
    return *this;
  }

  // Turns the accepted splits into the result list, which ends with n: {2, 5, 8} gives {2, 5, 8,
  // 10}.
  std::vector<std::uint64_t> breakpoints() const { return binseg::build_result_breakpoints(vc.n, state.accepted); }
};

// cost(s, e) = (e - s)^2: splitting [a, b) at p gains 2 (p - a)(b - p), so
// every interval's best split is its middle (the lower middle on a tie).
ScriptedCost squared_length() {
  ScriptedCost c;
  c.cost = [](std::uint64_t s, std::uint64_t e) { return double(e - s) * double(e - s); };
  return c;
}

// ASSERT_FALSE returns only from this helper, so the calling test goes on after reporting an
// unexpected success.
void expect_error(const Status& st, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), kind);
  EXPECT_EQ(st.error().message(), message);
}

}  // namespace

// Windows are index ranges into c. For example, [0, 10) with min 3 admits positions 3..7, which
// holds 4 and 6 at indices 1 and 2, giving {1, 3}.
TEST(WbsSplitWindow, HoldsTheCandidatesLeavingTwoMinimumParts) {
  const std::vector<std::uint64_t> c{2, 4, 6, 8};
  struct Case {
    std::uint64_t start, end, min;
    std::optional<binseg::CandidateWindow> want;
  };
  const Case cases[] = {
      {0, 10, 2, binseg::CandidateWindow{0, 4}},  // 2 and 8 admissible
      {0, 10, 3, binseg::CandidateWindow{1, 3}},
      {3, 9, 1, binseg::CandidateWindow{1, 4}},
      {3, 7, 2, std::nullopt},  // only 5 would do
      {4, 4, 0, std::nullopt},  // empty interval
      {5, 4, 0, std::nullopt},
      {0, 3, 5, std::nullopt},  // min above end
  };
  for (const Case& k : cases) {
    auto r = wbs::split_window_for_interval(k.start, k.end, c, k.min);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, k.want) << k.start << ".." << k.end << " min " << k.min;
  }
  // An empty candidate list yields no window rather than an error.
  EXPECT_EQ(*wbs::split_window_for_interval(0, 10, {}, 1), std::nullopt);
  // start + min = kMax - 1 + 2 wraps, which must surface as a resource-limit error instead of a
  // bogus window.
  auto overflow = wbs::split_window_for_interval(kMax - 1, kMax, c, 2);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), LunorError::resource_limit("interval lower bound overflow"));
}

// n = 10, min 1. Interval bests under (e - s)^2: [0,4) splits at 2 (gain 8),
// [1,3) at 2 (2), [2,8) at 5 (18), [6,10) at 8 (8).
TEST(WbsSearch, HandWorkedExample) {
  const std::vector<Interval> intervals{{6, 10}, {2, 8}, {0, 4}, {1, 3}};
  SearchRun root(10, 1, intervals);
  root.go(squared_length(), std::nullopt, 0.0, true);
  ASSERT_TRUE(root.status.ok());
  ASSERT_EQ(root.state.frontier.size(), 1u);
  EXPECT_EQ(root.state.frontier[0], (FrontierItem{0, 10, 0, 5, 18.0}));
  // All four intervals lie inside [0, 10) and each has a non-empty window, so all are counted.
  EXPECT_EQ(root.state.counters.intervals_considered, 4u);
  // [0,4) holds candidates 1..3, [1,3) only 2, [2,8) 3..7 and [6,10) 7..9.
  EXPECT_EQ(root.state.counters.candidates_considered, 12u);  // 3 + 1 + 5 + 3
  EXPECT_EQ(root.state.counters.cost_evals, 28u);             // 4 + 2 * 12
  // The iteration counter advances once per candidate scored, matching candidates_considered here.
  EXPECT_EQ(root.state.iteration, 12u);

  // Split at 5; [0,5) holds [0,4) and [1,3) (best 2, gain 8), [5,10) holds
  // [6,10) (best 8, gain 8). The tie goes to the smaller split. Nothing is
  // left inside [0,2), [2,5), [5,8) or [8,10).
  SearchRun three(10, 1, intervals);
  three.go(squared_length(), 3);
  ASSERT_TRUE(three.status.ok()) << three.status.error().display();
  EXPECT_EQ(three.state.accepted, (binseg::AcceptedSplits{2, 5, 8}));
  EXPECT_TRUE(three.state.frontier.empty());
  // The next round adds [0,4) and [1,3) from [0,5) and [6,10) from [5,10); the four smallest
  // segments contain no interval and add nothing.
  EXPECT_EQ(three.state.counters.intervals_considered, 4u + 3u);

  SearchRun four(10, 1, intervals);
  four.go(squared_length(), 4);
  // After three splits the frontier is empty, so a fourth change point cannot be reached.
  expect_error(four.status, ErrorKind::InvalidInput,
               "KnownK exact solution unreachable: requested k=4, accepted=3 before frontier exhaustion");

  // Penalized: gains 18, 8, 8 all exceed 7.5; a beta of exactly 8 stops
  // after the first split.
  SearchRun pen(10, 1, intervals);
  pen.go(squared_length(), std::nullopt, 7.5);
  ASSERT_TRUE(pen.status.ok());
  EXPECT_EQ(pen.breakpoints(), (std::vector<std::uint64_t>{2, 5, 8, 10}));
  // Three frontier items were taken, one per accepted split.
  EXPECT_EQ(pen.state.processed_items, 3u);
  SearchRun equal(10, 1, intervals);
  equal.go(squared_length(), std::nullopt, 8.0);
  // The root gain of 18 passes, but the two gain-8 children do not exceed a beta of 8, so only 5
  // is kept.
  EXPECT_EQ(equal.breakpoints(), (std::vector<std::uint64_t>{5, 10}));
}

TEST(WbsSearch, TieBreaksBetweenAndWithinIntervals) {
  // Flat costs: every gain is 0, so the first candidate of the window wins.
  ScriptedCost flat;
  flat.cost = [](std::uint64_t, std::uint64_t) { return 0.0; };
  SearchRun within(10, 2, {{1, 9}});
  within.go(flat, std::nullopt, 0.0, true);
  ASSERT_EQ(within.state.frontier.size(), 1u);
  // The window of [1,9) with min 2 is 3..7; with every gain 0, the first candidate, 3, stays.
  EXPECT_EQ(within.state.frontier[0].split, 3u);

  // [0,10) is visited first; its best split is 7 (10 - 1 - 5 = 4, every
  // other split 10 - 5 - 5 = 0). [1,5) comes later and ties on gain with
  // split 3 (8 - 2 - 2 = 4; its others 8 - 5 - 5 = -2): the smaller split
  // takes over.
  ScriptedCost scripted;
  scripted.cost = [](std::uint64_t s, std::uint64_t e) {
    if (s == 0 && e == 10) return 10.0;
    if (s == 0 && e == 7) return 1.0;
    if (s == 1 && e == 5) return 8.0;
    if ((s == 1 && e == 3) || (s == 3 && e == 5)) return 2.0;
    return 5.0;
  };
  SearchRun between(10, 1, {{0, 10}, {1, 5}});
  between.go(scripted, std::nullopt, 0.0, true);
  ASSERT_EQ(between.state.frontier.size(), 1u);
  // The item keeps the segment [0,10) and depth 0 but takes its split and gain from [1,5).
  EXPECT_EQ(between.state.frontier[0], (FrontierItem{0, 10, 0, 3, 4.0}));
}

TEST(WbsSearch, SegmentsThatGetNoItem) {
  struct Case {
    const char* name;
    std::uint64_t n, min;
    std::vector<Interval> intervals;
    std::optional<std::uint64_t> max_depth;
  };
  // In the third case a length-5 interval with min 3 would need a split at least 3 from both ends;
  // in the fourth, 3 is less than 2 * 2.
  const std::vector<Case> cases = {
      {"no interval inside", 20, 2, {{5, 25}, {15, 30}}, std::nullopt},
      {"no interval at all", 20, 2, {}, std::nullopt},
      {"intervals without an admissible split", 20, 3, {{0, 5}, {10, 15}}, std::nullopt},
      {"segment shorter than twice the minimum", 3, 2, {{0, 3}}, std::nullopt},
      {"max_depth 0", 20, 2, {{0, 20}}, std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    SearchRun r(c.n, c.min, c.intervals);
    // Set before go so that the root offer sees it; with max_depth 0, depth 0 is already too deep.
    r.vc.max_depth = c.max_depth;
    r.go(squared_length(), std::nullopt, 0.0, true);
    ASSERT_TRUE(r.status.ok()) << c.name;
    EXPECT_TRUE(r.state.frontier.empty()) << c.name;
    // Each case must leave every counter at zero, so the segment is refused before any cost
    // evaluation.
    EXPECT_EQ(r.state.counters.cost_evals, 0u) << c.name;
    EXPECT_EQ(r.state.counters.intervals_considered, 0u) << c.name;
    EXPECT_EQ(r.state.iteration, 0u) << c.name;
  }
}

TEST(WbsSearch, MaxDepthOneAllowsOneSplit) {
  SearchRun r(20, 1, {{0, 20}, {0, 10}, {10, 20}, {2, 8}});
  r.vc.max_depth = 1;
  r.go(squared_length(), std::nullopt, 0.5);
  ASSERT_TRUE(r.status.ok());
  // The root [0,20) splits at 10 at depth 0; its children would sit at depth 1, which max_depth 1
  // refuses.
  EXPECT_EQ(r.state.accepted, (binseg::AcceptedSplits{10}));
  SearchRun k2(20, 1, {{0, 20}, {0, 10}, {10, 20}});
  k2.vc.max_depth = 1;
  k2.go(squared_length(), 2);
  expect_error(k2.status, ErrorKind::InvalidInput,
               "KnownK exact solution unreachable: requested k=2, accepted=1 before frontier exhaustion");
}

TEST(WbsSearch, ErrorTexts) {
  ScriptedCost explodes;  // finite costs whose differences overflow
  // 1.5e308 - (-1.5e308) exceeds the double range, so the gain becomes inf even though every cost
  // is finite.
  explodes.cost = [](std::uint64_t s, std::uint64_t e) { return (s == 2 && e == 8) ? 1.5e308 : -1.5e308; };
  ScriptedCost nan_cost;
  // With min 2 the first candidate of [2,8) is 4, so the right part [4,8) is the first cost that
  // comes back NaN.
  nan_cost.cost = [](std::uint64_t s, std::uint64_t) { return s == 4 ? NAN : 1.0; };

  SearchRun gain(10, 2, {{2, 8}});
  gain.go(explodes, std::nullopt, 0.0, true);
  expect_error(gain.status, ErrorKind::NumericalIssue,
               "non-finite gain at interval=[2, 8), split=4: full_cost=" + text::display(1.5e308) +
                   ", left_cost=" + text::display(-1.5e308) + ", right_cost=" + text::display(-1.5e308) +
                   ", gain=inf");
  // A failing interval pushes no item onto the frontier.
  EXPECT_TRUE(gain.state.frontier.empty());
  EXPECT_EQ(gain.state.counters.intervals_considered, 1u);  // counts stay

  SearchRun cost(10, 2, {{2, 8}});
  cost.go(nan_cost, std::nullopt, 0.0, true);
  expect_error(cost.status, ErrorKind::NumericalIssue, "non-finite segment cost at [4, 8): NaN");

  binseg::AcceptedSplits accepted{3, 7};
  expect_error(binseg::insert_sorted_unique(accepted, 7, "WBS"), ErrorKind::InvalidInput,
               "duplicate split selected at 7; internal WBS state is inconsistent");
  // A rejected duplicate leaves the accepted list unchanged.
  EXPECT_EQ(accepted, (binseg::AcceptedSplits{3, 7}));

  SearchRun over(10, 1, {{0, 10}});
  over.vc.max_change_points = 3;
  over.go(squared_length(), 5);
  // A requested k above max_change_points is refused with this message.
  expect_error(over.status, ErrorKind::InvalidInput, "KnownK=5 exceeds constraints.max_change_points=3");
}

TEST(WbsSearch, CostBudgetAndCancellation) {
  // Root [0,10) with min 1 over [0,10) and [2,8): 1 + 2*9 then 1 + 2*5.
  const std::vector<Interval> ivs{{0, 10}, {2, 8}};
  SearchRun hard(10, 1, ivs);
  // The root uses 19 evaluations and [2,8) would need 11 more. The limit of 20 is crossed at 21,
  // and HardFail stops there, leaving the count at 21.
  hard.limits.max_cost_evals = 20;
  hard.go(squared_length(), std::nullopt, 0.0, true);
  expect_error(hard.status, ErrorKind::ResourceLimit,
               "constraints.max_cost_evals exceeded: used=21, limit=20, budget_mode=HardFail");
  EXPECT_EQ(hard.state.counters.cost_evals, 21u);

  SearchRun soft(10, 1, ivs);
  soft.limits.max_cost_evals = 20;
  soft.mode = BudgetMode::SoftDegrade;
  soft.go(squared_length(), 1);
  ASSERT_TRUE(soft.status.ok());
  EXPECT_TRUE(soft.state.counters.budget_exceeded);
  // SoftDegrade records the overrun but still returns the root's split at 5 for k = 1.
  EXPECT_EQ(soft.state.accepted, (binseg::AcceptedSplits{5}));

  // Checks come at iterations 3, 6, 9, ...: the third candidate scored.
  CancelToken token;
  // The token is cancelled before the run, so the first check that reads it stops the search.
  token.cancel();
  SearchRun cancelled(10, 1, ivs);
  cancelled.cancel = &token;
  cancelled.every = 3;
  cancelled.go(squared_length(), 1);
  expect_error(cancelled.status, ErrorKind::Cancelled, "");
  EXPECT_EQ(cancelled.state.iteration, 3u);
  // The stop comes at iteration 3, before that candidate is added, so only two are counted.
  EXPECT_EQ(cancelled.state.counters.candidates_considered, 2u);
  // Every 0 acts as 1: the first candidate already.
  SearchRun zero(10, 1, ivs);
  zero.cancel = &token;
  zero.every = 0;
  zero.go(squared_length(), 1);
  expect_error(zero.status, ErrorKind::Cancelled, "");
  EXPECT_EQ(zero.state.iteration, 1u);
}

TEST(WbsSearch, AgreesWithThePlainReference) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint64_t n = 20 + rng() % 60;
    const std::uint64_t min_len = 1 + rng() % 3;
    std::vector<double> xs(n);
    for (std::uint64_t t = 0; t < n; ++t) {
      // The series steps between levels 0, 2 and 4, with noise below 1, so the L2 cost sees real
      // changes; n ranges over 20..79 and min over 1..3.
      xs[t] = double((t * 7 / n) % 3) * 2.0 + double(rng() % 100) / 100.0;
    }
    OwnedView view(xs);
    const CostL2Mean model{};
    std::vector<Interval> intervals;
    for (int i = 0; i < 25; ++i) {
      const std::uint64_t a = rng() % n;
      // b ranges over a + 1..n, so every interval is non-empty and ends inside the series, though
      // some may have no admissible split.
      const std::uint64_t b = a + 1 + rng() % (n - a);
      intervals.push_back({a, b});
    }
    SearchRun r(n, min_len, intervals);
    // Every third trial caps depth at 2 and every fourth caps change points at 2. Even trials ask
    // for k = 2; odd ones run Penalized with beta 0.5.
    if (trial % 3 == 0) r.vc.max_depth = 2;
    if (trial % 4 == 0) r.vc.max_change_points = 2;
    const std::optional<std::uint64_t> k = trial % 2 == 0 ? std::optional<std::uint64_t>(2) : std::nullopt;
    const double beta = 0.5;

    auto cache = model.precompute(view.view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    // Built by hand rather than through go because CostL2Mean needs a cache precomputed from the
    // data; state.every keeps its default.
    ExecutionContext ctx(r.limits, ReproMode::Balanced, BudgetMode::HardFail);
    const std::vector<Interval> sorted = in_search_order(intervals);
    const wbs::SearchInputs<CostL2Mean> in{{model, *cache, r.vc, ctx}, sorted};
    wbs::SearchState state;
    state.started = MonotonicClock::now();
    Status st = wbs::add_segment_to_frontier(state, in, 0, n, 0);
    if (st.ok()) st = k ? wbs::run_known_k(state, in, *k) : wbs::run_penalized(state, in, beta);

    // The reference gets the unsorted list and sorts within each segment itself.
    const Reference want = reference_wbs(model, *cache, r.vc, intervals, k, beta);
    if (want.unreachable) {
      // When the reference finds k unreachable, only a failure is required; its text is not
      // compared.
      EXPECT_FALSE(st.ok()) << trial;
      continue;
    }
    ASSERT_TRUE(st.ok()) << trial << ": " << st.error().display();
    EXPECT_EQ(binseg::build_result_breakpoints(n, state.accepted), want.breakpoints) << trial;
    EXPECT_EQ(state.counters.cost_evals, want.counters.cost_evals) << trial;
    EXPECT_EQ(state.counters.candidates_considered, want.counters.candidates_considered) << trial;
    EXPECT_EQ(state.counters.intervals_considered, want.counters.intervals_considered) << trial;
  }
}
