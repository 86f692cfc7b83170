// The PELT and FPOP detectors: validation order, notes, warnings,
// telemetry, diagnostics, budgets and cancellation, FPOP against PELT with
// the L2 mean cost, and every cost model's instance end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

// Builds a PELT detector over the L2 mean cost. The third config field is 1000 in both helpers;
// PeltConfig.ValidationAndCadence reads it back through normalized_cancel_check_every, where 0
// becomes 1 and any other value stays as given.
Pelt<CostL2Mean> pelt_l2(Stopping stopping, std::uint64_t params_per_segment = 2) {
  return Pelt<CostL2Mean>{PeltConfig{std::move(stopping), params_per_segment, 1000}, CostL2Mean()};
}

// Fpop::create returns a result rather than a detector, because creation validates the stopping
// rule and params_per_segment. A failed creation is rethrown here as std::runtime_error carrying
// the error's display text, so tests that only want a working FPOP need not unwrap the result.
Fpop fpop_l2(Stopping stopping, std::uint64_t params_per_segment = 2) {
  auto f = Fpop::create(FpopConfig{std::move(stopping), params_per_segment, 1000}, ReproMode::Balanced);
  if (!f.ok()) throw std::runtime_error(f.error().display());
  return *f;
}

// Six rows with one level change at 3. Worked by hand for Manual(10.0)
// (targets 2, 3, 4, 6): 1 + 1 + 2 + 3 evaluations; start 0 leaves at 4,
// starts 2 and 4 at 6; F[6] = 10 through the start 3.
std::unique_ptr<Series> step_series() { return make_series({0, 0, 0, 10, 10, 10}); }

// Manual(10.0) on the step series selects the single change at 3. The fit cost is 0 on both flat
// halves, so final_objective is the one penalty of 10. The 7 cost evaluations match the
// hand-worked count above, and telemetry repeats the same counter values the notes carry.
TEST(PeltDetector, PenalizedNotesTelemetryAndDiagnostics) {
  auto s = step_series();
  Constraints c;
  RecordingTelemetry telemetry;
  RecordingProgress progress;
  ExecutionContext ctx(c, ReproMode::Strict, BudgetMode::HardFail);
  // The sinks are attached as raw pointers to locals, so they must outlive the detect call that
  // writes to them.
  ctx.telemetry = &telemetry;
  ctx.progress = &progress;
  auto r = pelt_l2(StoppingPenalized{PenaltyManual{10.0}}).detect(*s->view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(r->change_points, (std::vector<std::uint64_t>{3}));
  const Diagnostics& d = r->diagnostics;
  EXPECT_EQ(d.notes, (std::vector<std::string>{
                         "stopping=Penalized(Manual(10.0)), beta=10, params_per_segment=2 (config)",
                         "final_objective=10, change_count=1",
                         "run_cost_evals=7",
                         "run_candidates_considered=7, run_candidates_pruned=3",
                     }));
  EXPECT_TRUE(d.warnings.empty());
  EXPECT_EQ(d.algorithm, "pelt");
  EXPECT_EQ(d.cost_model, "l2_mean");
  EXPECT_EQ(d.n, 6u);
  EXPECT_EQ(d.d, 1u);
  EXPECT_EQ(d.repro_mode, ReproMode::Strict);  // the context's, not the model's
  ASSERT_TRUE(d.runtime_ms.has_value());
  ASSERT_TRUE(d.pruning_stats.has_value());
  EXPECT_EQ(d.pruning_stats->candidates_considered, 7u);
  EXPECT_EQ(d.pruning_stats->candidates_pruned, 3u);
  EXPECT_FALSE(d.seed.has_value());
  EXPECT_FALSE(d.params_json.has_value());
  EXPECT_EQ(d.schema_version, 1u);
  EXPECT_TRUE(d.build.has_value());
  EXPECT_FALSE(r->scores.has_value());
  EXPECT_FALSE(r->segments.has_value());
  // Telemetry is expected in a fixed order: the three counters first, then runtime. The runtime
  // entry must carry exactly the runtime_ms stored in the diagnostics, not a second measurement.
  ASSERT_EQ(telemetry.seen.size(), 4u);
  EXPECT_EQ(telemetry.seen[0], (std::pair<std::string, double>{"offline.pelt.cost_evals", 7.0}));
  EXPECT_EQ(telemetry.seen[1], (std::pair<std::string, double>{"offline.pelt.candidates_considered", 7.0}));
  EXPECT_EQ(telemetry.seen[2], (std::pair<std::string, double>{"offline.pelt.candidates_pruned", 3.0}));
  EXPECT_EQ(telemetry.seen[3].first, "offline.pelt.runtime_ms");
  EXPECT_EQ(telemetry.seen[3].second, static_cast<double>(*d.runtime_ms));
  // One report per target, then the detector's closing 1.0.
  EXPECT_EQ(progress.seen, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
}

// Under KnownK the stopping note reports the beta chosen by the search and the iteration count,
// instead of a configured beta. With the fit cost 0 and one change, final_objective equals that
// selected beta.
TEST(PeltDetector, KnownKNotes) {
  auto s = step_series();
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto r = pelt_l2(StoppingKnownK{1}).detect(*s->view, ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3, 6}));
  // The first probe already has one change; unpruned, it scores 1 + 1 + 2 + 4
  // pairs.
  EXPECT_EQ(r->diagnostics.notes,
            (std::vector<std::string>{
                "stopping=KnownK(1), selected_beta=0.0000000000000002220446049250313, search_iterations=1",
                "final_objective=0.0000000000000002220446049250313, change_count=1",
                "run_cost_evals=8",
                "run_candidates_considered=8, run_candidates_pruned=0",
            }));
}

