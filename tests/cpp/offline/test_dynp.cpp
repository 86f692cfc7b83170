/*
 * Tests the Dynp detector through DetectRun, a bundle of constraints, recording sinks and a
 * context that builds a fresh detector on every call. The tests cover notes, telemetry, progress,
 * tie-breaking, the order of failures, cancellation, soft budgets and reuse across views. For
 * every cost model, a typed suite compares the detector's known-k and penalized answers with an
 * exhaustive search from the dynp_test support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/detectors.hpp"
#include "core/text.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "dynp_test_support.hpp"
#include "offline/dynp.hpp"

using namespace lunor;
using namespace dynp_test;

namespace {

// Compile-time check that Dynp over the L2 mean cost satisfies the OfflineDetector concept.
static_assert(OfflineDetector<Dynp<CostL2Mean>>);

class RecordingTelemetry : public TelemetrySink {
 public:
  // Each record is appended in call order, so tests can check both keys and their sequence.
  void record(std::string_view key, double value) override { seen.emplace_back(std::string(key), value); }
  std::vector<std::pair<std::string, double>> seen;
};

class RecordingProgress : public ProgressSink {
 public:
  void report(float fraction) override { seen.push_back(fraction); }
  std::vector<float> seen;
};

// Three flat segments: [0, 5) at 0, [5, 10) at 5, [10, 15) at 1. Every flat
// segment costs exactly 0 under L2.
std::vector<double> three_plateaus() {
  std::vector<double> xs(15, 0.0);
  for (int t = 5; t < 10; ++t) xs[t] = 5.0;
  for (int t = 10; t < 15; ++t) xs[t] = 1.0;
  return xs;
}

// Tests edit constraints and ctx fields after construction and expect the detector to see those
// edits. constraints is declared before ctx, so it exists when ctx is built. A copy of a DetectRun
// would still point at the original's sinks.
struct DetectRun {
  Constraints constraints;
  RecordingTelemetry telemetry;
  RecordingProgress progress;
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
  DetectRun() {
    ctx.telemetry = &telemetry;
    ctx.progress = &progress;
  }

  template <class C>
  Result<OfflineChangePointResult> detect(const C& cost, const Stopping& stopping, const TimeSeriesView& view,
                                          std::uint64_t every = 1000) {
    // A new detector is built for each call with the given cost and stopping rule. every is
    // forwarded as the config's second field.
    const Dynp<C> detector{DynpConfig{stopping, every}, cost};
    return detector.detect(view, ctx);
  }

  // The counter note, read back from the telemetry of the run.
  std::string counter_note() const {
    // at throws if telemetry holds fewer than two entries, so this may only be called after a
    // successful run.
    return text::format("cost_evals={}, candidates_considered={}", static_cast<std::uint64_t>(telemetry.seen.at(0).second),
                        static_cast<std::uint64_t>(telemetry.seen.at(1).second));
  }
};

}  // namespace

TEST(DynpDetector, KnownKFindsTheShiftsAndWritesItsRecord) {
  OwnedView view(three_plateaus(), 15, 1);
  DetectRun run;
  run.ctx.repro_mode = ReproMode::Strict;
  // Strict mode is set on both the context and the cost; the diagnostics must report Strict.
  auto res = run.detect(CostL2Mean(ReproMode::Strict), StoppingKnownK{2}, view);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(res->breakpoints, (std::vector<std::uint64_t>{5, 10, 15}));
  EXPECT_EQ(res->change_points, (std::vector<std::uint64_t>{5, 10}));
  EXPECT_FALSE(res->scores.has_value());
  EXPECT_FALSE(res->segments.has_value());

  const Diagnostics& diag = res->diagnostics;
  ASSERT_EQ(run.telemetry.seen.size(), 3u);
  EXPECT_EQ(run.telemetry.seen[0].first, "offline.dynp.cost_evals");
  EXPECT_EQ(run.telemetry.seen[1].first, "offline.dynp.candidates_considered");
  EXPECT_EQ(run.telemetry.seen[2].first, "offline.dynp.runtime_ms");
  EXPECT_GT(run.telemetry.seen[0].second, 0.0);
  // Dynp reports no pruning, so the number of candidates considered equals the number of cost
  // evaluations.
  EXPECT_EQ(run.telemetry.seen[0].second, run.telemetry.seen[1].second);
  ASSERT_TRUE(diag.runtime_ms.has_value());
  EXPECT_EQ(run.telemetry.seen[2].second, static_cast<double>(*diag.runtime_ms));
  EXPECT_EQ(diag.notes, (std::vector<std::string>{"stopping=KnownK(2)", "final_objective=0, change_count=2",
                                                  run.counter_note()}));
  EXPECT_TRUE(diag.warnings.empty());
  EXPECT_EQ(diag.algorithm, "dynp");
  EXPECT_EQ(diag.cost_model, "l2_mean");
  EXPECT_EQ(diag.n, 15u);
  EXPECT_EQ(diag.d, 1u);
  EXPECT_EQ(diag.repro_mode, ReproMode::Strict);
  EXPECT_FALSE(diag.pruning_stats.has_value());
  EXPECT_FALSE(diag.seed.has_value());
  EXPECT_EQ(diag.schema_version, 1u);
  EXPECT_EQ(diag.engine_version, std::optional<std::string>("0.1.0"));
  // Progress per segment count, then the final 1.0.
  EXPECT_EQ(run.progress.seen, (std::vector<float>{1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 1.0f}));
}

TEST(DynpDetector, PenalizedNotesCarryThePenaltyBetaAndTheSelectedScore) {
  OwnedView view(three_plateaus(), 15, 1);
  struct Case {
    Penalty penalty;
    std::string stopping_note;
  };
  const std::vector<Case> cases = {
      {PenaltyManual{5.0}, "stopping=Penalized(Manual(5.0)), beta=5, params_per_segment=2 (model_default)"},
      {PenaltyBIC{}, "stopping=Penalized(BIC), beta=" + text::display(std::log(15.0) * 2.0) +
                         ", params_per_segment=2 (model_default)"},
      {PenaltyAIC{}, "stopping=Penalized(AIC), beta=4, params_per_segment=2 (model_default)"},
  };
  for (const Case& tc : cases) {
    DetectRun run;
    auto res = run.detect(CostL2Mean(), StoppingPenalized{tc.penalty}, view);
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->breakpoints, (std::vector<std::uint64_t>{5, 10, 15}));
    // The mapping relies on the Penalty variant's order: index 0 is BIC, 1 is AIC, and anything
    // else is the Manual 5.0 used here. The selected score is twice beta, because two changes are
    // chosen at zero fit cost.
    const double beta = tc.penalty.index() == 0 ? std::log(15.0) * 2.0 : (tc.penalty.index() == 1 ? 4.0 : 5.0);
    EXPECT_EQ(res->diagnostics.notes,
              (std::vector<std::string>{tc.stopping_note, "selected_penalized_objective=" + text::display(2.0 * beta),
                                        "final_objective=0, change_count=2", run.counter_note()}));
  }
}

TEST(DynpDetector, EqualPenalizedScoresGoToFewerChangePoints) {
  // One segment costs 8 * 4 = 32 and two flat halves cost 0, so a penalty of
  // exactly 32 scores both counts 32; slightly less tips it to the split.
  OwnedView view(std::vector<double>{0, 0, 0, 0, 4, 4, 4, 4}, 8, 1);
  struct Case {
    double beta;
    std::vector<std::uint64_t> breakpoints;
  };
  // At 32 both counts score 32 and the tie must go to one segment. At 31.5 the split scores 31.5
  // against 32 and wins.
  for (const Case& tc : {Case{32.0, {8}}, Case{31.5, {4, 8}}}) {
    DetectRun run;
    auto res = run.detect(CostL2Mean(), StoppingPenalized{PenaltyManual{tc.beta}}, view);
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->breakpoints, tc.breakpoints) << tc.beta;
    EXPECT_EQ(res->diagnostics.notes.at(1), tc.beta == 32.0 ? "selected_penalized_objective=32"
                                                            : "selected_penalized_objective=31.5");
  }
}

TEST(DynpDetector, PenaltyPathAnswersWithTheFirstPenaltyAndNotesEveryOne) {
  OwnedView view(three_plateaus(), 15, 1);
  DetectRun run;
  // The answer follows the first penalty while every penalty gets a note. The two small penalties
  // keep both changes with zero fit, so their penalized objectives are 2 * 1e-5 and 2 * 4.
  auto res = run.detect(CostL2Mean(), StoppingPenaltyPath{{PenaltyManual{1000.0}, PenaltyManual{1e-5}, PenaltyAIC{}}},
                        view);
  ASSERT_TRUE(res.ok()) << res.error().display();
  // 1000 per change outweighs every fit: one segment.
  EXPECT_EQ(res->breakpoints, (std::vector<std::uint64_t>{15}));
  const auto& notes = res->diagnostics.notes;
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_EQ(notes[0], "stopping=PenaltyPath(len=3), primary_index=0");
  // The whole-series cost: mean 2, squared deviations 5*4 + 5*9 + 5*1 = 70.
  EXPECT_EQ(notes[1],
            "penalty_path[0]: penalty=Manual(1000.0), beta=1000, params_per_segment=2 (model_default), "
            "change_count=0, objective=70, penalized_objective=70");
  EXPECT_EQ(notes[2],
            "penalty_path[1]: penalty=Manual(1e-5), beta=0.00001, params_per_segment=2 (model_default), "
            "change_count=2, objective=0, penalized_objective=0.00002");
  EXPECT_EQ(notes[3],
            "penalty_path[2]: penalty=AIC, beta=4, params_per_segment=2 (model_default), change_count=2, "
            "objective=0, penalized_objective=8");
  EXPECT_EQ(notes[4], "final_objective=70, change_count=0");
  EXPECT_EQ(notes[5], run.counter_note());

  // One sweep for the whole path: the same work as one penalty alone.
  DetectRun single;
  // Equal cost evaluation counts confirm that three penalties cost no more work than one.
  ASSERT_TRUE(single.detect(CostL2Mean(), StoppingPenalized{PenaltyAIC{}}, view).ok());
  EXPECT_EQ(single.telemetry.seen.at(0).second, run.telemetry.seen.at(0).second);
}

TEST(DynpDetector, FailuresComeBackUnchangedAndInOrder) {
  OwnedView view(three_plateaus(), 15, 1);
  OwnedView ignoring(three_plateaus(), 15, 1, MissingPolicy::Ignore);
  struct Case {
    const char* name;
    Stopping stopping;
    std::function<void(Constraints&)> edit;
    const TimeSeriesView* view;
    LunorError want;
    BudgetMode mode = BudgetMode::HardFail;
  };
  // The cases run in check order, so each one triggers the first failing check while later checks
  // may also be violated. Every failure must leave telemetry empty.
  const std::vector<Case> cases = {
      // The stopping rule is checked before the (also invalid) constraints.
      {"known k 0", StoppingKnownK{0}, [](Constraints& c) { c.jump = 0; }, &view.view,
       LunorError::invalid_input("Stopping::KnownK requires k >= 1; got 0")},
      {"bad path entry", StoppingPenaltyPath{{PenaltyBIC{}, PenaltyManual{-1.0}}}, [](Constraints&) {}, &view.view,
       LunorError::invalid_input("Stopping::PenaltyPath[1] is invalid: invalid input: Penalty::Manual requires a "
                                 "finite value > 0.0; got -1")},
      {"constraints", StoppingKnownK{1}, [](Constraints& c) { c.jump = 0; }, &view.view,
       LunorError::invalid_input("constraints.jump must be >= 1; got 0")},
      {"missing policy", StoppingKnownK{1}, [](Constraints&) {}, &ignoring.view,
       LunorError::invalid_input(
           "incompatible missing handling: policy=Ignore requires support=MaskAware, got support=Reject")},
      {"known k above the cap", StoppingKnownK{2}, [](Constraints& c) { c.max_change_points = 1; }, &view.view,
       LunorError::invalid_input("KnownK=2 exceeds constraints.max_change_points=1")},
      {"memory under SoftDegrade", StoppingKnownK{1}, [](Constraints& c) { c.memory_budget_bytes = 100; },
       &view.view,
       LunorError::resource_limit(
           // 14 endpoints, segment counts up to 2: 8 * 3 * 15 + 24 * 14 = 696.
           "constraints.memory_budget_bytes exceeded for dynp state: required_bytes=696, limit_bytes=100; increase constraints.memory_budget_bytes, reduce constraints.max_change_points, or "
           "increase constraints.jump"),
       BudgetMode::SoftDegrade},
      {"cost budget", StoppingKnownK{1}, [](Constraints& c) { c.max_cost_evals = 1; }, &view.view,
       LunorError::resource_limit("constraints.max_cost_evals exceeded: used=2, limit=1, budget_mode=HardFail")},
      {"one segment infeasible", StoppingPenalized{PenaltyBIC{}}, [](Constraints& c) { c.min_segment_len = 16; },
       &view.view,
       LunorError::invalid_input("Penalized selection found no feasible segmentation under current constraints")},
  };
  for (const Case& tc : cases) {
    DetectRun run;
    // The edit runs on the constraints after ctx was built; DetectRun's context must see it.
    tc.edit(run.constraints);
    run.ctx.budget_mode = tc.mode;
    auto res = run.detect(CostL2Mean(), tc.stopping, *tc.view);
    ASSERT_FALSE(res.ok()) << tc.name;
    EXPECT_EQ(res.error(), tc.want) << tc.name;
    EXPECT_TRUE(run.telemetry.seen.empty()) << tc.name;
  }
  // Cache errors pass through as the model words them.
  DetectRun approx;
  approx.constraints.cache_policy = CachePolicyApproximate{1024, 0.1};
  auto res = approx.detect(CostL2Mean(), StoppingKnownK{1}, view);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ErrorKind::NotSupported);
}

TEST(DynpDetector, CancellationEndsTheRunWithoutTelemetry) {
  OwnedView view(three_plateaus(), 15, 1);
  DetectRun run;
  CancelToken token;
  token.cancel();
  run.ctx.cancel = &token;
  // A cadence of 0 still catches the pre-cancelled token, and neither sink receives anything.
  auto res = run.detect(CostL2Mean(), StoppingKnownK{1}, view, 0);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), LunorError::cancelled());
  EXPECT_TRUE(run.telemetry.seen.empty());
  EXPECT_TRUE(run.progress.seen.empty());
}

TEST(DynpDetector, WarningsForIgnoredDepthAndSoftBudgets) {
  OwnedView view(three_plateaus(), 15, 1);
  DetectRun plain;
  auto base = plain.detect(CostL2Mean(), StoppingKnownK{2}, view);
  ASSERT_TRUE(base.ok());

  DetectRun run;
  run.constraints.max_depth = 3;
  // A cost budget of 1 is exceeded, yet SoftDegrade keeps the breakpoints and notes identical to
  // the unconstrained run. Only the two warnings are added.
  run.constraints.max_cost_evals = 1;
  run.ctx.budget_mode = BudgetMode::SoftDegrade;
  auto res = run.detect(CostL2Mean(), StoppingKnownK{2}, view);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(res->breakpoints, base->breakpoints);
  EXPECT_EQ(res->diagnostics.notes, base->diagnostics.notes);
  EXPECT_EQ(res->diagnostics.warnings,
            (std::vector<std::string>{"constraints.max_depth=3 is ignored by Dynp",
                                      "budget exceeded under SoftDegrade mode; run continued without algorithm "
                                      "fallback"}));
}

TEST(DynpDetector, ReusableWithoutState) {
  OwnedView a(three_plateaus(), 15, 1);
  OwnedView b(std::vector<double>{0, 0, 0, 9, 9, 9, 9, 9}, 8, 1);
  // One const detector serves three views. Running a again must reproduce the first result
  // exactly, so no state from the run on b may carry over.
  const Dynp<CostL2Mean> detector{DynpConfig{StoppingKnownK{1}, 1000}, CostL2Mean()};
  Constraints c;
  const ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  auto first = detector.detect(a, ctx);
  auto other = detector.detect(b, ctx);
  auto again = detector.detect(a, ctx);
  ASSERT_TRUE(first.ok() && other.ok() && again.ok());
  // For b, KnownK 1 must place its change at the jump from 0 to 9 at row 3.
  EXPECT_EQ(other->breakpoints, (std::vector<std::uint64_t>{3, 8}));
  EXPECT_EQ(first->breakpoints, again->breakpoints);
  EXPECT_EQ(first->diagnostics.notes, again->diagnostics.notes);
}

// ---- every cost model: the detector against an exhaustive search ----------------

namespace {

// Each model with a series it can score: a shift in the middle (of the mean,
// and of the spread where `spread` is not 1), noise everywhere so no two
// segmentations tie, and the shortest segment length at which its costs are
// finite.
template <class C>
struct ModelCase {
  // The model instance under test; the fields after it set the second-half shift, the spread and
  // the shortest usable segment.
  C cost;
  double shift;
  double spread;
  std::uint64_t min_len;

  // A fresh unit normal is drawn for each value. In the second half it is shifted, then the sum is
  // scaled by spread; the first half is neither shifted nor scaled. The draws come from the
  // caller's rng, so the order of calls fixes the series.
  double value(std::mt19937_64& rng, std::uint64_t t, std::uint64_t n) const {
    std::normal_distribution<double> noise(0.0, 1.0);
    const bool second_half = t >= n / 2;
    return ((second_half ? shift : 0.0) + noise(rng)) * (second_half ? spread : 1.0);
  }
};

// One row per model; a test finds its row by the model's type.
const auto& model_cases() {
  // Built once on first use. Each model type appears exactly once in the tuple, which std::get by
  // type requires; a second row of the same type would not compile.
  static const auto cases = std::make_tuple(
      ModelCase<CostL2Mean>{CostL2Mean(ReproMode::Balanced), 2.5, 1.0, 1},
      ModelCase<CostL1Median>{CostL1Median(ReproMode::Balanced), 2.5, 1.0, 1},
      ModelCase<CostNormalMeanVar>{CostNormalMeanVar(ReproMode::Balanced), 0.0, 4.0, 2},
      ModelCase<CostNormalFullCov>{CostNormalFullCov(ReproMode::Balanced), 3.0, 1.0, 2},
      ModelCase<CostCosine>{CostCosine(ReproMode::Balanced), 3.0, 1.0, 1},
      ModelCase<CostRank>{CostRank(ReproMode::Balanced), 2.5, 1.0, 1},
      ModelCase<CostNIGMarginal>{CostNIGMarginal(NIGPrior{0.0, 0.01, 1.0, 1.0}, ReproMode::Balanced), 2.5, 1.0, 1},
      ModelCase<CostAR>{CostAR(1, ReproMode::Balanced), 2.5, 1.0, 4});
  return cases;
}

template <class C>
const ModelCase<C>& model_case() {
  return std::get<ModelCase<C>>(model_cases());
}

}  // namespace

template <class C>
class DynpEveryModel : public testing::Test {};

using Models = testing::Types<CostL2Mean, CostL1Median, CostNormalMeanVar, CostNormalFullCov, CostCosine,
                               CostRank, CostNIGMarginal, CostAR>;
TYPED_TEST_SUITE(DynpEveryModel, Models);

TYPED_TEST(DynpEveryModel, DetectEqualsTheExhaustiveSearch) {
  using C = TypeParam;
  const ModelCase<C>& model = model_case<C>();
  const C& cost = model.cost;
  struct Shape {
    std::uint64_t n;
    std::uint64_t d;
    std::uint64_t min_len;
    std::uint64_t jump;
  };
  std::mt19937_64 rng(11);
  const std::uint64_t base = model.min_len;
  // Four shapes: plain, two-dimensional with a longer minimum, jump 2, and one long enough for up
  // to four segments at the model's minimum length.
  for (const Shape& sh : {Shape{11, 1, base, 1}, Shape{12, 2, base + 1, 1}, Shape{13, 1, base, 2},
                          Shape{4 * base + 3, 1, base, 1}}) {
    std::vector<double> xs(sh.n * sh.d);
    for (std::uint64_t t = 0; t < sh.n; ++t) {
      // Values are stored row-major: row t, column j sits at t * d + j.
      for (std::uint64_t j = 0; j < sh.d; ++j) xs[t * sh.d + j] = model.value(rng, t, sh.n);
    }
    OwnedView view(xs, sh.n, sh.d);
    // The full cache feeds only the exhaustive reference; the detector builds its own cache during
    // detect.
    auto cache = cost.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok()) << cache.error().display();
    const auto positions = admissible_positions(sh.n, sh.min_len, sh.jump, std::nullopt);
    // brute is indexed by change count, and each entry holds feasible, breakpoints and objective
    // for that count.
    const auto brute = exhaustive_search(cost, *cache, sh.n, sh.min_len, positions);

    auto configure = [&](DetectRun& run) {
      run.constraints.min_segment_len = sh.min_len;
      run.constraints.jump = sh.jump;
    };
    // k starts at 1 because KnownK rejects 0. An infeasible count must fail with the unreachable
    // message rather than return a worse segmentation.
    for (std::uint64_t k = 1; k < brute.size(); ++k) {
      SCOPED_TRACE(testing::Message() << C::name() << " n=" << sh.n << " d=" << sh.d << " k=" << k);
      DetectRun run;
      configure(run);
      auto res = run.detect(cost, StoppingKnownK{k}, view);
      if (!brute[k].feasible) {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error(), LunorError::invalid_input(text::format(
                                   "KnownK exact solution unreachable: requested k={} under current constraints", k)));
        continue;
      }
      ASSERT_TRUE(res.ok()) << res.error().display();
      EXPECT_EQ(res->breakpoints, brute[k].breakpoints);
      // The objective is compared through the same text formatting as the note, so the values must
      // agree exactly, not just approximately.
      EXPECT_EQ(res->diagnostics.notes.at(1),
                text::format("final_objective={}, change_count={}", brute[k].objective, k));
      EXPECT_EQ(res->diagnostics.cost_model, std::string(C::name()));
    }
    for (double beta : {0.05, 0.5, 2.0, 8.0, 50.0}) {
      std::uint64_t want = 0;
      double want_f = kInf;
      // The reference minimizes k * beta plus the fit over feasible counts. The strict less-than
      // keeps the first, smaller count on a tie, matching the tie rule tested in
      // EqualPenalizedScoresGoToFewerChangePoints.
      for (std::uint64_t k = 0; k < brute.size(); ++k) {
        if (!brute[k].feasible) continue;
        const double f = static_cast<double>(k) * beta + brute[k].objective;
        if (f < want_f) {
          want = k;
          want_f = f;
        }
      }
      DetectRun run;
      configure(run);
      auto res = run.detect(cost, StoppingPenalized{PenaltyManual{beta}}, view);
      ASSERT_TRUE(res.ok()) << res.error().display();
      EXPECT_EQ(res->breakpoints, brute[want].breakpoints) << C::name() << " beta=" << beta;
    }
  }
}
