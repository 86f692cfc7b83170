/*
 * Exercises the Wbs change-point detector end to end. Each test builds a series in an OwnedView,
 * an ExecutionContext from Constraints plus repro and budget modes, and a WbsConfig through the
 * config helper. It then calls detect and checks the breakpoints, change points, diagnostic notes,
 * warnings, telemetry or the exact error. In every shown case the breakpoints end with n, and
 * change_points are the same list without n. The tests pin the order in which config, stopping and
 * constraint errors are reported, and how each penalty resolves into beta. They also cover runs
 * with no feasible interval and budget overruns, and check that every model in the typed suite
 * matches the reference search over the same interval list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/results.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/binseg_test_support.hpp"
#include "offline/support.hpp"
#include "offline/wbs.hpp"
#include "offline/wbs_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;

namespace {

// Exact warning text expected when a SoftDegrade run exceeds its budget; it is compared character
// for character.
const std::string kSoft = "budget exceeded under SoftDegrade mode; run continued without algorithm fallback";
// Note placed right after the interval note when the generator yields no interval; it goes in
// notes, not warnings.
const std::string kNoIntervals = "no feasible WBS intervals under current constraints";

using TelemetryLog = test::RecordingTelemetry;
using ProgressLog = test::RecordingProgress;

// Fills a WbsConfig from the stopping rule. It defaults to the Random strategy, no explicit
// interval count (the detector then resolves its own, reported as requested_intervals=100 for the
// short series here) and seed 7. Other WbsConfig fields keep their defaults.
WbsConfig config(Stopping stopping, WbsIntervalStrategy strategy = WbsIntervalStrategy::Random,
                 std::optional<std::uint64_t> num_intervals = std::nullopt, std::uint64_t seed = 7) {
  WbsConfig c;
  c.stopping = std::move(stopping);
  c.interval_strategy = strategy;
  c.num_intervals = num_intervals;
  c.seed = seed;
  return c;
}

// Wraps a config into a detector over the L2 mean cost, the model used by most tests here.
Wbs<CostL2Mean> l2_wbs(WbsConfig c) { return Wbs<CostL2Mean>{std::move(c), CostL2Mean{}}; }

// An ASSERT inside a helper returns from the helper only, so the calling test goes on; kind and
// message are then compared exactly.
void expect_error(const Result<OfflineChangePointResult>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

// Levels 0, 10, 13 with small wiggles: changes at n/3 and 2n/3.
std::vector<double> three_levels(std::uint64_t n, std::uint64_t seed = 1) {
  // A fixed seed makes the wiggles, and so every exact count and note below, reproducible.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> wiggle(-0.5, 0.5);
  std::vector<double> x(n);
  // Integer division sets the boundaries: for n = 12 the level switches at 4 and 8, for n = 600 at
  // 200 and 400. Wiggles of at most 0.5 stay well below steps of 10 and 3.
  for (std::uint64_t t = 0; t < n; ++t) x[t] = (t < n / 3 ? 0.0 : t < 2 * n / 3 ? 10.0 : 13.0) + wiggle(rng);
  return x;
}

// Expects at least one note; the last one carries the final counters.
std::string final_note(const Diagnostics& dg) { return dg.notes.back(); }

}  // namespace

TEST(WbsDetect, KnownKResultAndDiagnostics) {
  OwnedView v(three_levels(12));
  Constraints c;
  // Strict repro mode shows up again as repro_mode in the expected Diagnostics below.
  ExecutionContext ctx(c, ReproMode::Strict, BudgetMode::HardFail);
  TelemetryLog telemetry;
  // The sink records name/value pairs in emission order, which the checks at the end rely on.
  ctx.telemetry = &telemetry;
  auto r = l2_wbs(config(StoppingKnownK{2}, WbsIntervalStrategy::DeterministicGrid, std::nullopt, 42))
               .detect(v.view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{4, 8, 12}));
  EXPECT_EQ(r->change_points, (std::vector<std::uint64_t>{4, 8}));
  const Diagnostics& dg = r->diagnostics;
  // n = 12, m = 2: lengths 4, 6, 12; windows [0,4) [2,6) [4,8) [6,10)
  // [8,12), [0,6) [3,9) [6,12), [0,12): nine, all feasible.
  ASSERT_EQ(dg.notes.size(), 3u);
  // No count was given, so 100 is requested, but the grid for n = 12, m = 2 has only nine windows
  // and keeps them all.
  EXPECT_EQ(dg.notes[0], "interval_strategy=DeterministicGrid, requested_intervals=100, effective_intervals=9");
  EXPECT_EQ(dg.notes[1], "stopping=KnownK(2), accepted_splits=2");
  // Root: all nine, with 1, 1, 1, 1, 1, 3, 3, 3 and 9 candidates (23).
  // [0,4): [0,4) (1). [4,12): [4,8) [6,10) [8,12) [6,12) (1+1+1+3).
  // After the split at 8: [4,8): [4,8) (1); [8,12): [8,12) (1).
  EXPECT_EQ(final_note(dg),
            "final_change_count=2, cost_evals=80, candidates_considered=32, intervals_considered=16, "
            "used_parallel=false");
  // A HardFail run with no limits set produces no warnings.
  EXPECT_TRUE(dg.warnings.empty());
  // Runtime and notes are copied from the result, so this comparison checks the remaining fields:
  // n, d, algorithm and cost names, seed and repro mode.
  Diagnostics expected;
  expected.n = 12;
  expected.d = 1;
  expected.runtime_ms = dg.runtime_ms;
  expected.notes = dg.notes;
  expected.algorithm = "wbs";
  expected.cost_model = "l2_mean";
  expected.seed = 42;  // reported even though the grid ignores it
  expected.repro_mode = ReproMode::Strict;
  EXPECT_EQ(dg, expected);
  // Four metrics: the three counters, with the same values as the final note, then the runtime,
  // which must equal runtime_ms from the diagnostics.
  ASSERT_EQ(telemetry.seen.size(), 4u);
  EXPECT_EQ(telemetry.seen[0], (std::pair<std::string, double>{"offline.wbs.cost_evals", 80.0}));
  EXPECT_EQ(telemetry.seen[1], (std::pair<std::string, double>{"offline.wbs.candidates_considered", 32.0}));
  EXPECT_EQ(telemetry.seen[2], (std::pair<std::string, double>{"offline.wbs.intervals_considered", 16.0}));
  EXPECT_EQ(telemetry.seen[3].first, "offline.wbs.runtime_ms");
  EXPECT_EQ(telemetry.seen[3].second, static_cast<double>(*dg.runtime_ms));
}

TEST(WbsDetect, FindsKnownChangesOnCleanSignals) {
  const std::uint64_t n = 600;
  OwnedView v(three_levels(n, 3));
  const std::vector<std::uint64_t> truth{200, 400, 600};
  // Every strategy with both stopping rules must recover exactly 200, 400 and 600 at n = 600.
  for (WbsIntervalStrategy s : {WbsIntervalStrategy::Random, WbsIntervalStrategy::DeterministicGrid,
                                WbsIntervalStrategy::Stratified}) {
    for (const Stopping& stopping : {Stopping{StoppingKnownK{2}}, Stopping{StoppingPenalized{PenaltyBIC{}}}}) {
      Constraints c;
      ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
      auto r = l2_wbs(config(stopping, s)).detect(v.view, ctx);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->breakpoints, truth) << interval_strategy_name(s);
    }
  }
  // A change in spread only, seen by the normal cost.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  // Zero mean on both sides; the standard deviation jumps from 1 to 8 at t = 300, so no mean shift
  // is present.
  for (std::uint64_t t = 0; t < n; ++t) x[t] = (t >= 300 ? 8.0 : 1.0) * noise(rng);
  OwnedView spread(x);
  Constraints c;
  // No segment shorter than 10 samples can be proposed.
  c.min_segment_len = 10;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  const Wbs<CostNormalMeanVar> normal{config(StoppingKnownK{1}), CostNormalMeanVar(ReproMode::Balanced)};
  auto r = normal.detect(spread.view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->change_points.size(), 1u);
  // The estimate only has to land within 10 samples of the true change.
  EXPECT_NEAR(static_cast<double>(r->change_points[0]), 300.0, 10.0);
}

TEST(WbsDetect, PenalizedStoppingNotes) {
  OwnedView one(three_levels(30));
  std::vector<double> two_d;
  // The second column mirrors the first, giving d = 2 with the same change positions.
  for (double x : three_levels(30)) {
    two_d.push_back(x);
    two_d.push_back(-x);
  }
  // Thirty rows of two values each, stored row by row.
  OwnedView two(two_d, 30, 2);
  struct Case {
    const TimeSeriesView* view;
    Penalty penalty;
    std::uint64_t params;
    std::string note;
  };
  // Beta comes from the penalty and the parameter count. Manual keeps its value. AIC gives 2 ×
  // params × d, so 2 × 2 × 1 = 4, 2 × 5 × 2 = 20 and 2 × 2 × 2 = 8. BIC gives params × log n, so 1
  // × log 30. Manual is labelled config. AIC or BIC with 2 parameters is labelled model_default,
  // and any other count config_override.
  const Case cases[] = {
      {&one.view, PenaltyManual{2.5}, 4, "stopping=Penalized(Manual(2.5)), beta=2.5, params_per_segment=4 (config)"},
      {&one.view, PenaltyManual{5.0}, 2, "stopping=Penalized(Manual(5.0)), beta=5, params_per_segment=2 (config)"},
      {&one.view, PenaltyAIC{}, 2, "stopping=Penalized(AIC), beta=4, params_per_segment=2 (model_default)"},
      {&two.view, PenaltyAIC{}, 5, "stopping=Penalized(AIC), beta=20, params_per_segment=5 (config_override)"},
      {&two.view, PenaltyAIC{}, 2, "stopping=Penalized(AIC), beta=8, params_per_segment=2 (model_default)"},
      {&one.view, PenaltyBIC{}, 1,
       "stopping=Penalized(BIC), beta=" + text::display(std::log(30.0)) + ", params_per_segment=1 (config_override)"},
  };
  for (const Case& k : cases) {
    Constraints c;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    WbsConfig cfg = config(StoppingPenalized{k.penalty});
    // The count is set even when it is 2, so the model_default label depends on the value and not
    // on whether the field was set.
    cfg.params_per_segment = k.params;
    auto r = l2_wbs(cfg).detect(*k.view, ctx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // A penalized run produces three notes: intervals, stopping, final counters.
    ASSERT_EQ(r->diagnostics.notes.size(), 3u);
    EXPECT_EQ(r->diagnostics.notes[1], k.note);
  }
  // The model's own count: 3 for the normal cost, effective 3d.
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  // No override: the normal cost's own count of 3 gives beta = 3 × log 30 for d = 1.
  const Wbs<CostNormalMeanVar> normal{config(StoppingPenalized{PenaltyBIC{}}), CostNormalMeanVar(ReproMode::Balanced)};
  auto r = normal.detect(one.view, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->diagnostics.notes[1], "stopping=Penalized(BIC), beta=" + text::display(std::log(30.0) * 3.0) +
                                         ", params_per_segment=3 (model_default)");
}

TEST(WbsDetect, ErrorTextsAndTheirOrder) {
  OwnedView v(three_levels(30));
  OwnedView single({1.0});
  struct Case {
    const char* name;
    const TimeSeriesView* view;
    WbsConfig cfg;
    Constraints constraints;
    ErrorKind kind;
    std::string message;
  };
  // Copies a config, applies one edit and returns it, so a case can break two fields at once.
  auto with = [](WbsConfig c, auto edit) {
    edit(c);
    return c;
  };
  Constraints three_max;
  three_max.max_change_points = 3;
  Constraints bad_constraints;
  bad_constraints.min_segment_len = 0;
  // The cases fix the validation order. params_per_segment is checked before num_intervals, an
  // empty PenaltyPath before params_per_segment, and the config before the constraints. Then come
  // the resolved penalty (BIC on n = 1 gives log 1 = 0), the KnownK limit, the refusal of a
  // non-empty PenaltyPath, and an interval count too large to allocate.
  const std::vector<Case> cases = {
      {"params 0", &v.view, with(config(StoppingKnownK{1}), [](WbsConfig& c) { c.params_per_segment = 0; }), {},
       ErrorKind::InvalidInput, "WbsConfig.params_per_segment must be >= 1; got 0"},
      {"params 0 before intervals 0", &v.view,
       with(config(StoppingKnownK{1}, WbsIntervalStrategy::Random, 0), [](WbsConfig& c) { c.params_per_segment = 0; }),
       {}, ErrorKind::InvalidInput, "WbsConfig.params_per_segment must be >= 1; got 0"},
      {"intervals 0", &v.view, config(StoppingKnownK{1}, WbsIntervalStrategy::Random, 0), {}, ErrorKind::InvalidInput,
       "WbsConfig.num_intervals must be >= 1 when provided; got 0"},
      {"stopping first", &v.view,
       with(config(StoppingPenaltyPath{}), [](WbsConfig& c) { c.params_per_segment = 0; }), {},
       ErrorKind::InvalidInput, "Stopping::PenaltyPath requires a non-empty penalty list; got length 0"},
      {"config before constraints", &v.view,
       with(config(StoppingKnownK{1}), [](WbsConfig& c) { c.params_per_segment = 0; }), bad_constraints,
       ErrorKind::InvalidInput, "WbsConfig.params_per_segment must be >= 1; got 0"},
      {"BIC on one row", &single.view, config(StoppingPenalized{PenaltyBIC{}}), {}, ErrorKind::InvalidInput,
       "resolved penalty must be finite and > 0.0; got beta=0"},
      {"KnownK above the limit", &v.view, config(StoppingKnownK{5}), three_max, ErrorKind::InvalidInput,
       "KnownK=5 exceeds constraints.max_change_points=3"},
      {"penalty path", &v.view,
       config(StoppingPenaltyPath{{PenaltyBIC{}, PenaltyAIC{}, PenaltyManual{1.0}}}), {}, ErrorKind::NotSupported,
       "WBS penalty sweep is deferred for this issue; got PenaltyPath of length 3"},
      {"impossible interval count", &v.view,
       config(StoppingKnownK{1}, WbsIntervalStrategy::Random, std::uint64_t{1} << 62), {}, ErrorKind::ResourceLimit,
       "cannot allocate 4611686018427387904 WBS intervals; lower num_intervals"},
  };
  // Each case gets its own context and sink, and every failed run must have emitted no telemetry.
  for (const Case& k : cases) {
    ExecutionContext ctx(k.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    TelemetryLog telemetry;
    ctx.telemetry = &telemetry;
    expect_error(l2_wbs(k.cfg).detect(*k.view, ctx), k.kind, k.message);
    EXPECT_TRUE(telemetry.seen.empty()) << k.name << ": a failed run reports nothing";
  }
}

TEST(WbsDetect, PenaltyPathIsRefusedOnlyAfterTheRootSearch) {
  OwnedView v(three_levels(30));
  Constraints tight;
  // A limit of three lets the root search reach a fourth evaluation, so the budget error appears
  // instead of the PenaltyPath refusal, showing the root search runs first.
  tight.max_cost_evals = 3;
  ExecutionContext ctx(tight, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_wbs(config(StoppingPenaltyPath{{PenaltyBIC{}, PenaltyAIC{}, PenaltyAIC{}}})).detect(v.view, ctx),
               ErrorKind::ResourceLimit, "constraints.max_cost_evals exceeded: used=4, limit=3, budget_mode=HardFail");
  CancelToken token;
  // Cancelled before the call: the run ends with Cancelled and an empty message rather than the
  // PenaltyPath refusal.
  token.cancel();
  Constraints c;
  ExecutionContext cancelled(c, ReproMode::Balanced, BudgetMode::HardFail);
  cancelled.cancel = &token;
  WbsConfig cfg = config(StoppingPenaltyPath{{PenaltyBIC{}}});
  cfg.cancel_check_every = 0;  // acts as 1
  expect_error(l2_wbs(cfg).detect(v.view, cancelled), ErrorKind::Cancelled, "");
}

TEST(WbsDetect, WithoutFeasibleIntervals) {
  // n = 3 < 2 * min_segment_len: nothing to search.
  OwnedView tiny({1.0, 5.0, 2.0});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  // Penalized stopping with no interval still succeeds and returns only the end breakpoint 3.
  auto pen = l2_wbs(config(StoppingPenalized{PenaltyAIC{}})).detect(tiny.view, ctx);
  ASSERT_TRUE(pen.ok());
  EXPECT_EQ(pen->breakpoints, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(pen->diagnostics.notes,
            (std::vector<std::string>{
                "interval_strategy=Random, requested_intervals=100, effective_intervals=0", kNoIntervals,
                "stopping=Penalized(AIC), beta=4, params_per_segment=2 (model_default)",
                "final_change_count=0, cost_evals=0, candidates_considered=0, intervals_considered=0, "
                "used_parallel=false"}));
  EXPECT_TRUE(pen->diagnostics.warnings.empty());  // a note, not a warning
  // KnownK demands exactly two changes, so an empty search is an error rather than an empty
  // result.
  expect_error(l2_wbs(config(StoppingKnownK{2})).detect(tiny.view, ctx), ErrorKind::InvalidInput,
               "KnownK exact solution unreachable: requested k=2, accepted=0 before frontier exhaustion");

  // No candidate at all: every strategy comes back empty.
  OwnedView v(three_levels(30));
  Constraints none;
  // An explicitly empty candidate list leaves no split anywhere, even on a 30-point series that
  // default constraints can split.
  none.candidate_splits = std::vector<std::uint64_t>{};
  ExecutionContext ctx_none(none, ReproMode::Balanced, BudgetMode::HardFail);
  auto r = l2_wbs(config(StoppingPenalized{PenaltyAIC{}}, WbsIntervalStrategy::Stratified, 5))
               .detect(v.view, ctx_none);
  ASSERT_TRUE(r.ok());
  // The requested 5 is echoed even though no interval survives.
  EXPECT_EQ(r->diagnostics.notes[0], "interval_strategy=Stratified, requested_intervals=5, effective_intervals=0");
  EXPECT_EQ(r->diagnostics.notes[1], kNoIntervals);
}

TEST(WbsDetect, ConstraintsLimitTheSplits) {
  // Six clear levels; a small penalty would take all five changes.
  std::vector<double> x;
  for (int level = 0; level < 6; ++level) {
    // Levels rise by 10 every 10 samples, with a small alternating offset inside each segment.
    for (int i = 0; i < 10; ++i) x.push_back(level * 10.0 + (i % 2) * 0.1);
  }
  OwnedView v(x);
  Constraints c;
  ExecutionContext free_ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto all = l2_wbs(config(StoppingPenalized{PenaltyManual{1.0}}, WbsIntervalStrategy::DeterministicGrid))
                 .detect(v.view, free_ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->change_points, (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));

  Constraints two;
  // The cap holds the accepted splits at two while the penalty alone accepts five; which two is
  // not checked.
  two.max_change_points = 2;
  ExecutionContext two_ctx(two, ReproMode::Balanced, BudgetMode::HardFail);
  auto limited = l2_wbs(config(StoppingPenalized{PenaltyManual{1.0}}, WbsIntervalStrategy::DeterministicGrid))
                     .detect(v.view, two_ctx);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->change_points.size(), 2u);

  Constraints flat;
  // With max_depth 0 no split is accepted, so penalized stopping returns just [60] and KnownK(1)
  // fails below.
  flat.max_depth = 0;
  ExecutionContext flat_ctx(flat, ReproMode::Balanced, BudgetMode::HardFail);
  auto none = l2_wbs(config(StoppingPenalized{PenaltyManual{1.0}})).detect(v.view, flat_ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->breakpoints, (std::vector<std::uint64_t>{60}));
  expect_error(l2_wbs(config(StoppingKnownK{1})).detect(v.view, flat_ctx), ErrorKind::InvalidInput,
               "KnownK exact solution unreachable: requested k=1, accepted=0 before frontier exhaustion");
}

TEST(WbsDetect, SoftDegradeFinishesWithOneWarning) {
  OwnedView v(three_levels(300));
  Constraints c;
  // Ten cost evaluations are far below what a 300-point search uses; under SoftDegrade the run
  // goes on and still finds 100 and 200.
  c.max_cost_evals = 10;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  auto r = l2_wbs(config(StoppingKnownK{2})).detect(v.view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{100, 200, 300}));
  // Only one warning, the fixed kSoft text.
  EXPECT_EQ(r->diagnostics.warnings, (std::vector<std::string>{kSoft}));
}

TEST(WbsDetect, ProgressAndReproducibility) {
  OwnedView v(three_levels(300));
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ProgressLog progress;
  ctx.progress = &progress;
  // detect is callable on a const detector, so this one value is reused for the second run below.
  const Wbs<CostL2Mean> detector = l2_wbs(config(StoppingKnownK{2}, WbsIntervalStrategy::Random, 50, 11));
  auto first = detector.detect(v.view, ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(progress.seen, (std::vector<float>{0.5f, 1.0f, 1.0f}));
  // One detector value serves several runs with the same answer.
  auto again = detector.detect(v.view, ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->breakpoints, first->breakpoints);
  EXPECT_EQ(again->diagnostics.notes, first->diagnostics.notes);

  // The grid does not depend on the seed; the diagnostics report it anyway.
  auto grid1 = l2_wbs(config(StoppingKnownK{2}, WbsIntervalStrategy::DeterministicGrid, 40, 1)).detect(v.view, ctx);
  auto grid2 = l2_wbs(config(StoppingKnownK{2}, WbsIntervalStrategy::DeterministicGrid, 40, 2)).detect(v.view, ctx);
  ASSERT_TRUE(grid1.ok() && grid2.ok());
  EXPECT_EQ(grid1->diagnostics.notes, grid2->diagnostics.notes);
  EXPECT_EQ(grid1->diagnostics.seed, std::optional<std::uint64_t>(1));
  EXPECT_EQ(grid2->diagnostics.seed, std::optional<std::uint64_t>(2));
}

// Each model: the same answer as the plain reference over the same
// intervals, and the model's name in the diagnostics.
namespace {

// Empty fixture; TYPED_TEST_SUITE runs each typed test once per cost model in Models.
template <class M>
class WbsModels : public ::testing::Test {};

using Models = ::testing::Types<CostL2Mean, CostL1Median, CostNormalMeanVar, CostNormalFullCov, CostCosine, CostRank,
                                CostNIGMarginal, CostAR>;
TYPED_TEST_SUITE(WbsModels, Models);

}  // namespace

TYPED_TEST(WbsModels, MatchesTheReference) {
  using M = TypeParam;
  const M model = test::Model<M>::make();
  // Ninety rows of two values from the shared helper.
  OwnedView v(binseg_test::mean_then_spread(9), 90, 2);
  Constraints c;
  c.min_segment_len = 5;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  // Validates for n = 90 so the reference can use the same cache policy and candidate set as the
  // detector.
  auto vc = validate_constraints(c, 90);
  auto cache = model.precompute(v.view, vc->cache_policy);
  ASSERT_TRUE(cache.ok());
  for (WbsIntervalStrategy s : {WbsIntervalStrategy::Random, WbsIntervalStrategy::Stratified}) {
    // Thirty intervals with seed 3: the same count and seed go into the detector's config below,
    // so both search identical lists.
    auto intervals = wbs::generate_intervals(s, 30, 3, 90, *vc);
    ASSERT_TRUE(intervals.ok());
    // Reference search for k = 3 with penalty 0.0 supplies the expected breakpoints and counters.
    const wbs_test::Reference want = wbs_test::reference_wbs(model, *cache, *vc, *intervals, 3, 0.0);
    const Wbs<M> detector{config(StoppingKnownK{3}, s, 30, 3), model};
    auto r = detector.detect(v.view, ctx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->breakpoints, want.breakpoints);
    EXPECT_EQ(r->diagnostics.cost_model, std::string(M::name()));
    // The detector's counters must match the reference's exactly, not only its breakpoints.
    EXPECT_EQ(final_note(r->diagnostics),
              text::format("final_change_count=3, cost_evals={}, candidates_considered={}, intervals_considered={}, "
                           "used_parallel=false",
                           want.counters.cost_evals, want.counters.candidates_considered,
                           want.counters.intervals_considered));
  }
}