// A three-penalty path: each entry gets its own note with its resolved beta and the source of its
// params count. Manual entries report (config); BIC reports (model_default) with beta ln(6) * 2
// for n = 6.
TEST(PeltDetector, PenaltyPathNotes) {
  auto s = step_series();
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto r = pelt_l2(StoppingPenaltyPath{{PenaltyManual{10.0}, PenaltyBIC{}, PenaltyManual{1000.0}}}).detect(*s->view,
                                                                                                       ctx);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const double bic = std::log(6.0) * 2.0;
  const auto& notes = r->diagnostics.notes;
  // Seven notes: the path header, one note per penalty, the final objective, and two counter
  // notes. A path run counts run_candidates_scored where a single penalty reports run_cost_evals.
  ASSERT_EQ(notes.size(), 7u);
  EXPECT_EQ(notes[0], "stopping=PenaltyPath(len=3), primary_index=0");
  EXPECT_EQ(notes[1],
            "penalty_path[0]: penalty=Manual(10.0), beta=10, params_per_segment=2 (config), change_count=1, "
            "objective=10");
  EXPECT_EQ(notes[2], text::format("penalty_path[1]: penalty=BIC, beta={}, params_per_segment=2 (model_default), "
                                   "change_count=1, objective={}",
                                   bic, bic));
  // With beta 1000 no change pays off, so the objective is the whole-series cost. That cost is
  // 150: six rows, each 5 away from the mean 5. It is spelled as the double sum (-1000 + 150) +
  // 1000, so the expected text carries that sum's rounding.
  EXPECT_EQ(notes[3], "penalty_path[2]: penalty=Manual(1000.0), beta=1000, params_per_segment=2 (config), "
                      "change_count=0, objective=" +
                          text::display((-1000.0 + 150.0) + 1000.0));
  EXPECT_EQ(notes[4], "final_objective=10, change_count=1");
  EXPECT_EQ(notes[5], "run_candidates_scored=7");
  EXPECT_EQ(notes[6], "run_candidates_considered=7, run_candidates_pruned=3");
  // The first penalty's segmentation is the result, whatever the others say.
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3, 6}));
  // Putting 1000 first makes the no-change segmentation the answer, leaving only the end
  // breakpoint 6.
  auto reversed = pelt_l2(StoppingPenaltyPath{{PenaltyManual{1000.0}, PenaltyManual{10.0}}}).detect(*s->view, ctx);
  ASSERT_TRUE(reversed.ok());
  EXPECT_EQ(reversed->breakpoints, (std::vector<std::uint64_t>{6}));
}

