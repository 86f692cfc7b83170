// Checking a pipeline specification: the order of the checks, the stopping
// consistency between the detector and the pipeline, the seed rule and the
// streaming refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pipeline/recommendation.hpp"

using namespace lunor;

namespace {

// Only the detector and the pipeline-level stopping are set here; cost, constraints and seed keep
// their PipelineSpec defaults, so a case that needs them assigns them after the call.
PipelineSpec offline_spec(OfflineDetectorConfig detector, std::optional<Stopping> stopping) {
  PipelineSpec spec;
  spec.detector = std::move(detector);
  spec.stopping = std::move(stopping);
  return spec;
}

// One BIC penalized rule, reused as the pipeline stopping of several specs so that each of those
// specs differs from a passing one in a single field.
const Stopping kBic = StoppingPenalized{PenaltyBIC{}};

// The name feeds SCOPED_TRACE. The message is wrapped in LunorError::invalid_input before
// comparing, so both the error kind and its exact wording have to match.
struct RefusalCase {
  const char* name;
  PipelineSpec spec;
  std::string message;
};

TEST(PipelineSpecChecks, RefusalsInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This spec has no stopping and no concrete cost. Its expected message is about the cost, which
  // pins the cost check ahead of the stopping check.
  PipelineSpec no_cost_no_stopping = offline_spec(PeltConfig{}, std::nullopt);
  no_cost_no_stopping.cost = CostConfig::None;
  // This spec has two faults: the detector says KnownK(2) while the pipeline says KnownK(3), and
  // it has a seed on pelt. The stopping message is expected, so stopping consistency is checked
  // before the seed rule.
  PipelineSpec seed_and_bad_stopping = offline_spec(PeltConfig{StoppingKnownK{2}, 2, 1000}, StoppingKnownK{3});
  seed_and_bad_stopping.seed = 7;
  // The only refusal expected for this spec is the seed rule, which accepts a seed for WBS
  // detectors alone.
  PipelineSpec seed_with_pelt = offline_spec(PeltConfig{}, kBic);
  seed_with_pelt.seed = 7;
  // An online detector carrying an L2 cost and a stopping rule is refused for the cost first.
  PipelineSpec online_with_cost;
  online_with_cost.detector = OnlineDetectorChoice{};
  online_with_cost.cost = CostConfig::L2;
  online_with_cost.stopping = kBic;
  // With the cost set to None, the stopping rule is the only thing left for the online check to
  // refuse.
  PipelineSpec online_with_stopping;
  online_with_stopping.detector = OnlineDetectorChoice{};
  online_with_stopping.cost = CostConfig::None;
  online_with_stopping.stopping = kBic;

  // Mismatches are reported with both renderings, for example detector.stopping=KnownK(2) and
  // pipeline.stopping=KnownK(3). Penalty paths are compared in order and by length. Manual values
  // are compared by value, so Manual(2.5) is refused against Manual(1e16), and NaN is refused even
  // against NaN.
  const RefusalCase cases[] = {
      // The cost is looked at before the stopping rule.
      {"no cost, no stopping", no_cost_no_stopping, "offline pipeline requires a concrete offline cost"},
      // The detector's own stopping does not stand in for the pipeline's.
      {"no stopping", offline_spec(PeltConfig{}, std::nullopt), "offline pipeline requires stopping configuration"},
      {"pelt known counts differ", offline_spec(PeltConfig{StoppingKnownK{2}, 2, 1000}, StoppingKnownK{3}),
       "offline pipeline has inconsistent stopping configuration for detector=pelt: detector.stopping=KnownK(2), "
       "pipeline.stopping=KnownK(3)"},
      {"binseg variants differ", offline_spec(BinSegConfig{kBic, 0, 1000}, StoppingKnownK{1}),
       "offline pipeline has inconsistent stopping configuration for detector=binseg: "
       "detector.stopping=Penalized(BIC), pipeline.stopping=KnownK(1)"},
      {"fpop path order differs",
       offline_spec(FpopConfig{StoppingPenaltyPath{{PenaltyBIC{}, PenaltyAIC{}}}, 2, 1000},
                    StoppingPenaltyPath{{PenaltyAIC{}, PenaltyBIC{}}}),
       "offline pipeline has inconsistent stopping configuration for detector=fpop: "
       "detector.stopping=PenaltyPath([BIC, AIC]), pipeline.stopping=PenaltyPath([AIC, BIC])"},
      {"segneigh path lengths differ",
       offline_spec(DynpConfig{StoppingPenaltyPath{{PenaltyBIC{}}}, 1000},
                    StoppingPenaltyPath{{PenaltyBIC{}, PenaltyManual{2.5}}}),
       "offline pipeline has inconsistent stopping configuration for detector=segneigh (dynp): "
       "detector.stopping=PenaltyPath([BIC]), pipeline.stopping=PenaltyPath([BIC, Manual(2.5)])"},
      {"wbs manual values differ",
       offline_spec(WbsConfig{std::nullopt, StoppingPenalized{PenaltyManual{2.5}}, 2, 0, 1000,
                              WbsIntervalStrategy::Random},
                    StoppingPenalized{PenaltyManual{1e16}}),
       "offline pipeline has inconsistent stopping configuration for detector=wbs: "
       "detector.stopping=Penalized(Manual(2.5)), pipeline.stopping=Penalized(Manual(1e16))"},
      // A NaN penalty never equals itself, so even an identical rule is refused.
      {"nan manual", offline_spec(PeltConfig{StoppingPenalized{PenaltyManual{nan}}, 2, 1000},
                                  StoppingPenalized{PenaltyManual{nan}}),
       "offline pipeline has inconsistent stopping configuration for detector=pelt: "
       "detector.stopping=Penalized(Manual(NaN)), pipeline.stopping=Penalized(Manual(NaN))"},
      // The stopping check comes before the seed check.
      {"seed after stopping", seed_and_bad_stopping,
       "offline pipeline has inconsistent stopping configuration for detector=pelt: detector.stopping=KnownK(2), "
       "pipeline.stopping=KnownK(3)"},
      {"seed with pelt", seed_with_pelt, "offline pipeline seed is only supported for detector=wbs"},
      {"online with a cost", online_with_cost, "online pipeline must use CostConfig::None"},
      {"online with stopping", online_with_stopping, "online pipeline must not include stopping configuration"},
  };
  // Every spec must be refused. The whole displayed error is compared, not only the message, so a
  // different error kind with the same text still fails the case.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.spec.to_pipeline_config();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), LunorError::invalid_input(c.message).display());
  }
}

