/*
 * Runs the BinSeg detector with the L2 mean cost end to end and checks its breakpoints,
 * diagnostics notes and warnings, error kinds and exact messages, the order of its input checks,
 * budget and cancellation handling, and its telemetry and progress reports. Each test builds an
 * OwnedView, a Constraints and an ExecutionContext, gets a detector from l2_binseg and calls
 * detect, then compares the result with literal strings and numbers. Most tests share the
 * twelve-row series from two_steps, so the counts 39 evaluations and 17 candidates recur across
 * several tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/results.hpp"
#include "costs/l2.hpp"
#include "offline/binseg.hpp"
#include "offline/binseg_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;

namespace {

// Warning texts are compared verbatim; kMasking is expected on the successful KnownK runs checked
// below, and kSoft follows it only under SoftDegrade once the cost budget is crossed.
const std::string kMasking = "BinSeg may mask closely spaced weaker changes; consider WBS for robust recovery";
const std::string kSoft = "budget exceeded under SoftDegrade mode; run continued without algorithm fallback";

// Keeps every key and value in call order, so a test can check the count, the order and the exact
// values.
struct TelemetryLog : TelemetrySink {
  std::vector<std::pair<std::string, double>> entries;
  void record(std::string_view key, double value) override { entries.emplace_back(std::string(key), value); }
};

// Keeps each reported fraction in order, including repeats.
struct ProgressLog : ProgressSink {
  std::vector<float> values;
  void report(float f) override { values.push_back(f); }
};

// Defaults of 2 parameters per segment and a check period of 1000; the penalized notes below show
// that 0 parameters falls back to the model's own count.
BinSeg<CostL2Mean> l2_binseg(Stopping stopping, std::uint64_t params_per_segment = 2,
                             std::uint64_t cancel_check_every = 1000) {
  return BinSeg<CostL2Mean>{BinSegConfig{std::move(stopping), params_per_segment, cancel_check_every},
                            CostL2Mean{}};
}

// ASSERT_FALSE returns only from this helper, so the calling test carries on after a failure here.
void expect_error(const Result<OfflineChangePointResult>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

// Two clear steps, at 4 and at 8.
std::vector<double> two_steps() { return {0, 0, 0, 0, 10, 10, 10, 10, 13, 13, 13, 13}; }

TEST(BinSegDetect, KnownKResultAndDiagnostics) {
  OwnedView v(two_steps());
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Strict, BudgetMode::HardFail);
  auto r = l2_binseg(StoppingKnownK{2}).detect(v.view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{4, 8, 12}));
  EXPECT_EQ(r->change_points, (std::vector<std::uint64_t>{4, 8}));
  EXPECT_FALSE(r->scores.has_value());
  EXPECT_FALSE(r->segments.has_value());
  // Each segment costs one evaluation of itself plus two per candidate; with the minimum length of
  // 2 the root of 12 rows has splits 2 to 10, that is 9 candidates and 2·9+1 = 19 evaluations, and
  // the totals come to 19+3+11+3+3 = 39 and 9+1+5+1+1 = 17.
  const Diagnostics& dg = r->diagnostics;
  EXPECT_EQ(dg.n, 12u);
  EXPECT_EQ(dg.d, 1u);
  EXPECT_EQ(dg.algorithm, "binseg");
  EXPECT_EQ(dg.cost_model, "l2_mean");
  EXPECT_EQ(dg.repro_mode, ReproMode::Strict);
  EXPECT_TRUE(dg.runtime_ms.has_value());
  // Root: 9 candidates (19 evaluations); [0, 4): 1 (3); [4, 12): 5 (11);
  // after the split at 8, [4, 8): 1 (3) and [8, 12): 1 (3).
  EXPECT_EQ(dg.notes, (std::vector<std::string>{
                          "stopping=KnownK(2), accepted_splits=2",
                          "final_change_count=2, cost_evals=39, candidates_considered=17",
                      }));
  EXPECT_EQ(dg.warnings, (std::vector<std::string>{kMasking}));
  // Everything else keeps the starting record's value.
  Diagnostics expected;
  expected.n = 12;
  expected.d = 1;
  // The runtime varies between runs, so it is copied from the result rather than predicted.
  expected.runtime_ms = dg.runtime_ms;
  expected.notes = dg.notes;
  expected.warnings = dg.warnings;
  expected.algorithm = "binseg";
  expected.cost_model = "l2_mean";
  expected.repro_mode = ReproMode::Strict;
  EXPECT_EQ(dg, expected);
}

TEST(BinSegDetect, PenalizedStoppingNotes) {
  OwnedView v(two_steps());
  struct Case {
    Penalty penalty;
    std::uint64_t params;
    std::string note;
  };
  // AIC gives 2 per parameter and BIC log(n) per parameter with n = 12: with 0 parameters the
  // model's 2 is used, so AIC gives 4, AIC with 3 gives 6 and BIC 2·log 12, while a manual beta
  // stays 5 whatever the count.
  const Case cases[] = {
      {PenaltyManual{5.0}, 0, "stopping=Penalized(Manual(5.0)), beta=5, params_per_segment=2 (model_default_auto)"},
      {PenaltyManual{5.0}, 2, "stopping=Penalized(Manual(5.0)), beta=5, params_per_segment=2 (config)"},
      {PenaltyAIC{}, 0, "stopping=Penalized(AIC), beta=4, params_per_segment=2 (model_default_auto)"},
      {PenaltyAIC{}, 3, "stopping=Penalized(AIC), beta=6, params_per_segment=3 (config_override)"},
      {PenaltyBIC{}, 0,
       "stopping=Penalized(BIC), beta=" + text::display(std::log(12.0) * 2.0) +
           ", params_per_segment=2 (model_default_auto)"},
  };
  for (const Case& k : cases) {
    Constraints c;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    auto r = l2_binseg(StoppingPenalized{k.penalty}, k.params).detect(v.view, ctx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Every beta here keeps exactly the two steps, so the closing counts equal those of the KnownK
    // run.
    EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{4, 8, 12})) << k.note;
    ASSERT_EQ(r->diagnostics.notes.size(), 2u);
    EXPECT_EQ(r->diagnostics.notes[0], k.note);
    EXPECT_EQ(r->diagnostics.notes[1], "final_change_count=2, cost_evals=39, candidates_considered=17");
  }
}

TEST(BinSegDetect, PenalizedWithoutAdmissibleSplit) {
  // Three rows with a minimum length of 2 leave no split with both sides at least 2 long, so no
  // candidate is scored and the breakpoints hold only n.
  OwnedView v({1.0, 5.0, 2.0});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto r = l2_binseg(StoppingPenalized{PenaltyAIC{}}).detect(v.view, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(r->change_points.empty());
  EXPECT_EQ(r->diagnostics.notes,
            (std::vector<std::string>{"stopping=Penalized(AIC), beta=4, params_per_segment=2 (config_override)",
                                      "final_change_count=0, cost_evals=0, candidates_considered=0"}));
}

// One row gives log(1) = 0, so the resolved BIC beta is 0 and the positive-beta check refuses it.
TEST(BinSegDetect, PenalizedBicOnASingleRowIsRefused) {
  OwnedView v({1.0});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_binseg(StoppingPenalized{PenaltyBIC{}}, 0).detect(v.view, ctx), ErrorKind::InvalidInput,
               "resolved penalty must be finite and > 0.0; got beta=0");
}

TEST(BinSegDetect, PenaltyPathIsRefusedAfterTheRootSegment) {
  OwnedView v(two_steps());
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_binseg(StoppingPenaltyPath{{PenaltyBIC{}, PenaltyManual{3.0}}}).detect(v.view, ctx),
               ErrorKind::NotSupported, "BinSeg penalty sweep is deferred for this issue; got PenaltyPath of length 2");
  // An empty path fails the configuration check first.
  expect_error(l2_binseg(StoppingPenaltyPath{}).detect(v.view, ctx), ErrorKind::InvalidInput,
               "Stopping::PenaltyPath requires a non-empty penalty list; got length 0");
  // The root segment's evaluations come before the refusal.
  Constraints tight;
  // The root segment alone needs 19 evaluations; the budget of 5 is reported at the sixth, so this
  // error comes before the refusal of the path.
  tight.max_cost_evals = 5;
  ExecutionContext tight_ctx(tight, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_binseg(StoppingPenaltyPath{{PenaltyBIC{}}}).detect(v.view, tight_ctx), ErrorKind::ResourceLimit,
               "constraints.max_cost_evals exceeded: used=6, limit=5, budget_mode=HardFail");
}

TEST(BinSegDetect, ChecksRunInOrder) {
  std::vector<double> with_nan = two_steps();
  with_nan[3] = std::numeric_limits<double>::quiet_NaN();
  OwnedView ok(two_steps());
  const std::vector<double> nan_values = with_nan;
  // NaN at row 3 with MissingPolicy::Ignore: the L2 model's own validation rejects these values.
  const TimeSeriesView missing = *TimeSeriesView::from_f64(nan_values, 12, 1, CContiguous{}, std::nullopt,
                                                           TimeIndexNone{}, MissingPolicy::Ignore);
  // The same policy on values with no NaN passes the model but fails the missing-policy check,
  // since the model's support is Reject.
  const TimeSeriesView ignore = *TimeSeriesView::from_f64(ok.values, 12, 1, CContiguous{}, std::nullopt,
                                                          TimeIndexNone{}, MissingPolicy::Ignore);
  Constraints good;
  Constraints bad;
  bad.min_segment_len = 0;
  Constraints approximate;
  // The L2 model's precompute refuses an approximate cache policy, which is the last check before
  // the search.
  approximate.cache_policy = CachePolicyApproximate{64, 0.5};

  const CostL2Mean model;
  struct Case {
    const char* what;
    Stopping stopping;
    const Constraints& constraints;
    const TimeSeriesView& view;
    LunorError want;
  };
  // Each case also fails every later check, so only the earliest check in the order can produce
  // the expected error; the expected errors are taken from the same functions the detector calls.
  const Case cases[] = {
      {"stopping before constraints", StoppingKnownK{0}, bad, missing,
       LunorError::invalid_input("Stopping::KnownK requires k >= 1; got 0")},
      {"constraints before the model", StoppingKnownK{1}, bad, missing,
       validate_constraints(bad, 12).error()},
      {"the model before missing support", StoppingKnownK{1}, good, missing, model.validate(missing).error()},
      {"missing support", StoppingKnownK{1}, good, ignore,
       check_missing_compatibility(MissingPolicy::Ignore, MissingSupport::Reject).error()},
      {"cache policy", StoppingKnownK{1}, approximate, ok.view,
       model.precompute(ok.view, approximate.cache_policy).error()},
  };
  for (const Case& k : cases) {
    ExecutionContext ctx(k.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    auto r = l2_binseg(k.stopping).detect(k.view, ctx);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error(), k.want) << k.what << ": " << r.error().display();
  }
}

TEST(BinSegDetect, KnownKErrorsOfTheSearch) {
  OwnedView v(two_steps());
  Constraints c;
  // A k above max_change_points is refused before any search.
  c.max_change_points = 1;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_binseg(StoppingKnownK{2}).detect(v.view, ctx), ErrorKind::InvalidInput,
               "KnownK=2 exceeds constraints.max_change_points=1");
  Constraints free_c;
  ExecutionContext free_ctx(free_c, ReproMode::Balanced, BudgetMode::HardFail);
  // Twelve rows with a minimum length of 2 allow at most six segments, so five splits are accepted
  // before the frontier runs out and k = 6 cannot be met.
  expect_error(l2_binseg(StoppingKnownK{6}).detect(v.view, free_ctx), ErrorKind::InvalidInput,
               "KnownK exact solution unreachable: requested k=6, accepted=5 before frontier exhaustion");
}

TEST(BinSegDetect, SoftDegradeFinishesWithBothWarnings) {
  OwnedView v(two_steps());
  Constraints c;
  c.max_cost_evals = 1;
  // With a budget of 1 the SoftDegrade run still finds both steps and only adds the warning, while
  // HardFail stops at the second evaluation.
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  auto r = l2_binseg(StoppingKnownK{2}).detect(v.view, soft);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{4, 8, 12}));
  EXPECT_EQ(r->diagnostics.warnings, (std::vector<std::string>{kMasking, kSoft}));

  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  expect_error(l2_binseg(StoppingKnownK{2}).detect(v.view, hard), ErrorKind::ResourceLimit,
               "constraints.max_cost_evals exceeded: used=2, limit=1, budget_mode=HardFail");
}

TEST(BinSegDetect, CancellationIsSeenAtTheRuntimeChecks) {
  OwnedView v(two_steps());
  Constraints c;
  CancelToken token;
  token.cancel();
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.cancel = &token;
  // A check period of 0 gets the already cancelled token reported during this short run.
  auto r = l2_binseg(StoppingKnownK{1}, 2, 0).detect(v.view, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // With the default period the short run never reaches a check.
  EXPECT_TRUE(l2_binseg(StoppingKnownK{1}).detect(v.view, ctx).ok());
}

TEST(BinSegDetect, TelemetryAndProgress) {
  OwnedView v(two_steps());
  Constraints c;
  TelemetryLog telemetry;
  ProgressLog progress;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.telemetry = &telemetry;
  ctx.progress = &progress;
  auto r = l2_binseg(StoppingKnownK{2}).detect(v.view, ctx);
  ASSERT_TRUE(r.ok());
  // Telemetry comes as the two counters and then the runtime, which equals the runtime in the
  // diagnostics.
  ASSERT_EQ(telemetry.entries.size(), 3u);
  EXPECT_EQ(telemetry.entries[0], (std::pair<std::string, double>{"offline.binseg.cost_evals", 39.0}));
  EXPECT_EQ(telemetry.entries[1], (std::pair<std::string, double>{"offline.binseg.candidates_considered", 17.0}));
  EXPECT_EQ(telemetry.entries[2].first, "offline.binseg.runtime_ms");
  EXPECT_EQ(telemetry.entries[2].second, static_cast<double>(*r->diagnostics.runtime_ms));
  // KnownK reports accepted over k after each split, 1/2 and 2/2, then a closing 1.0.
  EXPECT_EQ(progress.values, (std::vector<float>{0.5f, 1.0f, 1.0f}));

  // Penalized: processed / (processed + waiting + 1). After the split at 4,
  // [0, 4) and [4, 12) wait: 1/4; after the split at 8, three wait: 2/6.
  ProgressLog penalized_progress;
  ctx.progress = &penalized_progress;
  ASSERT_TRUE(l2_binseg(StoppingPenalized{PenaltyManual{1.0}}).detect(v.view, ctx).ok());
  // The closing 1.0 again follows the per-split fractions.
  EXPECT_EQ(penalized_progress.values, (std::vector<float>{0.25f, 2.0f / 6.0f, 1.0f}));
}

TEST(BinSegDetect, ADetectorValueServesSeveralRuns) {
  OwnedView a(two_steps());
  OwnedView b({5, 5, 5, 5, 5, 1, 1, 1, 1, 1});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  // One const detector value runs three times; the third run repeats the first one's breakpoints
  // and notes, so nothing from one run changes a later run.
  const auto detector = l2_binseg(StoppingKnownK{1});
  auto first = detector.detect(a.view, ctx);
  auto second = detector.detect(b.view, ctx);
  auto again = detector.detect(a.view, ctx);
  ASSERT_TRUE(first.ok() && second.ok() && again.ok());
  EXPECT_EQ(first->breakpoints, (std::vector<std::uint64_t>{4, 12}));
  EXPECT_EQ(second->breakpoints, (std::vector<std::uint64_t>{5, 10}));
  EXPECT_EQ(again->breakpoints, first->breakpoints);
  EXPECT_EQ(again->diagnostics.notes, first->diagnostics.notes);
}

}  // namespace
