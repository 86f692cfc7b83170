// The detector over each cost model: the same greedy answer as the
// brute-force reference computed with that model's own costs, and the
// model's name and penalty defaults in the diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/results.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/binseg.hpp"
#include "offline/binseg_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;
using binseg_test::mean_then_spread;
using binseg_test::reference_binseg;

namespace {

// Each model with the settings a run would give it.
template <class M>
M make_model() {
  // The generic factory needs only the reproducibility mode; the two specializations below cover
  // models whose constructors take one more argument first.
  return M(ReproMode::Balanced);
}
template <>
CostNIGMarginal make_model<CostNIGMarginal>() {
  // A fixed prior, so every seed and every run of the suite scores segments with the same model.
  return CostNIGMarginal(NIGPrior{0.0, 1.0, 1.0, 1.0}, ReproMode::Balanced);
}
template <>
CostAR make_model<CostAR>() {
  // The extra constructor argument is held at 2 for every run, so the reference and the detector
  // see the same model.
  return CostAR(2, ReproMode::Balanced);
}

template <class M>
class BinSegModels : public ::testing::Test {};

using Models = ::testing::Types<CostL2Mean, CostL1Median, CostNormalMeanVar, CostNormalFullCov, CostCosine, CostRank,
                                CostNIGMarginal, CostAR>;
TYPED_TEST_SUITE(BinSegModels, Models);

TYPED_TEST(BinSegModels, MatchesTheReferenceGreedy) {
  using M = TypeParam;
  const M model = make_model<M>();
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    // Three different series, each 90 rows of 2 columns, so that a match cannot come from one
    // lucky input.
    OwnedView v(mean_then_spread(seed), 90, 2);
    Constraints c;
    c.min_segment_len = 5;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    // The cache is built here with the same validated constraints the detector uses, so the
    // reference scores exactly the candidates the detector sees.
    auto vc = validate_constraints(c, 90);
    ASSERT_TRUE(vc.ok());
    auto cache = model.precompute(v.view, vc->cache_policy);
    ASSERT_TRUE(cache.ok());

    // KnownK 4 asks for exactly four change points; the zero leaves the parameter count to the
    // model, which the BIC note below reports as model_default_auto.
    const BinSeg<M> known{BinSegConfig{StoppingKnownK{4}, 0, 1000}, model};
    auto r = known.detect(v.view, ctx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Beta 0 is passed only to fill the argument; with k given the reference follows the KnownK
    // loop.
    const auto want = reference_binseg(model, *cache, 90, *vc, std::uint64_t{4}, 0.0);
    EXPECT_EQ(r->breakpoints, want.breakpoints) << "seed " << seed;
    EXPECT_EQ(r->diagnostics.cost_model, std::string(M::name()));
    EXPECT_EQ(r->diagnostics.algorithm, "binseg");
    // Matching cost_evals and candidates_considered shows the detector scored the same candidates
    // as the reference, not just that it reached the same breakpoints.
    EXPECT_EQ(r->diagnostics.notes.back(),
              text::format("final_change_count=4, cost_evals={}, candidates_considered={}", want.cost_evals,
                           want.candidates_considered));

    // BIC with the model's own parameter counts.
    const BinSeg<M> penalized{BinSegConfig{StoppingPenalized{PenaltyBIC{}}, 0, 1000}, model};
    auto p = penalized.detect(v.view, ctx);
    ASSERT_TRUE(p.ok()) << p.error().display();
    // Beta is rebuilt as BIC resolves it, ln n times the model's effective parameter count for d =
    // 2; for l2_mean that count is 2d = 4, giving ln 90 * 4 ≈ 18.0.
    const double beta = std::log(90.0) * static_cast<double>(*model.penalty_effective_params(2));
    const auto pwant = reference_binseg(model, *cache, 90, *vc, std::nullopt, beta);
    EXPECT_EQ(p->breakpoints, pwant.breakpoints) << "seed " << seed;
    EXPECT_EQ(p->diagnostics.notes.front(),
              text::format("stopping=Penalized(BIC), beta={}, params_per_segment={} (model_default_auto)", beta,
                           model.penalty_params_per_segment()));
  }
}

}  // namespace