TEST(PipelineSpecChecks, ConsistentSpecificationsResolveUnchanged) {
  Constraints constraints;
  constraints.jump = 3;
  constraints.min_segment_len = 4;
  // PeltConfig's positional fields here are the stopping rule, params_per_segment (5) and
  // cancel_check_every (17). The assertions below expect all three to come back exactly as they
  // were given.
  PipelineSpec spec = offline_spec(PeltConfig{StoppingPenalized{PenaltyManual{10.0}}, 5, 17},
                                   StoppingPenalized{PenaltyManual{10.0}});
  spec.cost = CostConfig::Nig;
  spec.constraints = constraints;
  auto r = spec.to_pipeline_config();
  ASSERT_TRUE(r.ok()) << r.error().display();
  // std::get throws std::bad_variant_access if the result were the online alternative, which also
  // fails the test.
  const auto& offline = std::get<OfflinePipelineConfig>(*r);
  EXPECT_EQ(offline.cost, CostConfig::Nig);
  EXPECT_EQ(offline.constraints.jump, 3u);
  EXPECT_EQ(offline.constraints.min_segment_len, 4u);
  const auto& pelt = std::get<PeltConfig>(offline.detector);
  EXPECT_EQ(pelt.stopping, (Stopping{StoppingPenalized{PenaltyManual{10.0}}}));
  EXPECT_EQ(pelt.params_per_segment, 5u);
  EXPECT_EQ(pelt.cancel_check_every, 17u);

  // The specification's seed replaces the WBS configuration's own; without
  // one the configuration keeps its seed.
  const WbsConfig wbs{5, StoppingKnownK{2}, 3, 11, 9, WbsIntervalStrategy::Stratified};
  // In this WbsConfig, num_intervals is 5, the stopping is KnownK(2), params_per_segment is 3, the
  // WBS seed is 11, cancel_check_every is 9 and the strategy is Stratified. The spec's seed of 7
  // should change only the seed.
  PipelineSpec seeded = offline_spec(wbs, StoppingKnownK{2});
  seeded.seed = 7;
  auto s7 = seeded.to_pipeline_config();
  ASSERT_TRUE(s7.ok()) << s7.error().display();
  const auto& w7 = std::get<WbsConfig>(std::get<OfflinePipelineConfig>(*s7).detector);
  EXPECT_EQ(w7.seed, 7u);
  EXPECT_EQ(w7.num_intervals, std::optional<std::uint64_t>(5));
  EXPECT_EQ(w7.params_per_segment, 3u);
  EXPECT_EQ(w7.cancel_check_every, 9u);
  EXPECT_EQ(w7.interval_strategy, WbsIntervalStrategy::Stratified);
  // to_pipeline_config leaves the spec untouched: the spec still holds seed 7, and the detector
  // stored inside it still holds 11.
  EXPECT_EQ(seeded.seed, std::optional<std::uint64_t>(7));  // the specification is not changed
  EXPECT_EQ(std::get<WbsConfig>(std::get<OfflineDetectorConfig>(seeded.detector)).seed, 11u);
  // With no seed on the spec, the resolved WBS configuration keeps its own seed, 11.
  auto own = offline_spec(wbs, StoppingKnownK{2}).to_pipeline_config();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(std::get<WbsConfig>(std::get<OfflinePipelineConfig>(*own).detector).seed, 11u);

  // An online Bocpd choice with a Poisson model and a maximum run length of 50 passes because its
  // cost is None and it has no stopping rule. Its fields are expected to come back unchanged.
  PipelineSpec online;
  online.detector = OnlineDetectorChoice{OnlineDetectorKind::Bocpd, OnlineObservationModel::Poisson, 50};
  online.cost = CostConfig::None;
  auto o = online.to_pipeline_config();
  ASSERT_TRUE(o.ok()) << o.error().display();
  const auto& choice = std::get<OnlinePipelineConfig>(*o).detector;
  EXPECT_EQ(choice.observation, OnlineObservationModel::Poisson);
  EXPECT_EQ(choice.max_run_length, 50u);
}

}  // namespace