// max_depth means nothing to PELT and only earns a warning. max_cost_evals = 5 is below the 7
// evaluations this run needs. Under SoftDegrade the run finishes with the same breakpoints and
// adds the budget warning.
TEST(PeltDetector, WarningsForMaxDepthAndSoftBudget) {
  auto s = step_series();
  Constraints c;
  c.max_depth = 5;
  c.max_cost_evals = 5;
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  auto r = pelt_l2(StoppingPenalized{PenaltyManual{10.0}}).detect(*s->view, soft);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(r->diagnostics.warnings,
            (std::vector<std::string>{
                "constraints.max_depth=5 is ignored by PELT",
                "budget exceeded under SoftDegrade mode; run continued without algorithm fallback",
            }));
  // FPOP gives the same two warnings under its own name for the same constraints.
  auto f = fpop_l2(StoppingPenalized{PenaltyManual{10.0}}).detect(*s->view, soft);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->diagnostics.warnings,
            (std::vector<std::string>{
                "constraints.max_depth=5 is ignored by FPOP",
                "budget exceeded under SoftDegrade mode; run continued without algorithm fallback",
            }));
  // Under HardFail the same constraints fail. The error reports used=6: the stop comes at the
  // first evaluation past the limit of 5, not after all seven.
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  EXPECT_EQ(pelt_l2(StoppingPenalized{PenaltyManual{10.0}}).detect(*s->view, hard).error(),
            LunorError::resource_limit("constraints.max_cost_evals exceeded: used=6, limit=5, budget_mode=HardFail"));
}

// The token is cancelled before detect starts. The run must return the cancelled error, and
// neither telemetry nor progress may receive any record, not even the closing 1.0.
TEST(PeltDetector, FailuresSendNoTelemetryAndNoFinalProgress) {
  auto s = step_series();
  Constraints c;
  CancelToken token;
  token.cancel();
  RecordingTelemetry telemetry;
  RecordingProgress progress;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.cancel = &token;
  ctx.telemetry = &telemetry;
  ctx.progress = &progress;
  EXPECT_EQ(pelt_l2(StoppingPenalized{PenaltyBIC{}}).detect(*s->view, ctx).error(), LunorError::cancelled());
  EXPECT_TRUE(telemetry.seen.empty());
  EXPECT_TRUE(progress.seen.empty());
}

// Checks run in a fixed order: configuration, constraints, series, missing
// data, cache.
TEST(PeltDetector, ValidationOrder) {
  auto s = step_series();
  Constraints bad;
  bad.min_segment_len = 0;
  Constraints good;
  ExecutionContext bad_ctx(bad, ReproMode::Balanced, BudgetMode::HardFail);
  ExecutionContext ctx(good, ReproMode::Balanced, BudgetMode::HardFail);
  // Each call repairs exactly one earlier fault. With k = 0, params 0 and min_segment_len 0 all
  // present, the stopping rule is reported. Then, with k valid, the params count is reported.
  // Then, with both valid, the constraint is reported.
  EXPECT_EQ(pelt_l2(StoppingKnownK{0}, 0).detect(*s->view, bad_ctx).error(),
            LunorError::invalid_input("Stopping::KnownK requires k >= 1; got 0"));
  EXPECT_EQ(pelt_l2(StoppingKnownK{1}, 0).detect(*s->view, bad_ctx).error(),
            LunorError::invalid_input("PeltConfig.params_per_segment must be >= 1; got 0"));
  EXPECT_EQ(pelt_l2(StoppingKnownK{1}).detect(*s->view, bad_ctx).error(),
            LunorError::invalid_input("constraints.min_segment_len must be >= 1; got 0"));
  // A view that allows missing values (holding none) needs a mask-aware
  // model; the check comes before the cache is built.
  auto ignoring = make_series({0, 0, 0, 10, 10, 10}, 1, MissingPolicy::Ignore);
  // The view's policy is Ignore although it holds no missing values. The expected error is the one
  // check_missing_compatibility gives for Ignore against Reject, so the detector must pass that
  // check's error through unchanged.
  EXPECT_EQ(pelt_l2(StoppingKnownK{1}).detect(*ignoring->view, ctx).error(),
            check_missing_compatibility(MissingPolicy::Ignore, MissingSupport::Reject).error());
  // An approximate cache policy is refused by the L2 mean model when the cache is built. Only the
  // error kind, NotSupported, is compared, not its message.
  Constraints approx;
  approx.cache_policy = CachePolicyApproximate{10, 0.5};
  ExecutionContext approx_ctx(approx, ReproMode::Balanced, BudgetMode::HardFail);
  EXPECT_EQ(pelt_l2(StoppingKnownK{1}).detect(*s->view, approx_ctx).error().kind(), ErrorKind::NotSupported);
  // Penalty resolution fails before any search: BIC with n = 1 gives 0.
  auto one = make_series({4.0});
  Constraints single;
  // min_segment_len 1 lets the single-row series pass the constraint and series checks, so the
  // failure comes from penalty resolution.
  single.min_segment_len = 1;
  ExecutionContext single_ctx(single, ReproMode::Balanced, BudgetMode::HardFail);
  EXPECT_EQ(pelt_l2(StoppingPenalized{PenaltyBIC{}}).detect(*one->view, single_ctx).error(),
            LunorError::invalid_input("resolved penalty must be finite and > 0.0; got beta=0"));
  // The path fails on its second entry even though Manual(1.0) resolves fine. Every entry is
  // therefore resolved before any search runs.
  EXPECT_EQ(pelt_l2(StoppingPenaltyPath{{PenaltyManual{1.0}, PenaltyBIC{}}}).detect(*one->view, single_ctx).error(),
            LunorError::invalid_input("resolved penalty must be finite and > 0.0; got beta=0"));
}

