// The run controls reach every search while it works: with the paced checks
// pushed out of reach, the step clock alone must bring the environment's
// poll (where a pending Ctrl-C is seen) and the time budget, and inside a
// step that does much work, not only after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/counting_poll.hpp"
#include "offline/binseg_test_support.hpp"
#include "offline/engine.hpp"
#include "offline/wbs_search.hpp"

using namespace lunor;
using binseg_test::OwnedView;
using lunor::testing::CountingPoll;

namespace {

// Far beyond any iteration count of these runs: no paced check comes.
constexpr std::uint64_t kNeverPaced = std::uint64_t{1} << 40;

// n rows in two dimensions, levels shifting at n/3 and 2n/3.
std::vector<double> three_levels(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x;
  for (std::uint64_t t = 0; t < n; ++t) {
    const double level = t < n / 3 ? 0.0 : (t < 2 * n / 3 ? 3.0 : -2.0);
    x.push_back(level + noise(rng));
    x.push_back(1.0 - level + noise(rng));
  }
  return x;
}

struct CostCase {
  OfflineCostKind kind;
  const char* name;
};
constexpr CostCase kCosts[] = {
    {OfflineCostKind::Ar, "ar"},         {OfflineCostKind::Cosine, "cosine"},
    {OfflineCostKind::L1Median, "l1"},   {OfflineCostKind::L2, "l2"},
    {OfflineCostKind::Normal, "normal"}, {OfflineCostKind::NormalFullCov, "normal_full_cov"},
    {OfflineCostKind::Nig, "nig"},       {OfflineCostKind::Rank, "rank"},
};

std::vector<std::pair<const char*, OfflineDetectorConfig>> detectors() {
  const Stopping two = StoppingKnownK{2};
  PeltConfig pelt;
  pelt.stopping = two;
  pelt.cancel_check_every = kNeverPaced;
  FpopConfig fpop;
  fpop.stopping = two;
  fpop.cancel_check_every = kNeverPaced;
  WbsConfig wbs;
  wbs.stopping = two;
  wbs.cancel_check_every = kNeverPaced;
  wbs.num_intervals = 60;
  return {{"pelt", pelt},
          {"binseg", BinSegConfig{two, 2, kNeverPaced}},
          {"fpop", fpop},
          {"wbs", wbs},
          {"segneigh", DynpConfig{two, kNeverPaced}}};
}

}  // namespace

// Every detector over every cost model asks the poll although no paced check
// comes, ends Cancelled when it reports a pending interrupt, and answers as
// without a poll when it reports none.
TEST(RunControlsReach, EveryDetectorAndCostAsksThePollOnItsOwn) {
  OwnedView v(three_levels(300, 5), 300, 2);
  Constraints c;
  c.min_segment_len = 5;
  for (const auto& [detector, config] : detectors()) {
    for (const CostCase& cost : kCosts) {
      if (std::holds_alternative<FpopConfig>(config) && cost.kind != OfflineCostKind::L2) continue;
      const std::string what = std::string(detector) + " " + cost.name;
      const ExecutionContext plain(c, ReproMode::Balanced, BudgetMode::HardFail);
      const auto expected = run_offline_detection(config, cost.kind, CostSettings{}, v.view, plain);
      ASSERT_TRUE(expected.ok()) << what << ": " << expected.error().display();

      CountingPoll quiet(lunor::testing::kNeverFires);
      ExecutionContext watched(c, ReproMode::Balanced, BudgetMode::HardFail);
      watched.interrupt = &quiet;
      const auto same = run_offline_detection(config, cost.kind, CostSettings{}, v.view, watched);
      ASSERT_TRUE(same.ok()) << what << ": " << same.error().display();
      EXPECT_EQ(same->breakpoints, expected->breakpoints) << what;
      EXPECT_EQ(same->diagnostics.notes, expected->diagnostics.notes) << what;
      EXPECT_GE(quiet.asked, 1u) << what;

      CountingPoll pending(1);
      ExecutionContext interrupted(c, ReproMode::Balanced, BudgetMode::HardFail);
      interrupted.interrupt = &pending;
      const auto stopped = run_offline_detection(config, cost.kind, CostSettings{}, v.view, interrupted);
      ASSERT_FALSE(stopped.ok()) << what;
      EXPECT_EQ(stopped.error(), LunorError::cancelled()) << what;
    }
  }
}

