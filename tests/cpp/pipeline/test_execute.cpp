// Running a pipeline: each (cost model, detector) pair reaches the same
// detector instance a direct run uses, with the settings the pipeline gives
// the cost models; the order in which failures are reported; preprocessing
// without notes; and views that allow missing cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/binseg.hpp"
#include "offline/dynp.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "offline/wbs.hpp"
#include "pipeline/recommendation.hpp"

using namespace lunor;

namespace {

using Outcome = Result<OfflineChangePointResult>;

// Two columns with level changes at 40 and 80 and a little noise.
std::vector<double> shifted_rows(std::uint64_t n = 120, std::uint64_t seed = 4) {
  // A fixed seed makes every call with the same arguments return identical values, so the pipeline
  // run and the direct run in each test see the same data. The default gives 120 rows of two
  // columns, stored row by row: row t sits at t*2 and t*2+1, 240 doubles in all.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> out(n * 2);
  for (std::uint64_t t = 0; t < n; ++t) {
    // Rows 0..39 get level 0, rows 40..79 level 5 and rows 80 onward level 1. The second column is
    // 2*level+1, so it moves from 1 to 11 to 3, changing at the same rows as the first.
    const double level = t < 40 ? 0.0 : (t < 80 ? 5.0 : 1.0);
    out[t * 2] = level + noise(rng);
    out[t * 2 + 1] = 2.0 * level + 1.0 + noise(rng);
  }
  return out;
}

// The row count is values.size() / d; 240 values with d = 2 give 120 rows. A failed view throws,
// so a test stops at once instead of running on a bad view. Without a mask and with the Error
// policy, the view does not allow missing cells.
TimeSeriesView view_of(const std::vector<double>& values, std::uint64_t d = 2,
                       MissingPolicy policy = MissingPolicy::Error,
                       std::optional<std::span<const std::uint8_t>> mask = std::nullopt) {
  auto v = TimeSeriesView::from_f64(values, values.size() / d, d, CContiguous{}, mask, TimeIndexNone{}, policy);
  if (!v.ok()) throw std::runtime_error(v.error().display());
  return *v;
}

// The stopping rule is read from the detector before the detector is moved into the spec, since
// reading it after the move would see a moved-from object. This keeps pipeline.stopping equal to
// the detector's own. FailuresInTheirOrder overwrites it afterward to make the two disagree.
PipelineSpec spec_of(OfflineDetectorConfig detector, CostConfig cost, Constraints constraints = {}) {
  PipelineSpec spec;
  spec.stopping = detector_stopping(detector);
  spec.detector = std::move(detector);
  spec.cost = cost;
  spec.constraints = std::move(constraints);
  return spec;
}

// Direct runs build the NIG cost with this prior. Every Nig comparison against the pipeline
// therefore only passes if the pipeline uses the same prior.
const NIGPrior kPipelinePrior{0.0, 0.01, 1.0, 1.0};

// The same detection, run on the detector directly.
template <template <class> class Detector, class Config>
std::function<Outcome(const TimeSeriesView&, const ExecutionContext&)> direct(Config config, CostConfig cost,
                                                                             ReproMode repro) {
  // The lambda captures the config, cost and mode by value, so it can be stored in a Case and
  // called later. Each call builds a new detector around a new cost model, which matches how a
  // fresh pipeline run starts.
  return [config, cost, repro](const TimeSeriesView& view, const ExecutionContext& ctx) -> Outcome {
    switch (cost) {
      case CostConfig::Ar:
        return Detector<CostAR>{config, CostAR(1, repro)}.detect(view, ctx);
      case CostConfig::Cosine:
        return Detector<CostCosine>{config, CostCosine(repro)}.detect(view, ctx);
      case CostConfig::L1Median:
        return Detector<CostL1Median>{config, CostL1Median(repro)}.detect(view, ctx);
      case CostConfig::L2:
        return Detector<CostL2Mean>{config, CostL2Mean(repro)}.detect(view, ctx);
      case CostConfig::Normal:
        return Detector<CostNormalMeanVar>{config, CostNormalMeanVar(repro)}.detect(view, ctx);
      case CostConfig::NormalFullCov:
        return Detector<CostNormalFullCov>{config, CostNormalFullCov(repro)}.detect(view, ctx);
      case CostConfig::Nig:
        return Detector<CostNIGMarginal>{config, CostNIGMarginal(kPipelinePrior, repro)}.detect(view, ctx);
      case CostConfig::Rank:
        return Detector<CostRank>{config, CostRank(repro)}.detect(view, ctx);
      // None has no cost model, so asking for it falls out of the switch and throws instead of
      // returning an Outcome.
      case CostConfig::None:
        break;
    }
    throw std::logic_error("no cost model");
  };
}

// Everything of a result but the run time.
void expect_same_run(const Outcome& got, const Outcome& want) {
  // If one run succeeded and the other failed, the ASSERT ends this helper with a failure. Failed
  // runs are compared only by their displayed error text. Run time is left out because it changes
  // between runs.
  ASSERT_EQ(got.ok(), want.ok());
  if (!got.ok()) {
    EXPECT_EQ(got.error().display(), want.error().display());
    return;
  }
  EXPECT_EQ(got->breakpoints, want->breakpoints);
  EXPECT_EQ(got->change_points, want->change_points);
  EXPECT_EQ(got->diagnostics.algorithm, want->diagnostics.algorithm);
  EXPECT_EQ(got->diagnostics.cost_model, want->diagnostics.cost_model);
  EXPECT_EQ(got->diagnostics.notes, want->diagnostics.notes);
  EXPECT_EQ(got->diagnostics.warnings, want->diagnostics.warnings);
  EXPECT_EQ(got->diagnostics.repro_mode, want->diagnostics.repro_mode);
}

// Every CostConfig except None, which has no model to run.
const CostConfig kAllCosts[] = {CostConfig::Ar,     CostConfig::Cosine,        CostConfig::L1Median,
                                CostConfig::L2,     CostConfig::Normal,        CostConfig::NormalFullCov,
                                CostConfig::Nig,    CostConfig::Rank};

TEST(PipelineExecution, EveryCostModelRunsItsOwnInstance) {
  const auto values = shifted_rows();
  const TimeSeriesView view = view_of(values);
  Constraints constraints;
  constraints.min_segment_len = 5;
  // This context carries the same constraints and Strict mode that go to the pipeline, so the
  // direct run sees the same settings. HardFail makes a budget overrun an error in both runs.
  const ExecutionContext ctx(constraints, ReproMode::Strict, BudgetMode::HardFail);
  // BIC uses each model's own parameter count, so the notes tell the models
  // (and the AR order) apart as well as the objective does.
  const PeltConfig pelt{StoppingPenalized{PenaltyBIC{}}, 2, 1000};
  // Dynp asks for exactly two change points, while Pelt above picks its count through the BIC
  // penalty. Each model is therefore checked under both stopping kinds.
  const DynpConfig dynp{StoppingKnownK{2}, 1000};
  for (CostConfig cost : kAllCosts) {
    // On failure, gtest prints the enum's integer value to show which cost model broke.
    SCOPED_TRACE(static_cast<int>(cost));
    expect_same_run(recommendation::execute_pipeline_with_repro_mode(view, spec_of(pelt, cost, constraints),
                                                                     ReproMode::Strict),
                    direct<Pelt>(pelt, cost, ReproMode::Strict)(view, ctx));
    expect_same_run(recommendation::execute_pipeline_with_repro_mode(view, spec_of(dynp, cost, constraints),
                                                                     ReproMode::Strict),
                    direct<Dynp>(dynp, cost, ReproMode::Strict)(view, ctx));
  }
}

// Dynp with a BIC penalty over the NIG cost must find the two level shifts of the data, at rows 40
// and 80.
TEST(PipelineExecution, SegNeighOverNigUsesThePipelinePrior) {
  const auto values = shifted_rows();
  const TimeSeriesView view = view_of(values);
  const Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  const DynpConfig config{StoppingPenalized{PenaltyBIC{}}, 1000};
  auto got = recommendation::execute_pipeline_with_repro_mode(view, spec_of(config, CostConfig::Nig),
                                                              ReproMode::Balanced);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->diagnostics.algorithm, "dynp");
  EXPECT_EQ(got->diagnostics.cost_model, "nig_marginal");
  EXPECT_EQ(got->change_points, (std::vector<std::uint64_t>{40, 80}));
  // Another prior gives another objective, so the notes would differ.
  auto other = Dynp<CostNIGMarginal>{config, CostNIGMarginal(NIGPrior{0.0, 1.0, 2.0, 3.0})}.detect(view, ctx);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(got->diagnostics.notes, other->diagnostics.notes);
  expect_same_run(got, direct<Dynp>(config, CostConfig::Nig, ReproMode::Balanced)(view, ctx));
}