TEST(FpopDetector, CreationChecksStoppingThenParameters) {
  // Both fields are invalid here, and the stopping rule is the one reported. The next call fixes k
  // so that the params count is reported.
  EXPECT_EQ(Fpop::create(FpopConfig{StoppingKnownK{0}, 0, 1000}, ReproMode::Balanced).error(),
            LunorError::invalid_input("Stopping::KnownK requires k >= 1; got 0"));
  EXPECT_EQ(Fpop::create(FpopConfig{StoppingKnownK{2}, 0, 1000}, ReproMode::Balanced).error(),
            LunorError::invalid_input("FpopConfig.params_per_segment must be >= 1; got 0"));
  // Creation accepts cancel_check_every = 0 and stores it as given. The repro mode passed to
  // create reaches the cost model FPOP builds.
  auto ok = Fpop::create(FpopConfig{StoppingKnownK{2}, 7, 0}, ReproMode::Strict);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->cost_model().repro_mode(), ReproMode::Strict);
  EXPECT_EQ(ok->config().cancel_check_every, 0u);
}

TEST(FpopDetector, NotesAndTelemetryUseItsOwnNames) {
  auto s = step_series();
  Constraints c;
  RecordingTelemetry telemetry;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.telemetry = &telemetry;
  // FPOP puts a kernel note before notes that otherwise match PELT's word for word. Its telemetry
  // keys use the offline.fpop prefix in the same order as PELT's.
  auto r = fpop_l2(StoppingPenalized{PenaltyManual{10.0}}).detect(*s->view, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->diagnostics.notes, (std::vector<std::string>{
                                      "kernel=exact_optimal_partitioning_l2",
                                      "stopping=Penalized(Manual(10.0)), beta=10, params_per_segment=2 (config)",
                                      "final_objective=10, change_count=1",
                                      "run_cost_evals=7",
                                      "run_candidates_considered=7, run_candidates_pruned=3",
                                  }));
  EXPECT_EQ(r->diagnostics.algorithm, "fpop");
  EXPECT_EQ(r->diagnostics.cost_model, "l2_mean");
  ASSERT_EQ(telemetry.seen.size(), 4u);
  EXPECT_EQ(telemetry.seen[0].first, "offline.fpop.cost_evals");
  EXPECT_EQ(telemetry.seen[1].first, "offline.fpop.candidates_considered");
  EXPECT_EQ(telemetry.seen[2].first, "offline.fpop.candidates_pruned");
  EXPECT_EQ(telemetry.seen[3].first, "offline.fpop.runtime_ms");
}