namespace {

using ScanOutcome = std::pair<Status, std::uint64_t>;

// The root split scan of binary segmentation, or of WBS over the single
// interval [0, n), under a pending interrupt and no paced check: the status
// and the evaluations counted when it stopped.
template <OfflineCostKind K>
ScanOutcome interrupted_root_scan(bool wild, const CostSettings& settings, const TimeSeriesView& view,
                                  const ValidatedConstraints& vc) {
  using C = typename CostKindTraits<K>::type;
  const C model = CostKindTraits<K>::make(settings);
  CountingPoll pending(1);
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.interrupt = &pending;
  const auto cache = model.precompute(view, vc.cache_policy);
  EXPECT_TRUE(cache.ok());
  binseg::SearchState state;
  state.every = kNeverPaced;
  state.started = MonotonicClock::now();
  const binseg::SearchInputs<C> in{model, *cache, vc, ctx};
  Status status;
  if (wild) {
    const std::vector<wbs::Interval> whole{{0, view.n()}};
    status = wbs::add_segment_to_frontier(state, wbs::SearchInputs<C>{in, whole}, 0, view.n(), 0);
  } else {
    status = binseg::add_segment_to_frontier(state, in, 0, view.n(), 0);
  }
  return {status, state.counters.cost_evals};
}

}  // namespace

// A scan whose work is long (many candidates over the models answered from
// prefix sums; few candidates, but long segments, under L1 and AR above
// order 1, which read every value of a segment) sees a pending interrupt
// before its last candidate is evaluated.
TEST(RunControlsReach, APendingInterruptIsSeenInsideALongSplitScan) {
  constexpr std::uint64_t n = 20000;
  OwnedView v(three_levels(n, 9), n, 2);
  CostSettings order_three;
  order_three.ar_order = 3;
  struct Case {
    const char* name;
    std::uint64_t jump;
    CostSettings settings;
    ScanOutcome (*scan)(bool, const CostSettings&, const TimeSeriesView&, const ValidatedConstraints&);
  };
  const Case cases[] = {
      {"l1", 100, {}, interrupted_root_scan<OfflineCostKind::L1Median>},
      {"ar order 3", 100, order_three, interrupted_root_scan<OfflineCostKind::Ar>},
      {"l2", 1, {}, interrupted_root_scan<OfflineCostKind::L2>},
      {"normal", 1, {}, interrupted_root_scan<OfflineCostKind::Normal>},
      {"normal_full_cov", 1, {}, interrupted_root_scan<OfflineCostKind::NormalFullCov>},
      {"cosine", 1, {}, interrupted_root_scan<OfflineCostKind::Cosine>},
      {"rank", 1, {}, interrupted_root_scan<OfflineCostKind::Rank>},
      {"nig", 1, {}, interrupted_root_scan<OfflineCostKind::Nig>},
      {"ar", 1, {}, interrupted_root_scan<OfflineCostKind::Ar>},
  };
  for (const Case& k : cases) {
    Constraints c;
    c.jump = k.jump;
    const auto vc = validate_constraints(c, n);
    ASSERT_TRUE(vc.ok());
    // The whole scan: the segment's own cost and two per candidate.
    const std::uint64_t whole_scan = 1 + 2 * vc->effective_candidates.size();
    for (const bool wild : {false, true}) {
      const std::string what = std::string(wild ? "wbs " : "binseg ") + k.name;
      const auto [status, evaluated] = k.scan(wild, k.settings, v.view, *vc);
      ASSERT_FALSE(status.ok()) << what;
      EXPECT_EQ(status.error(), LunorError::cancelled()) << what;
      EXPECT_LT(evaluated, whole_scan) << what;
    }
  }
}
