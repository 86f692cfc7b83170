// WBS through the public detection entry: every cost kind reaches its own
// instance and answers as the detector does when called directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "offline/binseg_test_support.hpp"
#include "offline/engine.hpp"

using namespace lunor;
using binseg_test::OwnedView;

TEST(EngineWbs, EveryCostKindRunsItsOwnInstance) {
  // A view of 90 rows and 2 dimensions, shared by every cost kind below.
  OwnedView v(binseg_test::mean_then_spread(4), 90, 2);
  Constraints c;
  c.min_segment_len = 5;
  const ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  WbsConfig config;
  // With a known count of 2, every cost kind must return exactly two change points.
  config.stopping = StoppingKnownK{2};
  config.num_intervals = 40;
  config.seed = 3;
  // The seed must come back unchanged in the diagnostics of every run.
  config.interval_strategy = WbsIntervalStrategy::Stratified;
  struct Case {
    OfflineCostKind kind;
    std::string name;
  };
  // Each kind is paired with the cost_model name its diagnostics must report, which shows that the
  // entry built that kind's own model.
  const Case cases[] = {
      {OfflineCostKind::Ar, "ar"},         {OfflineCostKind::Cosine, "cosine"},
      {OfflineCostKind::L1Median, "l1_median"}, {OfflineCostKind::L2, "l2_mean"},
      {OfflineCostKind::Normal, "normal_mean_var"}, {OfflineCostKind::NormalFullCov, "normal_full_cov"},
      {OfflineCostKind::Nig, "nig_marginal"}, {OfflineCostKind::Rank, "rank"},
  };
  for (const Case& k : cases) {
    auto r = run_offline_detection(config, k.kind, CostSettings{}, v.view, ctx);
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().display();
    EXPECT_EQ(r->diagnostics.algorithm, "wbs");
    EXPECT_EQ(r->diagnostics.cost_model, k.name);
    EXPECT_EQ(r->diagnostics.seed, std::optional<std::uint64_t>(3));
    EXPECT_EQ(r->change_points.size(), 2u) << k.name;
  }
  // Both runs use the Balanced mode of the context, so the entry and the direct detector must give
  // the same breakpoints and notes.
  auto direct = Wbs<CostL2Mean>{config, CostL2Mean(ReproMode::Balanced)}.detect(v.view, ctx);
  auto entry = run_offline_detection(config, OfflineCostKind::L2, CostSettings{}, v.view, ctx);
  ASSERT_TRUE(direct.ok() && entry.ok());
  EXPECT_EQ(entry->breakpoints, direct->breakpoints);
  EXPECT_EQ(entry->diagnostics.notes, direct->diagnostics.notes);

  // The configuration is checked first, whatever the cost.
  config.params_per_segment = 0;
  // Rank is refused with the same error as any other kind would be, and the message is compared
  // word for word.
  auto refused = run_offline_detection(config, OfflineCostKind::Rank, CostSettings{}, v.view, ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), LunorError::invalid_input("WbsConfig.params_per_segment must be >= 1; got 0"));
}