// FPOP is PELT with the L2 mean cost under every stopping rule: the same
// segmentation, counts and notes (after its own first note).
TEST(FpopDetector, EqualsPeltWithTheL2CostUnderEveryStoppingRule) {
  // A fixed seed makes every round's lengths, constraints and data reproducible, so a failure can
  // be replayed.
  std::mt19937_64 rng(61);
  const Stopping rules[] = {
      StoppingKnownK{2},
      StoppingPenalized{PenaltyBIC{}},
      StoppingPenalized{PenaltyAIC{}},
      StoppingPenalized{PenaltyManual{3.5}},
      StoppingPenaltyPath{{PenaltyBIC{}, PenaltyManual{1.0}, PenaltyAIC{}}},
  };
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(10, 120)(rng);
    // Every third round uses two dimensions. n is drawn between 10 and 120 inclusive.
    const std::uint64_t d = round % 3 == 0 ? 2 : 1;
    // Each round's series comes from the support helper piecewise, seeded with a fresh draw from
    // rng.
    auto s = make_series(piecewise(n, d, 12, 2.5, 1.0, rng()), d);
    Constraints c;
    c.min_segment_len = std::uniform_int_distribution<std::uint64_t>(1, 4)(rng);
    c.jump = std::uniform_int_distribution<std::uint64_t>(1, 3)(rng);
    // Some rounds cap the change points or set max_depth. This exercises the KnownK cap and the
    // max_depth warning on both detectors.
    if (round % 4 == 1) c.max_change_points = 6;
    if (round % 5 == 2) c.max_depth = 3;
    for (const Stopping& rule : rules) {
      for (std::uint64_t pps : {std::uint64_t{2}, std::uint64_t{1}}) {
        RecordingTelemetry pt;
        RecordingTelemetry ft;
        ExecutionContext pctx(c, ReproMode::Balanced, BudgetMode::HardFail);
        pctx.telemetry = &pt;
        ExecutionContext fctx(c, ReproMode::Balanced, BudgetMode::HardFail);
        fctx.telemetry = &ft;
        auto p = pelt_l2(rule, pps).detect(*s->view, pctx);
        auto f = fpop_l2(rule, pps).detect(*s->view, fctx);
        SCOPED_TRACE(testing::Message() << "round " << round << " rule " << stopping_debug(rule));
        // Both detectors must succeed or fail together. On failure the errors must be equal, and
        // the remaining checks are skipped for that rule.
        ASSERT_EQ(p.ok(), f.ok());
        if (!p.ok()) {
          EXPECT_EQ(p.error(), f.error());
          continue;
        }
        EXPECT_EQ(p->breakpoints, f->breakpoints);
        EXPECT_EQ(p->diagnostics.pruning_stats, f->diagnostics.pruning_stats);
        // FPOP has exactly one extra note, its kernel note at the front. After it, the notes must
        // equal PELT's in order.
        ASSERT_EQ(f->diagnostics.notes.size(), p->diagnostics.notes.size() + 1);
        EXPECT_EQ(f->diagnostics.notes[0], "kernel=exact_optimal_partitioning_l2");
        EXPECT_TRUE(std::equal(p->diagnostics.notes.begin(), p->diagnostics.notes.end(),
                               f->diagnostics.notes.begin() + 1));
        EXPECT_EQ(p->diagnostics.warnings.size(), f->diagnostics.warnings.size());
        // Only the three counter values are compared; the fourth telemetry entry is runtime, which
        // differs between runs.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(pt.seen[k].second, ft.seen[k].second);
      }
    }
  }
}

// Every cost model's instance runs all three stopping rules end to end.
template <class M>
class PeltAllModels : public ::testing::Test {};
TYPED_TEST_SUITE(PeltAllModels, AllModels);