TEST(PipelineExecution, EveryDetectorVariantRunsItsOwnDetector) {
  const auto values = shifted_rows();
  const TimeSeriesView view = view_of(values);
  const Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  // The path sweeps three penalties. Some detectors accept a path and others refuse it, and the
  // refusing cases still compare their error against the direct run.
  const Stopping known = StoppingKnownK{2};
  const Stopping manual = StoppingPenalized{PenaltyManual{20.0}};
  const Stopping path = StoppingPenaltyPath{{PenaltyManual{20.0}, PenaltyBIC{}, PenaltyAIC{}}};

  struct Case {
    const char* name;
    OfflineDetectorConfig config;
    CostConfig cost;
    std::function<Outcome(const TimeSeriesView&, const ExecutionContext&)> want;
  };
  // Fpop is not a template over a cost and is made through a create call that returns a Result, so
  // it cannot go through direct. The pipeline cases for it always use L2.
  auto fpop = [](FpopConfig config) {
    return [config](const TimeSeriesView& v, const ExecutionContext& c) -> Outcome {
      LUNOR_ASSIGN(const Fpop f, Fpop::create(config, ReproMode::Balanced));
      return f.detect(v, c);
    };
  };
  // Each case gives a detector config to the pipeline and the same config to a direct run. Cases
  // whose names end in "refused" expect both runs to fail with equal messages. Cases with a 0 or
  // an odd value in a numeric field check that the pipeline passes the field on unchanged rather
  // than replacing it.
  const std::vector<Case> cases = {
      {"pelt known", PeltConfig{known, 2, 1000}, CostConfig::Normal,
       direct<Pelt>(PeltConfig{known, 2, 1000}, CostConfig::Normal, ReproMode::Balanced)},
      {"pelt params override", PeltConfig{StoppingPenalized{PenaltyAIC{}}, 4, 3}, CostConfig::Cosine,
       direct<Pelt>(PeltConfig{StoppingPenalized{PenaltyAIC{}}, 4, 3}, CostConfig::Cosine, ReproMode::Balanced)},
      {"pelt path", PeltConfig{path, 2, 1000}, CostConfig::L1Median,
       direct<Pelt>(PeltConfig{path, 2, 1000}, CostConfig::L1Median, ReproMode::Balanced)},
      {"binseg model default", BinSegConfig{StoppingPenalized{PenaltyBIC{}}, 0, 1000}, CostConfig::Nig,
       direct<BinSeg>(BinSegConfig{StoppingPenalized{PenaltyBIC{}}, 0, 1000}, CostConfig::Nig,
                      ReproMode::Balanced)},
      {"binseg known ar", BinSegConfig{known, 2, 1000}, CostConfig::Ar,
       direct<BinSeg>(BinSegConfig{known, 2, 1000}, CostConfig::Ar, ReproMode::Balanced)},
      {"binseg path refused", BinSegConfig{path, 0, 1000}, CostConfig::L2,
       direct<BinSeg>(BinSegConfig{path, 0, 1000}, CostConfig::L2, ReproMode::Balanced)},
      {"fpop manual", FpopConfig{manual, 2, 1000}, CostConfig::L2, fpop(FpopConfig{manual, 2, 1000})},
      {"fpop path", FpopConfig{path, 2, 1000}, CostConfig::L2, fpop(FpopConfig{path, 2, 1000})},
      {"fpop params 0", FpopConfig{manual, 0, 1000}, CostConfig::L2, fpop(FpopConfig{manual, 0, 1000})},
      {"wbs known ar", WbsConfig{20, known, 2, 5, 1000, WbsIntervalStrategy::Random}, CostConfig::Ar,
       direct<Wbs>(WbsConfig{20, known, 2, 5, 1000, WbsIntervalStrategy::Random}, CostConfig::Ar,
                   ReproMode::Balanced)},
      {"wbs bic nig stratified", WbsConfig{std::nullopt, StoppingPenalized{PenaltyBIC{}}, 2, 9, 7,
                                           WbsIntervalStrategy::Stratified},
       CostConfig::Nig,
       direct<Wbs>(WbsConfig{std::nullopt, StoppingPenalized{PenaltyBIC{}}, 2, 9, 7,
                             WbsIntervalStrategy::Stratified},
                   CostConfig::Nig, ReproMode::Balanced)},
      {"wbs path refused", WbsConfig{std::nullopt, path, 2, 0, 1000, WbsIntervalStrategy::DeterministicGrid},
       CostConfig::L2,
       direct<Wbs>(WbsConfig{std::nullopt, path, 2, 0, 1000, WbsIntervalStrategy::DeterministicGrid},
                   CostConfig::L2, ReproMode::Balanced)},
      {"wbs no intervals", WbsConfig{0, known, 2, 0, 1000, WbsIntervalStrategy::Random}, CostConfig::L2,
       direct<Wbs>(WbsConfig{0, known, 2, 0, 1000, WbsIntervalStrategy::Random}, CostConfig::L2,
                   ReproMode::Balanced)},
      {"segneigh path", DynpConfig{path, 1000}, CostConfig::Rank,
       direct<Dynp>(DynpConfig{path, 1000}, CostConfig::Rank, ReproMode::Balanced)},
  };
  // Every case uses the shared Balanced context, matching the mode passed to the pipeline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_run(recommendation::execute_pipeline_with_repro_mode(view, spec_of(c.config, c.cost),
                                                                     ReproMode::Balanced),
                    c.want(view, ctx));
  }
  // The refusal of a path by BinSeg is the detector's own.
  auto refused = recommendation::execute_pipeline_with_repro_mode(
      view, spec_of(BinSegConfig{path, 0, 1000}, CostConfig::L2), ReproMode::Balanced);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "not supported: BinSeg penalty sweep is deferred for this issue; got PenaltyPath of length 3");
}

