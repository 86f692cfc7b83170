/*
 * Exercises the binary-segmentation search piece by piece and then as a whole. The pieces are
 * candidate windows over sorted split lists, the frontier's pick order, sorted insertion of
 * accepted splits, config validation, penalty resolution, counted cost evaluation and runtime
 * checks. run_search mirrors the detector: it validates the context's constraints, precomputes the
 * cache, scores the whole series at depth 0, then runs the KnownK or Penalized loop.
 * binseg::SearchState carries the frontier, accepted splits and counters across those calls and is
 * kept after a failure so tests can inspect it. ScriptedCost returns whatever cost its lambda
 * gives, which makes gains easy to set by hand. The last tests compare whole runs and windows
 * against reference_binseg and binary searches on random inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "costs/l2.hpp"
#include "offline/binseg_search.hpp"
#include "offline/binseg_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;
using binseg_test::reference_binseg;
using binseg_test::ScriptedCost;

namespace {

// Drives counters and bounds to the edge of uint64, so the next increment or product would
// overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Keeps every reported value in order, so a test can compare the exact progress sequence.
struct ProgressLog : ProgressSink {
  std::vector<float> values;
  void report(float f) override { values.push_back(f); }
};

// Runs the search the way the detector does: the whole series is offered at
// depth 0, then the loop of the stopping rule (k given: KnownK, else
// Penalized with beta).
struct SearchRun {
  // Holds the first failure from validation, precompute, seeding or the loop; ok when every step
  // passed.
  Status status;
  // Kept even when status fails, so a test can read the counters at the moment the run stopped.
  binseg::SearchState state;
};

template <CostModel C>
SearchRun run_search(const C& model, const TimeSeriesView& view, const ExecutionContext& ctx,
                     std::optional<std::uint64_t> k, double beta, std::uint64_t every = 1000) {
  SearchRun run;
  // Validation reads the constraints the context points to, so run_search honours the same limits
  // the runtime checks enforce.
  auto vc = validate_constraints(*ctx.constraints, view.n());
  if (!vc.ok()) {
    run.status = vc.error();
    return run;
  }
  auto cache = model.precompute(view, vc->cache_policy);
  if (!cache.ok()) {
    run.status = cache.error();
    return run;
  }
  // Period of the cancellation and time checks, counted in iterations; the default 1000 is longer
  // than most runs here.
  run.state.every = every;
  // The search starts here, as in the detector, which creates its state
  // just before searching: the precompute (slow under sanitizers) must not
  // count as a step the clock times.
  run.state.started = MonotonicClock::now();
  run.state.clock = StepClock{};
  const binseg::SearchInputs<C> in{model, *cache, *vc, ctx};
  // Seeding scores every candidate of [0, n) at depth 0 and may push one frontier item; a budget,
  // cancellation or numeric error here ends the run before either loop starts.
  run.status = binseg::add_segment_to_frontier(run.state, in, 0, view.n(), 0);
  if (!run.status.ok()) return run;
  // Beta is read only by the Penalized loop; under KnownK it is ignored.
  run.status = k ? binseg::run_known_k(run.state, in, *k) : binseg::run_penalized(run.state, in, beta);
  return run;
}

// The accepted splits with n appended, e.g. accepted {10, 30} and n = 100 give {10, 30, 100}.
std::vector<std::uint64_t> breakpoints_of(const SearchRun& run, std::uint64_t n) {
  return binseg::build_result_breakpoints(n, run.state.accepted);
}

// ASSERT_FALSE returns from this helper only, so on unexpected success the kind and message checks
// are skipped while the calling test goes on and is marked failed.
void expect_error(const Status& st, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), kind);
  EXPECT_EQ(st.error().message(), message);
}

// The parameters come in a different order from FrontierItem's fields: depth moves from third to
// last and defaults to 0, so most cases can leave it out.
FrontierItem item(std::uint64_t start, std::uint64_t end, std::uint64_t split, double gain,
                  std::uint64_t depth = 0) {
  return FrontierItem{start, end, depth, split, gain};
}

// ---- small operations --------------------------------------------------------

TEST(BinSegWindow, FindsCandidatesBetweenBoundsInclusive) {
  const std::vector<std::uint64_t> c{2, 4, 6, 8};
  struct Case {
    std::uint64_t lo, hi;
    std::optional<binseg::CandidateWindow> want;
  };
  // The window is the half-open index range [first, last) of entries v with lo <= v <= hi; e.g.
  // 3..7 covers 4 and 6 at indices 1 and 2, giving {1, 3}.
  const Case cases[] = {
      {2, 8, binseg::CandidateWindow{0, 4}},  // both ends admissible
      {3, 7, binseg::CandidateWindow{1, 3}},
      {4, 4, binseg::CandidateWindow{1, 2}},
      {5, 5, std::nullopt},  // between candidates
      {9, 20, std::nullopt},
      {0, 1, std::nullopt},
      {6, 4, std::nullopt},  // lo > hi
      {0, kMax, binseg::CandidateWindow{0, 4}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(binseg::candidate_window(c, k.lo, k.hi), k.want) << k.lo << ".." << k.hi;
  }
  // An empty list never yields a window, whatever the bounds.
  EXPECT_EQ(binseg::candidate_window({}, 0, 10), std::nullopt);
}

TEST(BinSegFrontier, PickPrefersGainThenSmallerSplitThenSmallerStart) {
  std::vector<FrontierItem> empty;
  // An empty frontier gives a null pointer rather than an item.
  EXPECT_EQ(binseg::best_frontier_item(empty), nullptr);
  std::vector<FrontierItem> single;
  binseg::push_frontier_item(single, item(0, 10, 5, -3.0));
  ASSERT_NE(binseg::best_frontier_item(single), nullptr);
  EXPECT_EQ(*binseg::best_frontier_item(single), item(0, 10, 5, -3.0));

  // The picks must not depend on the order in which items arrive: every
  // permutation is pushed, and the whole frontier is drained in pick order.
  struct Case {
    std::vector<FrontierItem> items;
    std::vector<FrontierItem> picks;
  };
  // Each case lists items and the order they must come out: higher gain first, then the smaller
  // split, then the smaller start.
  const std::vector<Case> cases = {
      {{item(0, 10, 5, 1.0), item(10, 20, 15, 2.0), item(20, 30, 25, 0.5)},
       {item(10, 20, 15, 2.0), item(0, 10, 5, 1.0), item(20, 30, 25, 0.5)}},
      {{item(20, 30, 25, 4.0), item(10, 20, 15, 4.0), item(30, 40, 35, 4.0)},
       {item(10, 20, 15, 4.0), item(20, 30, 25, 4.0), item(30, 40, 35, 4.0)}},
      // Equal gain and split (only possible when items are built by hand):
      // the smaller start.
      {{item(4, 20, 12, 4.0), item(2, 30, 12, 4.0), item(3, 40, 12, 4.0)},
       {item(2, 30, 12, 4.0), item(3, 40, 12, 4.0), item(4, 20, 12, 4.0)}},
      {{item(0, 10, 5, -1.0), item(10, 20, 15, -0.5)}, {item(10, 20, 15, -0.5), item(0, 10, 5, -1.0)}},
      {{item(0, 10, 5, 0.0), item(10, 20, 15, -0.0)}, {item(0, 10, 5, 0.0), item(10, 20, 15, -0.0)}},  // -0 == +0
      {{item(0, 4, 2, 1.0), item(4, 8, 6, 3.0), item(8, 12, 10, 2.0), item(12, 16, 14, 3.0), item(16, 20, 18, 0.0)},
       {item(4, 8, 6, 3.0), item(12, 16, 14, 3.0), item(8, 12, 10, 2.0), item(0, 4, 2, 1.0), item(16, 20, 18, 0.0)}},
  };
  // Every case has distinct starts, so stepping next_permutation from the sorted order visits each
  // arrival order exactly once.
  const auto by_start = [](const FrontierItem& a, const FrontierItem& b) { return a.start < b.start; };
  for (const Case& k : cases) {
    std::vector<FrontierItem> order = k.items;
    std::sort(order.begin(), order.end(), by_start);
    do {
      std::vector<FrontierItem> f;
      for (const FrontierItem& it : order) binseg::push_frontier_item(f, it);
      std::vector<FrontierItem> picked;
      // Peek and pop must agree at each step, so best_frontier_item and pop_best_frontier_item
      // follow the same order.
      while (!f.empty()) {
        const FrontierItem front = *binseg::best_frontier_item(f);
        EXPECT_EQ(binseg::pop_best_frontier_item(f), front);
        picked.push_back(front);
      }
      EXPECT_EQ(picked, k.picks);
    } while (std::next_permutation(order.begin(), order.end(), by_start));
  }
}

TEST(BinSegFrontier, PicksInterleavedWithPushesFollowTheOrder) {
  // Items arrive while others are taken, as in a run: each pick is the best
  // of what is present at that moment.
  std::vector<FrontierItem> f;
  // The root item is taken alone, then its two halves come in, as after one accepted split.
  binseg::push_frontier_item(f, item(0, 100, 50, 10.0));
  EXPECT_EQ(binseg::pop_best_frontier_item(f), item(0, 100, 50, 10.0));
  binseg::push_frontier_item(f, item(0, 50, 20, 4.0));
  binseg::push_frontier_item(f, item(50, 100, 70, 6.0));
  EXPECT_EQ(binseg::pop_best_frontier_item(f), item(50, 100, 70, 6.0));
  binseg::push_frontier_item(f, item(50, 70, 60, 4.0));
  binseg::push_frontier_item(f, item(70, 100, 90, 1.0));
  // Both remaining items gain 4.0; split 20 is below 60, so the left one comes first even though
  // it arrived earlier.
  EXPECT_EQ(binseg::pop_best_frontier_item(f), item(0, 50, 20, 4.0));  // equal gain: smaller split
  EXPECT_EQ(binseg::pop_best_frontier_item(f), item(50, 70, 60, 4.0));
  EXPECT_EQ(binseg::pop_best_frontier_item(f), item(70, 100, 90, 1.0));
  EXPECT_TRUE(f.empty());
}

TEST(BinSegAccepted, InsertKeepsAscendingAndRefusesDuplicates) {
  binseg::AcceptedSplits accepted;
  // Splits arrive out of order, as acceptance by gain produces them.
  for (std::uint64_t s : {50, 10, 90, 30, 70}) ASSERT_TRUE(binseg::insert_sorted_unique(accepted, s).ok());
  EXPECT_EQ(accepted, (binseg::AcceptedSplits{10, 30, 50, 70, 90}));
  // The refused duplicate leaves the list unchanged, as the size check below confirms.
  expect_error(binseg::insert_sorted_unique(accepted, 30), ErrorKind::InvalidInput,
               "duplicate split selected at 30; internal BinSeg state is inconsistent");
  EXPECT_EQ(accepted.size(), 5u);
  EXPECT_EQ(binseg::build_result_breakpoints(100, accepted), (std::vector<std::uint64_t>{10, 30, 50, 70, 90, 100}));
  // With nothing accepted the result is the single end point n.
  EXPECT_EQ(binseg::build_result_breakpoints(7, {}), (std::vector<std::uint64_t>{7}));
}

TEST(BinSegConfig, ValidatesOnlyTheStoppingRule) {
  // Only the stopping rule is validated; a zero cancel period is accepted and normalized to 1
  // rather than used as a divisor.
  BinSegConfig cfg{StoppingPenalized{PenaltyBIC{}}, 0, 0};
  EXPECT_TRUE(cfg.validate().ok());
  EXPECT_EQ(cfg.normalized_cancel_check_every(), 1u);
  cfg.cancel_check_every = 7;
  EXPECT_EQ(cfg.normalized_cancel_check_every(), 7u);
  // Even kMax passes validation here; the overflow of d * params_per_segment is caught later, when
  // the penalty is resolved.
  cfg.params_per_segment = kMax;
  EXPECT_TRUE(cfg.validate().ok());
  cfg.stopping = StoppingKnownK{0};
  expect_error(cfg.validate(), ErrorKind::InvalidInput, "Stopping::KnownK requires k >= 1; got 0");
  cfg.stopping = StoppingPenalized{PenaltyManual{-1.0}};
  // The got-value is printed in its shortest form, so -1.0 appears as -1.
  expect_error(cfg.validate(), ErrorKind::InvalidInput, "Penalty::Manual requires a finite value > 0.0; got -1");
}

// ---- penalty resolution ------------------------------------------------------

TEST(BinSegPenalty, ResolvesSourceBetaAndReportedCount) {
  const CostL2Mean l2;
  struct Case {
    Penalty penalty;
    std::uint64_t n, d, params;
    std::string_view source;
    double beta;
    std::uint64_t reported;
  };
  // Worked values: BIC with d = 3 and the l2_mean default 2d = 6 gives ln 100 * 6 ≈ 27.6; AIC
  // charges twice the effective count, 2 * 6 = 12, and 2 * (2 * 5) = 20.
  const Case cases[] = {
      // 0 reads the model's default: 2d for l2_mean, reported 2.
      {PenaltyBIC{}, 100, 3, 0, "model_default_auto", std::log(100.0) * 6.0, 2},
      {PenaltyAIC{}, 100, 3, 0, "model_default_auto", 12.0, 2},
      // p > 0 means d * p, whatever p is (2 included).
      {PenaltyBIC{}, 100, 3, 2, "config_override", std::log(100.0) * 6.0, 2},
      {PenaltyAIC{}, 50, 2, 5, "config_override", 20.0, 5},
      // Manual is charged as given.
      {PenaltyManual{7.5}, 100, 3, 0, "model_default_auto", 7.5, 2},
      {PenaltyManual{7.5}, 100, 3, 2, "config", 7.5, 2},
      {PenaltyManual{7.5}, 1, 3, 9, "config", 7.5, 9},
      {PenaltyManual{5e-324}, 10, 1, 0, "model_default_auto", 5e-324, 2},  // subnormal passes
  };
  for (const Case& k : cases) {
    // Arguments after the penalty are n, d and the configured params_per_segment, where 0 means
    // use the model's default.
    auto r = binseg::resolve_penalty_beta(l2, k.penalty, k.n, k.d, k.params);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->params_source, k.source);
    EXPECT_EQ(r->beta, k.beta);
    EXPECT_EQ(r->params_per_segment, k.reported);
  }
}

TEST(BinSegPenalty, UsesTheModelsOwnDefaults) {
  ScriptedCost model;
  model.params_per_segment = 3;
  model.effective_params_per_d = 5;
  // The model's per-d multiplier sets beta: AIC gives 2 * (d = 2) * 5 = 20, while the reported
  // count is the model's own params_per_segment, 3.
  auto r = binseg::resolve_penalty_beta(model, PenaltyAIC{}, 10, 2, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->beta, 20.0);
  EXPECT_EQ(r->params_per_segment, 3u);
  // Under a manual beta the model's count is still reported.
  r = binseg::resolve_penalty_beta(model, PenaltyManual{1.0}, 10, 2, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->params_per_segment, 3u);
}

TEST(BinSegPenalty, Refusals) {
  const CostL2Mean l2;
  ScriptedCost no_default;
  no_default.effective_params_per_d = std::nullopt;
  struct Case {
    Result<binseg::ResolvedPenalty> got;
    std::string message;
  };
  // Cases: kMax * 2 overflows; the l2_mean default 2d overflows at d = 2^63; a model with no
  // default is reported under the same overflow message; BIC with n = 1 gives ln 1 = 0; n = 0 and
  // zero effective parameters are refused before any log is taken; manual 0 and infinity are
  // refused.
  const Case cases[] = {
      {binseg::resolve_penalty_beta(l2, PenaltyBIC{}, 10, kMax, 2),
       "effective params overflow: d * params_per_segment exceeds usize (d=18446744073709551615, "
       "params_per_segment=2)"},
      {binseg::resolve_penalty_beta(l2, PenaltyAIC{}, 10, std::uint64_t{1} << 63, 0),
       "model_default effective-params overflow for d=9223372036854775808, model=l2_mean"},
      {binseg::resolve_penalty_beta(no_default, PenaltyBIC{}, 10, 1, 0),
       "model_default effective-params overflow for d=1, model=scripted"},
      // ln 1 = 0.
      {binseg::resolve_penalty_beta(l2, PenaltyBIC{}, 1, 1, 0), "resolved penalty must be finite and > 0.0; got beta=0"},
      {binseg::resolve_penalty_beta(l2, PenaltyBIC{}, 1, 1, 4), "resolved penalty must be finite and > 0.0; got beta=0"},
      {binseg::resolve_penalty_beta(l2, PenaltyBIC{}, 0, 1, 0),
       "penalty_value_from_effective_params requires n >= 1; got n=0"},
      {binseg::resolve_penalty_beta(l2, PenaltyBIC{}, 10, 0, 3),
       "penalty_value_from_effective_params requires effective_params >= 1; got 0"},
      {binseg::resolve_penalty_beta(l2, PenaltyManual{0.0}, 10, 1, 0),
       "resolved penalty must be finite and > 0.0; got beta=0"},
      {binseg::resolve_penalty_beta(l2, PenaltyManual{std::numeric_limits<double>::infinity()}, 10, 1, 2),
       "resolved penalty must be finite and > 0.0; got beta=inf"},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.got.ok()) << k.message;
    EXPECT_EQ(k.got.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(k.got.error().message(), k.message);
  }
}

// ---- counted evaluation and runtime controls ---------------------------------

TEST(BinSegEvaluate, BudgetFailsBeforeTheCostUnderHardFailAndFlagsUnderSoftDegrade) {
  // Counts real calls of the cost lambda, to show which evaluations were refused before the model
  // ran.
  int calls = 0;
  ScriptedCost model{[&](std::uint64_t, std::uint64_t) {
    ++calls;
    return 1.0;
  }};
  const ScriptedCost::Cache cache{10};
  Constraints c;
  // Three evaluations are allowed; the fourth crosses the limit.
  c.max_cost_evals = 3;
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  BinSegRunCounters counters;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(binseg::evaluate_segment_cost(model, cache, 0, 5, hard, counters).ok());
  // The counter goes to 4 before the check, and under HardFail the check fails before the model
  // runs, which is why calls stays 3 while cost_evals reads 4.
  auto r = binseg::evaluate_segment_cost(model, cache, 0, 5, hard, counters);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(r.error().message(), "constraints.max_cost_evals exceeded: used=4, limit=3, budget_mode=HardFail");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(counters.cost_evals, 4u);
  // HardFail reports the overrun as an error and leaves the flag unset.
  EXPECT_FALSE(counters.budget_exceeded);

  // Under SoftDegrade every call still reaches the model: calls goes from 3 to 8, and the flag is
  // set from the fourth evaluation (i = 3) on.
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  BinSegRunCounters soft_counters;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(binseg::evaluate_segment_cost(model, cache, 0, 5, soft, soft_counters).ok());
    EXPECT_EQ(soft_counters.budget_exceeded, i >= 3);
  }
  EXPECT_EQ(calls, 8);
}

TEST(BinSegEvaluate, NonFiniteCostIsANumericalIssueAndStillCounted) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  struct Case {
    double value;
    std::string message;
  };
  // A bad cost is reported with its half-open segment and its value, NaN spelled as NaN.
  for (const Case& k : {Case{inf, "non-finite segment cost at [2, 7): inf"},
                        Case{-inf, "non-finite segment cost at [2, 7): -inf"},
                        Case{nan, "non-finite segment cost at [2, 7): NaN"}}) {
    ScriptedCost model{[&](std::uint64_t, std::uint64_t) { return k.value; }};
    BinSegRunCounters counters;
    auto r = binseg::evaluate_segment_cost(model, ScriptedCost::Cache{10}, 2, 7, ctx, counters);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NumericalIssue);
    EXPECT_EQ(r.error().message(), k.message);
    // The rejected evaluation still counts toward the budget.
    EXPECT_EQ(counters.cost_evals, 1u);
  }
}

TEST(BinSegRuntime, ChecksOnlyOnMultiplesOfEvery) {
  Constraints c;
  CancelToken token;
  // The token is cancelled before any check, so the only question is whether the check runs at
  // that iteration.
  token.cancel();
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.cancel = &token;
  BinSegRunCounters counters;
  const Instant now = MonotonicClock::now();
  // 999 is not a multiple of 1000, so the token is not read; at 1000 it is, and cancellation
  // carries an empty message.
  EXPECT_TRUE(binseg::check_runtime_controls(999, 1000, ctx, now, counters).ok());
  expect_error(binseg::check_runtime_controls(1000, 1000, ctx, now, counters), ErrorKind::Cancelled, "");
  expect_error(binseg::check_runtime_controls(7, 1, ctx, now, counters), ErrorKind::Cancelled, "");
  // Period 0 behaves like period 1: every iteration is checked.
  expect_error(binseg::check_runtime_controls(7, 0, ctx, now, counters), ErrorKind::Cancelled, "");
}

TEST(BinSegRuntime, TimeBudgetFailsUnderHardFailAndFlagsUnderSoftDegrade) {
  Constraints c;
  c.time_budget_ms = 1;
  // Five seconds in the past is far beyond a 1 ms budget, whatever the clock's resolution.
  const Instant long_ago = MonotonicClock::now() - std::chrono::seconds(5);
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  BinSegRunCounters counters;
  // Iteration 3 is not a multiple of 2, so even an expired budget goes unnoticed.
  EXPECT_TRUE(binseg::check_runtime_controls(3, 2, hard, long_ago, counters).ok());  // off period
  const Status st = binseg::check_runtime_controls(4, 2, hard, long_ago, counters);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::ResourceLimit);
  // The elapsed time varies, so only the fixed prefix and suffix of the message are compared.
  EXPECT_EQ(st.error().message().rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u);
  EXPECT_NE(st.error().message().find(", limit_ms=1, budget_mode=HardFail"), std::string::npos);

  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  // The same overrun under SoftDegrade returns ok and leaves the flag set.
  EXPECT_TRUE(binseg::check_runtime_controls(4, 2, soft, long_ago, counters).ok());
  EXPECT_TRUE(counters.budget_exceeded);
}

TEST(BinSegRuntime, CancellationIsSeenInsideTheSearch) {
  OwnedView v(std::vector<double>(40, 1.0));
  Constraints c;
  CancelToken token;
  token.cancel();
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.cancel = &token;
  // Fewer iterations than the period: the flag is never read.
  SearchRun quiet = run_search(CostL2Mean{}, v.view, ctx, 2, 0.0, 1000);
  EXPECT_TRUE(quiet.status.ok());
  // Period 0 acts as 1: the first scored candidate sees the flag.
  SearchRun every = run_search(CostL2Mean{}, v.view, ctx, 2, 0.0, 0);
  expect_error(every.status, ErrorKind::Cancelled, "");
  EXPECT_EQ(every.state.iteration, 1u);
  EXPECT_EQ(every.state.counters.candidates_considered, 0u);
  EXPECT_EQ(every.state.counters.cost_evals, 1u);
}

// ---- adding a segment --------------------------------------------------------

struct AddFixture {
  Constraints constraints;
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
  // Reused across add calls, so counters and frontier items build up unless a fresh fixture is
  // made.
  binseg::SearchState state;

  Status add(const ScriptedCost& model, std::uint64_t n, std::uint64_t start, std::uint64_t end,
             std::uint64_t depth) {
    // The fixture's own constraints are validated on every call, so changes made after
    // construction take effect.
    auto vc = validate_constraints(constraints, n);
    if (!vc.ok()) return vc.error();
    // The scripted cache carries only the series length n.
    const ScriptedCost::Cache cache{n};
    const binseg::SearchInputs<ScriptedCost> in{model, cache, *vc, ctx};
    return binseg::add_segment_to_frontier(state, in, start, end, depth);
  }
};

TEST(BinSegAddSegment, ScoresEveryWindowCandidateAndKeepsTheFirstMaximum) {
  // Gain at b is g[b]: full 100, left 0, right 100 - g[b].
  const std::vector<double> g{0, 0, 0, 3, 7, 2, 7, 7, 1, 0, 0, 0};
  ScriptedCost model{[&](std::uint64_t s, std::uint64_t e) {
    if (s == 0 && e == 12) return 100.0;
    if (s == 0) return 0.0;
    return 100.0 - g[s];
  }};
  AddFixture f;
  f.constraints.min_segment_len = 3;
  // With min_segment_len 3 on 12 points the candidates are 3..9, whose gains are 3, 7, 2, 7, 7, 1,
  // 0.
  ASSERT_TRUE(f.add(model, 12, 0, 12, 0).ok());
  ASSERT_EQ(f.state.frontier.size(), 1u);
  // The maximum 7 first appears at split 4; the later ties at 6 and 7 do not replace it.
  EXPECT_EQ(f.state.frontier[0], item(0, 12, 4, 7.0));
  // Candidates 3 to 9, both bounds included: 7 of them, 1 + 2*7 evaluations.
  EXPECT_EQ(f.state.counters.candidates_considered, 7u);
  EXPECT_EQ(f.state.counters.cost_evals, 15u);
  // One iteration per candidate scored.
  EXPECT_EQ(f.state.iteration, 7u);
}

TEST(BinSegAddSegment, AppendsAnItemWhateverTheSignOfItsGain) {
  // Full cost -5, each half 1: the only split, 3, gains -5 - 2 = -7.
  ScriptedCost model{[](std::uint64_t s, std::uint64_t e) { return (s == 0 && e == 6) ? -5.0 : 1.0; }};
  AddFixture f;
  f.constraints.min_segment_len = 3;
  ASSERT_TRUE(f.add(model, 6, 0, 6, 4).ok());
  ASSERT_EQ(f.state.frontier.size(), 1u);
  // A negative gain is still pushed, and the depth passed in is stored unchanged.
  EXPECT_EQ(f.state.frontier[0], item(0, 6, 3, -7.0, 4));
}

TEST(BinSegAddSegment, AddsNothingAndEvaluatesNothingWithoutAdmissibleSplit) {
  ScriptedCost model{[](std::uint64_t, std::uint64_t) { return 1.0; }};
  struct Case {
    const char* what;
    std::uint64_t min_len, jump;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::vector<std::uint64_t>> candidates;
    std::uint64_t start, end, depth;
  };
  // Cases: [10, 15) is 5 long, under 2 * 3; [5, 5) is empty; depth 2 reaches max_depth 2;
  // max_depth 0 forbids the root; the window [6, 14] holds neither 3 nor 17; jump 5 has no point
  // in [13, 13]; 2 * min_len saturates at kMax instead of wrapping, so the length test refuses.
  const Case cases[] = {
      {"shorter than twice min_segment_len", 3, 1, std::nullopt, std::nullopt, 10, 15, 0},
      {"empty segment", 1, 1, std::nullopt, std::nullopt, 5, 5, 0},
      {"at max_depth", 1, 1, 2, std::nullopt, 0, 20, 2},
      {"max_depth 0", 1, 1, 0, std::nullopt, 0, 20, 0},
      {"no candidate in window", 2, 1, std::nullopt, std::vector<std::uint64_t>{3, 17}, 4, 16, 0},
      {"jump grid misses the window", 2, 5, std::nullopt, std::nullopt, 11, 15, 0},
      {"twice min_segment_len saturates", kMax / 2 + 1, 1, std::nullopt, std::vector<std::uint64_t>{}, 0, 20, 0},
  };
  for (const Case& k : cases) {
    AddFixture f;
    f.constraints.min_segment_len = k.min_len;
    f.constraints.jump = k.jump;
    f.constraints.max_depth = k.max_depth;
    f.constraints.candidate_splits = k.candidates;
    // Having no admissible split is not an error; the call succeeds and adds nothing.
    ASSERT_TRUE(f.add(model, 20, k.start, k.end, k.depth).ok()) << k.what;
    EXPECT_TRUE(f.state.frontier.empty()) << k.what;
    EXPECT_EQ(f.state.counters.cost_evals, 0u) << k.what;
    // Not even the full-segment cost is evaluated when no split is admissible.
    EXPECT_EQ(f.state.iteration, 0u) << k.what;
  }
  // One below max_depth still splits.
  AddFixture f;
  f.constraints.max_depth = 3;
  // Depth 2 is below max_depth 3, so the segment is scored and pushed.
  ASSERT_TRUE(f.add(model, 20, 0, 20, 2).ok());
  EXPECT_EQ(f.state.frontier.size(), 1u);
}

TEST(BinSegAddSegment, NonFiniteGainNamesAllItsParts) {
  // Each cost is finite, but the two halves sum to infinity, so the gain 0 - inf is -inf.
  const double big = 1.7e308;
  ScriptedCost model{[&](std::uint64_t s, std::uint64_t e) { return (s == 0 && e == 4) ? 0.0 : big; }};
  AddFixture f;
  const Status st = f.add(model, 4, 0, 4, 0);
  // The message prints 1.7e308 as an integer, i.e. 17 followed by 307 zeros.
  const std::string big_text = "17" + std::string(307, '0');
  expect_error(st, ErrorKind::NumericalIssue,
               "non-finite gain at segment=[0, 4), split=2: full_cost=0, left_cost=" + big_text +
                   ", right_cost=" + big_text + ", gain=-inf");
}

TEST(BinSegAddSegment, CountersThatWouldOverflowAreNamed) {
  ScriptedCost model{[](std::uint64_t, std::uint64_t) { return 1.0; }};
  struct Case {
    const char* name;
    // Sets one counter to kMax so that the next increment during scoring would overflow.
    void (*prime)(binseg::SearchState&);
  };
  const Case cases[] = {
      {"cost_evals", [](binseg::SearchState& s) { s.counters.cost_evals = kMax; }},
      {"iteration", [](binseg::SearchState& s) { s.iteration = kMax; }},
      {"candidates_considered", [](binseg::SearchState& s) { s.counters.candidates_considered = kMax; }},
  };
  for (const Case& k : cases) {
    AddFixture f;
    k.prime(f.state);
    // Each overflow is a ResourceLimit naming the counter that would wrap.
    expect_error(f.add(model, 10, 0, 10, 0), ErrorKind::ResourceLimit, std::string(k.name) + " counter overflow");
  }
}

// ---- the two loops -----------------------------------------------------------

TEST(BinSegSearch, HandSizedSeriesSplitAtTheirSteps) {
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  struct Case {
    std::vector<double> x;
    std::uint64_t k;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 10, 10, 10, 10}, 1, {4, 8}},
      // The larger step is found first, the smaller one second.
      {{0, 0, 0, 0, 10, 10, 10, 10, 13, 13, 13, 13}, 1, {4, 12}},
      {{0, 0, 0, 0, 10, 10, 10, 10, 13, 13, 13, 13}, 2, {4, 8, 12}},
      // A constant series: every gain is 0, so each split lands as far left
      // as min_segment_len allows and is still accepted.
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, {2, 4, 6, 10}},
  };
  for (const Case& k : cases) {
    OwnedView v(k.x);
    // Beta 0.0 only fills the argument; k selects the KnownK loop.
    SearchRun run = run_search(CostL2Mean{}, v.view, ctx, k.k, 0.0);
    ASSERT_TRUE(run.status.ok()) << run.status.error().display();
    EXPECT_EQ(breakpoints_of(run, k.x.size()), k.want);
  }
}

TEST(BinSegSearch, ConstantSeriesCountsEveryEvaluation) {
  OwnedView v(std::vector<double>(10, 1.0));
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  SearchRun run = run_search(CostL2Mean{}, v.view, ctx, 1, 0.0);
  ASSERT_TRUE(run.status.ok());
  // Root: candidates 2..8 (7); [0, 2) offers nothing; [2, 10): 4..8 (5).
  EXPECT_EQ(run.state.counters.candidates_considered, 12u);
  // Root: 1 + 2 * 7 = 15; [2, 10): 1 + 2 * 5 = 11; [0, 2) is too short, so nothing is evaluated
  // for it.
  EXPECT_EQ(run.state.counters.cost_evals, 15u + 11u);
  // The extra 1 is the loop pass that accepted the root item.
  EXPECT_EQ(run.state.iteration, 7u + 1u + 5u);
  ASSERT_EQ(run.state.frontier.size(), 1u);
  // The right half remains unaccepted at depth 1; every gain is 0, so its first candidate, 4, is
  // kept.
  EXPECT_EQ(run.state.frontier[0], item(2, 10, 4, 0.0, 1));
}

TEST(BinSegSearch, PenalizedAcceptsOnlyGainsAboveBeta) {
  // Gains: root split at 4 gains 10; its halves gain 3 (at 2) and 6 (at 6).
  ScriptedCost model{[](std::uint64_t s, std::uint64_t e) {
    // Gains traced from this table: root at 4 is 30 - 12 - 8 = 10, [0, 4) at 2 is 12 - 4 - 5 = 3,
    // [4, 8) at 6 is 8 - 1 - 1 = 6; every other split sums to 30 or more on the right half alone,
    // so it gains less.
    if (s == 0 && e == 8) return 30.0;
    if (s == 0 && e == 4) return 12.0;
    if (s == 4 && e == 8) return 8.0;
    if (s == 0 && e == 2) return 4.0;
    if (s == 2 && e == 4) return 5.0;
    if (s == 4 && e == 6) return 1.0;
    if (s == 6 && e == 8) return 1.0;
    return 30.0;  // any other split gains less
  }};
  OwnedView v(std::vector<double>(8, 0.0));
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  struct Case {
    double beta;
    std::vector<std::uint64_t> want;
  };
  // A gain must exceed beta strictly: 10 fails at beta 10, 6 fails at 6.0 and passes at 5.9, 3
  // passes at 2.9.
  const Case cases[] = {
      {10.0, {8}},  // a gain equal to beta is not enough
      {9.5, {4, 8}},
      {6.0, {4, 8}},
      {5.9, {4, 6, 8}},
      {2.9, {2, 4, 6, 8}},
  };
  for (const Case& k : cases) {
    SearchRun run = run_search(model, v.view, ctx, std::nullopt, k.beta);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(breakpoints_of(run, 8), k.want) << k.beta;
    // processed_items counts only accepted items; the item refused by the beta test is not
    // counted.
    EXPECT_EQ(run.state.processed_items, k.want.size() - 1);
  }
  // The pass that stops still counts as an iteration: 5 root candidates + 1.
  SearchRun stopped = run_search(model, v.view, ctx, std::nullopt, 10.0);
  EXPECT_EQ(stopped.state.iteration, 6u);
  // Under KnownK the same zero-or-worse gains are taken without comparison.
  ScriptedCost flat{[](std::uint64_t s, std::uint64_t e) { return (s == 0 && e == 8) ? 0.0 : 1.0; }};
  SearchRun run = run_search(flat, v.view, ctx, 1, 0.0);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(breakpoints_of(run, 8), (std::vector<std::uint64_t>{2, 8}));
}

TEST(BinSegSearch, TiedFrontierItemsGoToTheSmallerSplit) {
  // After the root split at 6, both halves gain 13.5 (at 3 and at 9); the
  // left item is taken, whatever order the frontier holds them in.
  OwnedView v({0, 0, 0, 3, 3, 3, 100, 100, 100, 103, 103, 103});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  SearchRun run = run_search(CostL2Mean{}, v.view, ctx, 2, 0.0);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(breakpoints_of(run, 12), (std::vector<std::uint64_t>{3, 6, 12}));
  ASSERT_EQ(run.state.frontier.size(), 1u);
  EXPECT_EQ(run.state.frontier[0].split, 9u);
  EXPECT_EQ(run.state.frontier[0].gain, 13.5);
}

TEST(BinSegSearch, StoppingLimitsAndTheirMessages) {
  OwnedView shortv({1, 2, 3});
  OwnedView longv({0, 0, 5, 5, 0, 0, 5, 5, 0, 0});
  struct Case {
    const char* what;
    const OwnedView& v;
    std::optional<std::uint64_t> max_cp, max_depth;
    std::optional<std::uint64_t> k;
    ErrorKind kind;
    // When empty, the run must succeed and kind is not read.
    std::string message;  // empty: success
    std::size_t accepted;
  };
  // longv changes level every two points, so it offers at most four splits; shortv's three points
  // cannot hold two segments of the default minimum length.
  const Case cases[] = {
      {"too short for one split", shortv, {}, {}, 1, ErrorKind::InvalidInput,
       "KnownK exact solution unreachable: requested k=1, accepted=0 before frontier exhaustion", 0},
      {"frontier runs dry", longv, {}, {}, 5, ErrorKind::InvalidInput,
       "KnownK exact solution unreachable: requested k=5, accepted=4 before frontier exhaustion", 4},
      {"k above max_change_points", longv, 2, {}, 3, ErrorKind::InvalidInput,
       "KnownK=3 exceeds constraints.max_change_points=2", 0},
      {"k at max_change_points", longv, 3, {}, 3, ErrorKind::InvalidInput, "", 3},
      {"max_depth 0 offers nothing", longv, {}, 0, 1, ErrorKind::InvalidInput,
       "KnownK exact solution unreachable: requested k=1, accepted=0 before frontier exhaustion", 0},
      {"max_depth 1 allows one split", longv, {}, 1, 2, ErrorKind::InvalidInput,
       "KnownK exact solution unreachable: requested k=2, accepted=1 before frontier exhaustion", 1},
      {"penalized stops at max_change_points", longv, 2, {}, {}, ErrorKind::InvalidInput, "", 2},
      {"penalized with max_change_points 0", longv, 0, {}, {}, ErrorKind::InvalidInput, "", 0},
      {"penalized under max_depth 1", longv, {}, 1, {}, ErrorKind::InvalidInput, "", 1},
      {"penalized on a short series", shortv, {}, {}, {}, ErrorKind::InvalidInput, "", 0},
  };
  for (const Case& k : cases) {
    Constraints c;
    c.max_change_points = k.max_cp;
    c.max_depth = k.max_depth;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    // A beta of 1e-9 lets the Penalized loop accept any positive gain, so only the limits stop it.
    SearchRun run = run_search(CostL2Mean{}, k.v.view, ctx, k.k, 1e-9);
    if (k.message.empty()) {
      EXPECT_TRUE(run.status.ok()) << k.what << ": " << run.status.error().display();
    } else {
      ASSERT_FALSE(run.status.ok()) << k.what;
      EXPECT_EQ(run.status.error().kind(), k.kind) << k.what;
      EXPECT_EQ(run.status.error().message(), k.message) << k.what;
    }
    EXPECT_EQ(run.state.accepted.size(), k.accepted) << k.what;
  }
}

TEST(BinSegSearch, BrokenFrontierItemsAreRefused) {
  OwnedView v(std::vector<double>(10, 0.0));
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto vc = validate_constraints(c, 10);
  const CostL2Mean model;
  auto cache = model.precompute(v.view, vc->cache_policy);
  const binseg::SearchInputs<CostL2Mean> in{model, *cache, *vc, ctx};
  {
    binseg::SearchState state;
    // Accepting this item would give its halves depth kMax + 1, so the loop refuses it.
    state.frontier.push_back(item(0, 10, 5, 1.0, kMax));
    expect_error(binseg::run_known_k(state, in, 1), ErrorKind::ResourceLimit, "segment depth overflow");
  }
  {
    binseg::SearchState state;
    state.frontier.push_back(item(0, 10, 5, 1.0, kMax));
    expect_error(binseg::run_penalized(state, in, 0.5), ErrorKind::ResourceLimit, "segment depth overflow");
    EXPECT_EQ(state.processed_items, 1u);  // counted before the depth check
  }
  {
    binseg::SearchState state;
    // The accepted list already holds the item's split, so accepting it again must fail as an
    // inconsistency.
    state.accepted = {5};
    state.frontier.push_back(item(0, 10, 5, 1.0));
    expect_error(binseg::run_known_k(state, in, 1), ErrorKind::InvalidInput,
                 "duplicate split selected at 5; internal BinSeg state is inconsistent");
  }
  {
    binseg::SearchState state;
    // One more processed item would wrap the counter.
    state.processed_items = kMax;
    state.frontier.push_back(item(0, 10, 5, 1.0));
    expect_error(binseg::run_penalized(state, in, 0.5), ErrorKind::ResourceLimit,
                 "processed_frontier_items counter overflow");
  }
}

TEST(BinSegSearch, CostEvaluationBudget) {
  OwnedView v({0, 0, 5, 5, 0, 0, 5, 5, 0, 0});
  Constraints c;
  // The root of this 10-point series alone needs 1 + 2 * 7 = 15 evaluations, so the eleventh
  // crosses the limit of 10.
  c.max_cost_evals = 10;
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  SearchRun run = run_search(CostL2Mean{}, v.view, hard, 2, 0.0);
  expect_error(run.status, ErrorKind::ResourceLimit,
               "constraints.max_cost_evals exceeded: used=11, limit=10, budget_mode=HardFail");

  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  SearchRun soft_run = run_search(CostL2Mean{}, v.view, soft, 2, 0.0);
  ASSERT_TRUE(soft_run.status.ok());
  EXPECT_TRUE(soft_run.state.counters.budget_exceeded);
  Constraints unlimited;
  ExecutionContext free_ctx(unlimited, ReproMode::Balanced, BudgetMode::SoftDegrade);
  SearchRun free_run = run_search(CostL2Mean{}, v.view, free_ctx, 2, 0.0);
  // Overrunning under SoftDegrade changes no decision: the accepted splits equal those of an
  // unlimited run.
  EXPECT_EQ(soft_run.state.accepted, free_run.state.accepted);
  EXPECT_FALSE(free_run.state.counters.budget_exceeded);
}

TEST(BinSegSearch, ProgressFollowsTheLoop) {
  OwnedView v({0, 0, 5, 5, 0, 0, 5, 5, 0, 0});
  Constraints c;
  ProgressLog log;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.progress = &log;
  ASSERT_TRUE(run_search(CostL2Mean{}, v.view, ctx, 4, 0.0).status.ok());
  // KnownK reports accepted / k after each acceptance: 1/4, 2/4, 3/4, 4/4.
  EXPECT_EQ(log.values, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

  // Penalized: processed / (processed + frontier + 1) after each accepted item.
  ScriptedCost model{[](std::uint64_t s, std::uint64_t e) { return (s == 0 && e == 8) ? 10.0 : 1.0; }};
  OwnedView flat(std::vector<double>(8, 0.0));
  ProgressLog plog;
  ctx.progress = &plog;
  SearchRun run = run_search(model, flat.view, ctx, std::nullopt, 5.0);
  ASSERT_TRUE(run.status.ok());
  // Accept [0, 8) at 2; [0, 2) offers nothing, [2, 8) is added: 1 / (1 + 1 + 1).
  EXPECT_EQ(plog.values, (std::vector<float>{1.0f / 3.0f}));
}

// ---- against the brute-force reference --------------------------------------

TEST(BinSegSearch, MatchesTheBruteForceGreedyOnRandomSeries) {
  // A fixed seed, so a failing trial number reproduces the same series and constraints.
  std::mt19937_64 rng(20240611);
  int compared = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const std::uint64_t n = 1 + rng() % 40;
    const std::uint64_t d = 1 + rng() % 2;
    std::vector<double> x(n * d);
    // Half the series take values 0/1 only, so equal gains are common.
    const bool ties = rng() % 2 == 0;
    std::normal_distribution<double> noise(0.0, 1.0);
    double level = 0.0;
    for (std::uint64_t t = 0; t < n; ++t) {
      if (rng() % 8 == 0) level = static_cast<double>(rng() % 7) - 3.0;
      for (std::uint64_t j = 0; j < d; ++j) {
        x[t * d + j] = ties ? static_cast<double>(rng() % 2) : level + noise(rng);
      }
    }
    OwnedView v(x, n, d);
    Constraints c;
    // min_segment_len and jump each range over 1..3, so many segments have few or no admissible
    // splits.
    c.min_segment_len = 1 + rng() % 3;
    c.jump = 1 + rng() % 3;
    if (rng() % 4 == 0) {
      std::vector<std::uint64_t> splits;
      for (std::uint64_t p = 1; p < n; ++p) {
        if (rng() % 2 == 0) splits.push_back(p);
      }
      c.candidate_splits = splits;
    }
    // max_depth 0 is included, which forbids even the root split.
    if (rng() % 4 == 0) c.max_depth = rng() % 4;
    if (rng() % 4 == 0) c.max_change_points = rng() % 5;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    const bool known = rng() % 2 == 0;
    const std::uint64_t k = 1 + rng() % 6;
    // Betas from tiny to large, so Penalized runs range from many splits to none.
    const double beta = std::vector<double>{0.01, 0.5, 2.0, 8.0}[rng() % 4];

    const CostL2Mean model;
    auto vc = validate_constraints(c, n);
    ASSERT_TRUE(vc.ok());
    auto cache = model.precompute(v.view, vc->cache_policy);
    ASSERT_TRUE(cache.ok());
    const auto want = reference_binseg(model, *cache, n, *vc, known ? std::optional<std::uint64_t>(k) : std::nullopt,
                                       beta);
    SearchRun run = run_search(model, v.view, ctx, known ? std::optional<std::uint64_t>(k) : std::nullopt, beta);
    // k above max_change_points is only required to fail; the comparison with the reference is
    // skipped.
    if (known && c.max_change_points && *c.max_change_points < k) {
      ASSERT_FALSE(run.status.ok());
      continue;
    }
    // When the reference runs out of frontier before k, the run must fail with the unreachable
    // message.
    if (want.unreachable) {
      ASSERT_FALSE(run.status.ok()) << "trial " << trial;
      EXPECT_EQ(run.status.error().message().rfind("KnownK exact solution unreachable", 0), 0u);
      continue;
    }
    ASSERT_TRUE(run.status.ok()) << "trial " << trial << ": " << run.status.error().display();
    EXPECT_EQ(breakpoints_of(run, n), want.breakpoints) << "trial " << trial;
    // Equal counters mean the same candidates were scored in the same amounts, not only that the
    // same splits won.
    EXPECT_EQ(run.state.counters.cost_evals, want.cost_evals) << "trial " << trial;
    EXPECT_EQ(run.state.counters.candidates_considered, want.candidates_considered) << "trial " << trial;
    ++compared;
  }
  // At least half of the 600 trials must reach the full comparison, so skipped cases cannot empty
  // the test.
  EXPECT_GT(compared, 300);
}

}  // namespace

TEST(BinSegWindow, AgreesWithBinarySearchOnGridsAndIrregularLists) {
  // The window is guessed from the list's ends and checked: grids (every
  // jump-th position, from any first one) hit the guess, irregular lists and
  // bounds off the grid must still come out as two binary searches give.
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::uint64_t>> lists;
  for (std::uint64_t jump : {1, 2, 3, 7}) {
    std::vector<std::uint64_t> grid;
    // Each grid starts at 5 * jump and steps by jump up to 400, so the first point is not at zero.
    for (std::uint64_t p = 5 * jump; p <= 400; p += jump) grid.push_back(p);
    lists.push_back(grid);
  }
  for (int rep = 0; rep < 4; ++rep) {
    std::vector<std::uint64_t> irregular;
    // Irregular lists keep about one position in five.
    for (std::uint64_t p = 1; p < 400; ++p) {
      if (rng() % 5 == 0) irregular.push_back(p);
    }
    lists.push_back(irregular);
  }
  lists.push_back({42});
  // A single entry, and a list spanning nearly the whole uint64 range, test the guess at its
  // extremes.
  lists.push_back({3, kMax - 1});
  for (const auto& c : lists) {
    for (int rep = 0; rep < 400; ++rep) {
      const std::uint64_t lo = rng() % 420;
      // Every 50th query uses kMax as its upper bound.
      const std::uint64_t hi = rep % 50 == 0 ? kMax : rng() % 420;
      std::optional<binseg::CandidateWindow> want;
      const auto first = std::lower_bound(c.begin(), c.end(), lo) - c.begin();
      const auto last = std::upper_bound(c.begin(), c.end(), hi) - c.begin();
      // No window when lo > hi or when no entry lies in [lo, hi]; otherwise the two binary
      // searches give its ends.
      if (lo <= hi && first < last) {
        want = binseg::CandidateWindow{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
      }
      EXPECT_EQ(binseg::candidate_window(c, lo, hi), want) << lo << ".." << hi << " in a list of " << c.size();
    }
  }
}