TYPED_TEST(PeltAllModels, EveryStoppingRuleEndToEnd) {
  // Two dimensions: the level and the direction turn at row 30.
  std::mt19937_64 rng(71);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<double> x;
  // Values are pushed row by row, two per row: the first column drops from 5 to 0 at row 30 and
  // the second rises from 0 to 5.
  for (int t = 0; t < 60; ++t) {
    x.push_back((t < 30 ? 5.0 : 0.0) + noise(rng));
    x.push_back((t < 30 ? 0.0 : 5.0) + noise(rng));
  }
  auto s = make_series(x, 2);
  Constraints c;
  c.min_segment_len = 3;
  RecordingTelemetry telemetry;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.telemetry = &telemetry;
  // Each model's instance comes from the support Model<TypeParam>::make, so every typed test uses
  // the same configured model.
  const TypeParam model = Model<TypeParam>::make();
  Pelt<TypeParam> known{PeltConfig{StoppingKnownK{1}, 2, 1000}, model};
  auto k = known.detect(*s->view, ctx);
  ASSERT_TRUE(k.ok()) << k.error().display();
  ASSERT_EQ(k->change_points.size(), 1u);
  // The autoregressive cost reads each row against the one before, so it
  // may place the turn one row early.
  EXPECT_LE(30 - k->change_points[0], 1u);
  EXPECT_EQ(k->diagnostics.cost_model, std::string(TypeParam::name()));
  // The context's telemetry sink is shared by all three runs below; only the first entry, from the
  // KnownK run, is checked.
  EXPECT_EQ(telemetry.seen[0].first, "offline.pelt.cost_evals");

  Pelt<TypeParam> penalized{PeltConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, model};
  auto p = penalized.detect(*s->view, ctx);
  ASSERT_TRUE(p.ok()) << p.error().display();
  // The expected beta is resolved with the same inputs the detector sees: n = 60, d = 2 and
  // params_per_segment 2. The note must then show that beta and the model's own params count.
  const auto resolved = pelt::resolve_penalty_beta(model, PenaltyBIC{}, 60, 2, 2);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(p->diagnostics.notes[0],
            text::format("stopping=Penalized(BIC), beta={}, params_per_segment={} (model_default)", resolved->beta,
                         model.penalty_params_per_segment()));

  Pelt<TypeParam> path{PeltConfig{StoppingPenaltyPath{{PenaltyBIC{}, PenaltyManual{0.5}}}, 2, 1000}, model};
  auto q = path.detect(*s->view, ctx);
  ASSERT_TRUE(q.ok()) << q.error().display();
  // The path's first penalty is the same BIC, so its answer must match the penalized run.
  EXPECT_EQ(q->breakpoints, p->breakpoints);
  // Two path entries, plus the header, the final objective and two counter notes, laid out as in
  // PenaltyPathNotes.
  EXPECT_EQ(q->diagnostics.notes.size(), 2u + 4u);
}