// The spec's seed is 7, but the config given to the pipeline does not set it. The expected result
// is a direct run whose config has seed 7, so the pipeline must copy the spec seed into the WBS
// config. Random intervals make the seed matter.
TEST(PipelineExecution, TheSpecificationSeedReachesWbs) {
  const auto values = shifted_rows();
  const TimeSeriesView view = view_of(values);
  const Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  const WbsConfig own{12, StoppingKnownK{2}, 2, 3, 1000, WbsIntervalStrategy::Random};
  WbsConfig seven = own;
  seven.seed = 7;
  PipelineSpec spec = spec_of(own, CostConfig::L2);
  spec.seed = 7;
  auto got = recommendation::execute_pipeline_with_repro_mode(view, spec, ReproMode::Balanced);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // The diagnostics must report the seed that was used.
  EXPECT_EQ(got->diagnostics.seed, std::optional<std::uint64_t>(7));
  expect_same_run(got, direct<Wbs>(seven, CostConfig::L2, ReproMode::Balanced)(view, ctx));
}

TEST(PipelineExecution, FailuresInTheirOrder) {
  const auto values = shifted_rows();
  const TimeSeriesView view = view_of(values);
  Constraints bad_jump;
  bad_jump.jump = 0;
  // The expected errors come from the same validators and factory, so the test does not hardcode
  // their text. Jump 0 is refused, and 120 is out of range as a split for n = 120 rows.
  const LunorError jump_error = validate_constraints(bad_jump, 120).error();
  Constraints out_of_range;
  out_of_range.candidate_splits = std::vector<std::uint64_t>{40, 120};
  const LunorError length_error = validate_constraints(out_of_range, 120).error();
  PreprocessConfig bad_degree;
  bad_degree.detrend = DetrendPolynomial{4};
  // A polynomial detrend of degree 4 is rejected when the preprocessing pipeline is created.
  const LunorError degree_error = PreprocessPipeline::create(bad_degree).error();

  const FpopConfig fpop{StoppingKnownK{2}, 2, 1000};
  const PeltConfig pelt_zero{StoppingKnownK{2}, 0, 1000};

  PipelineSpec online;
  online.detector = OnlineDetectorChoice{};
  online.cost = CostConfig::L2;  // would fail the online checks, which do not run
  online.stopping = StoppingKnownK{1};
  // This spec has three faults: Rank with fpop, jump 0 and the bad detrend. Getting degree_error
  // shows that preprocessing is checked first.
  PipelineSpec fpop_rank_bad_preprocess = spec_of(fpop, CostConfig::Rank, bad_jump);
  fpop_rank_bad_preprocess.preprocess = bad_degree;
  // This spec has a stopping mismatch (KnownK(2) in the detector against KnownK(3) in the spec)
  // plus the bad detrend. The stopping error wins.
  PipelineSpec inconsistent_bad_preprocess = spec_of(fpop, CostConfig::L2);
  inconsistent_bad_preprocess.stopping = StoppingKnownK{3};
  inconsistent_bad_preprocess.preprocess = bad_degree;

  struct Case {
    const char* name;
    PipelineSpec spec;
    LunorError error;
  };
  // Each row drops the earliest fault of the row above, so the next check surfaces. The order is
  // online detector, spec consistency, preprocessing, constraints (also against n), fpop's cost
  // rule, then the detector config. A fault in a later step never hides one in an earlier step.
  const Case cases[] = {
      {"online first", online,
       LunorError::invalid_input("execute_pipeline only supports offline pipelines; received online pipeline")},
      {"spec checks before preprocessing", inconsistent_bad_preprocess,
       LunorError::invalid_input("offline pipeline has inconsistent stopping configuration for detector=fpop: "
                                 "detector.stopping=KnownK(2), pipeline.stopping=KnownK(3)")},
      {"preprocessing before constraints", fpop_rank_bad_preprocess, degree_error},
      {"constraints before the fpop cost refusal", spec_of(fpop, CostConfig::Rank, bad_jump), jump_error},
      {"constraints against n", spec_of(fpop, CostConfig::Rank, out_of_range), length_error},
      {"fpop cost refusal", spec_of(fpop, CostConfig::Rank),
       LunorError::invalid_input("detector=fpop requires cost=l2")},
      {"constraints before the detector configuration", spec_of(pelt_zero, CostConfig::L2, bad_jump), jump_error},
      {"detector configuration", spec_of(pelt_zero, CostConfig::L2),
       LunorError::invalid_input("PeltConfig.params_per_segment must be >= 1; got 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recommendation::execute_pipeline_with_repro_mode(view, c.spec, ReproMode::Balanced);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error.display());
  }
  // The config-based entry point refuses an online configuration with its own message.
  auto online_config = recommendation::run_offline_pipeline_with_config(
      view, PipelineConfig{OnlinePipelineConfig{}}, ReproMode::Balanced);
  ASSERT_FALSE(online_config.ok());
  EXPECT_EQ(online_config.error().display(),
            "invalid input: offline pipeline execution requires an offline detector configuration");
}

TEST(PipelineExecution, PreprocessingRunsWithoutNotes) {
  auto values = shifted_rows();
  // i / 2 is the row index, so both columns get 0.05 per row. That adds up to 5.95 by the last
  // row, on top of the level shifts.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] += 0.05 * static_cast<double>(i / 2);  // a trend
  const TimeSeriesView view = view_of(values);
  PreprocessConfig config;
  config.detrend = DetrendLinear{};
  config.winsorize = WinsorizeConfig{0.01, 0.99};
  PipelineSpec spec = spec_of(PeltConfig{StoppingKnownK{2}, 2, 1000}, CostConfig::L2);
  spec.preprocess = config;
  auto got = recommendation::execute_pipeline_with_repro_mode(view, spec, ReproMode::Balanced);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // No note may mention preprocessing; only the detector's notes pass through.
  for (const std::string& note : got->diagnostics.notes) EXPECT_EQ(note.find("preprocess"), std::string::npos);

  // The config is valid, so create is dereferenced without a check. The pipeline result must equal
  // a direct Pelt run on the preprocessed view, which shows the detector received the transformed
  // data.
  auto prepared = PreprocessPipeline::create(config)->apply(view);
  ASSERT_TRUE(prepared.ok());
  const Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  expect_same_run(got, direct<Pelt>(PeltConfig{StoppingKnownK{2}, 2, 1000}, CostConfig::L2,
                                    ReproMode::Balanced)(*prepared->as_view(), ctx));
}

TEST(PipelineExecution, ViewsThatAllowMissingCells) {
  const auto values = shifted_rows();
  const PipelineSpec spec = spec_of(PeltConfig{StoppingKnownK{2}, 2, 1000}, CostConfig::L2);
  const auto strict = recommendation::execute_pipeline_with_repro_mode(view_of(values), spec, ReproMode::Balanced);
  ASSERT_TRUE(strict.ok());

  // Ignore without a missing cell runs as Error would.
  std::vector<std::uint8_t> mask(values.size(), 0);
  expect_same_run(recommendation::execute_pipeline_with_repro_mode(
                      view_of(values, 2, MissingPolicy::Ignore, std::span<const std::uint8_t>(mask)), spec,
                      ReproMode::Balanced),
                  strict);
  expect_same_run(recommendation::execute_pipeline_with_repro_mode(view_of(values, 2, MissingPolicy::Ignore), spec,
                                                                   ReproMode::Balanced),
                  strict);

  // One missing cell keeps the view as given, and the detector refuses it.
  mask[7] = 1;
  const TimeSeriesView missing = view_of(values, 2, MissingPolicy::Ignore, std::span<const std::uint8_t>(mask));
  auto r = recommendation::execute_pipeline_with_repro_mode(missing, spec, ReproMode::Balanced);
  ASSERT_FALSE(r.ok());
  const Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  expect_same_run(r, direct<Pelt>(PeltConfig{StoppingKnownK{2}, 2, 1000}, CostConfig::L2,
                                  ReproMode::Balanced)(missing, ctx));
}

}  // namespace