// Penalty resolution: the model's own count for 2, d times p otherwise, the
// manual value as it is.
TEST(PenaltyResolution, CountsSourcesAndFailures) {
  const double ln100 = std::log(100.0);
  struct Case {
    Penalty penalty;
    std::uint64_t n;
    std::uint64_t d;
    std::uint64_t pps;
    double beta;
    const char* source;
    std::uint64_t reported;
  };
  const CostNormalMeanVar normal;
  const CostL2Mean l2;
  // For the normal model with d = 2, the reported count times d times 2 gives the AIC beta. The
  // default count 3 gives 12, an override of 1 gives 4, and an override of 3 keeps 12 but is
  // labelled config_override. A Manual beta is returned as given, with the configured count
  // reported as config.
  const Case normal_cases[] = {
      {PenaltyAIC{}, 50, 2, 2, 12.0, "model_default", 3},
      {PenaltyAIC{}, 50, 2, 3, 12.0, "config_override", 3},
      {PenaltyAIC{}, 50, 2, 1, 4.0, "config_override", 1},
      {PenaltyManual{2.5}, 50, 2, 5, 2.5, "config", 5},
  };
  for (const Case& k : normal_cases) {
    auto r = pelt::resolve_penalty_beta(normal, k.penalty, k.n, k.d, k.pps);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->beta, k.beta);
    EXPECT_EQ(r->params_source, k.source);
    EXPECT_EQ(r->params_per_segment, k.reported);
    EXPECT_EQ(r->penalty, k.penalty);
  }
  auto aic = pelt::resolve_penalty_beta(l2, PenaltyAIC{}, 10, 3, 2);
  EXPECT_EQ(aic->beta, 12.0);
  // The fpop namespace resolves BIC the same way: ln(100) times d * pps = 3 * 2 = 6.
  auto bic = fpop::resolve_penalty_beta(l2, PenaltyBIC{}, 100, 3, 2);
  EXPECT_EQ(bic->beta, ln100 * 6.0);
  // A count of 0 is rejected even for a Manual penalty, where the count does not enter beta.
  EXPECT_EQ(pelt::resolve_penalty_beta(l2, PenaltyManual{1.0}, 10, 1, 0).error(),
            LunorError::invalid_input("resolved params_per_segment must be >= 1; got 0"));
  EXPECT_EQ(pelt::resolve_penalty_beta(l2, PenaltyBIC{}, 10, 1, 0).error(),
            LunorError::invalid_input("resolved params_per_segment must be >= 1; got 0"));
  // With d = 2^63, d * 2 overflows 64 bits. Count 2 takes the model_default path and names the
  // model in its error. Count 3 takes the override path and gives the other message.
  const std::uint64_t big = std::uint64_t{1} << 63;
  EXPECT_EQ(pelt::resolve_penalty_beta(l2, PenaltyBIC{}, 10, big, 2).error(),
            LunorError::invalid_input("model_default effective-params overflow for d=9223372036854775808, "
                                      "model=l2_mean"));
  EXPECT_EQ(pelt::resolve_penalty_beta(l2, PenaltyAIC{}, 10, big, 3).error(),
            LunorError::invalid_input("effective params overflow: d * params_per_segment exceeds usize "
                                      "(d=9223372036854775808, params_per_segment=3)"));
  // n = 1 makes ln(n) = 0, so BIC resolves to beta 0, which the positivity check rejects.
  EXPECT_EQ(pelt::resolve_penalty_beta(l2, PenaltyBIC{}, 1, 1, 2).error(),
            LunorError::invalid_input("resolved penalty must be finite and > 0.0; got beta=0"));
  // The cost model decides the default count.
  const CostCosine cosine;
  // AIC 8 means 4 effective parameters for d = 3 here, fewer than d * pps = 6, so the cosine model
  // sets its own count.
  EXPECT_EQ(pelt::resolve_penalty_beta(cosine, PenaltyAIC{}, 10, 3, 2)->beta, 8.0);
  const CostAR ar(3);
  auto by_ar = pelt::resolve_penalty_beta(ar, PenaltyAIC{}, 10, 2, 2);
  // AR(3) reports 5 parameters per segment; with d = 2 that is 10 effective parameters, and AIC
  // doubles it to 20.
  EXPECT_EQ(by_ar->beta, 20.0);
  EXPECT_EQ(by_ar->params_per_segment, 5u);
}

TEST(PeltConfig, ValidationAndCadence) {
  EXPECT_TRUE((PeltConfig{StoppingKnownK{1}, 1, 0}.validate().ok()));
  // A cancel cadence of 0 normalizes to checking at every step; a nonzero cadence is kept.
  EXPECT_EQ((PeltConfig{StoppingKnownK{1}, 1, 0}.normalized_cancel_check_every()), 1u);
  EXPECT_EQ((PeltConfig{StoppingKnownK{1}, 1, 7}.normalized_cancel_check_every()), 7u);
  // An empty path is reported even though params_per_segment is also 0, so the stopping rule is
  // checked before the count.
  EXPECT_EQ((PeltConfig{StoppingPenaltyPath{{}}, 0, 1}.validate().error()),
            LunorError::invalid_input("Stopping::PenaltyPath requires a non-empty penalty list; got length 0"));
}

// The instance over a table model shows the frame is generic: a detector
// over any type satisfying the contract.
TEST(PeltDetector, AnyContractModelWorks) {
  auto s = make_series({0, 0, 0, 0, 0, 0});
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  TableCost model;
  model.per_row = 1.0;
  // Six zero rows with a table model charging 0 for [0, 3) and for [3, 6). Under penalty 1 the
  // detector must pick the split the table favours, and the diagnostics report the table model's
  // name.
  model.costs = {{{0, 3}, 0.0}, {{3, 6}, 0.0}};
  Pelt<TableCost> detector{PeltConfig{StoppingPenalized{PenaltyManual{1.0}}, 2, 1000}, model};
  auto r = detector.detect(*s->view, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(r->diagnostics.cost_model, "table");
}

}  // namespace
