// The known-k penalty search: its bracketing on a scripted probe (every
// branch, constant and message), then on the real kernel for every cost
// model against the brute-force best segmentation with exactly k changes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

const Instant kNow = MonotonicClock::now();
constexpr double kStart = 0x1p-52;

// A probe whose change count is a step function of beta; it records the
// betas it ran at and the constraints it saw.
struct ScriptedProbe {
  explicit ScriptedProbe(std::function<std::uint64_t(double)> f) : count(std::move(f)) {}

  std::function<std::uint64_t(double)> count;
  std::vector<double> betas;
  std::optional<std::uint64_t> seen_max;

  Result<KernelResult> operator()(const ValidatedConstraints& vc, double beta) {
    betas.push_back(beta);
    seen_max = vc.max_change_points;
    KernelResult r;
    r.change_count = count(beta);
    return r;
  }
};

Result<KnownKSearchResult> search(ScriptedProbe& probe, std::uint64_t k,
                                  std::optional<std::uint64_t> max_change_points = std::nullopt) {
  ValidatedConstraints vc;
  vc.max_change_points = max_change_points;
  return partition::known_k_search(vc, k, std::ref(probe));
}

TEST(KnownKSearch, FirstProbeAtTheStartingBeta) {
  ScriptedProbe probe{[](double) { return std::uint64_t{3}; }};
  auto r = search(probe, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->selected_beta, kStart);
  EXPECT_EQ(r->iterations, 1u);

  ScriptedProbe short_probe{[](double) { return std::uint64_t{2}; }};
  EXPECT_EQ(search(short_probe, 3).error(),
            LunorError::invalid_input("KnownK exact solution unreachable: requested k=3, but smallest tested penalty "
                                      "beta=0.0000000000000002220446049250313 produced only 2 changes"));
  EXPECT_EQ(short_probe.betas.size(), 1u);
}

// The count reaches k during doubling: the selected beta is 2^(j-52) after j
// doublings and the search made 1 + j probes.
TEST(KnownKSearch, DoublingHitsKAtAPowerOfTwo) {
  ScriptedProbe probe{[](double beta) { return beta < 0x1p-40 ? std::uint64_t{9} : std::uint64_t{4}; }};
  auto r = search(probe, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->selected_beta, 0x1p-40);
  EXPECT_EQ(r->iterations, 13u);
  EXPECT_EQ(text::display(r->selected_beta), "0.0000000000009094947017729282");
}

// Data of a large scale needs a beta beyond 2^28 before a single change is
// too dear; the doubling goes on instead of giving up there.
TEST(KnownKSearch, DoublingContinuesPastTwoToTheTwentyEight) {
  ScriptedProbe probe{[](double beta) { return beta < 0x1p40 ? std::uint64_t{7} : std::uint64_t{1}; }};
  auto r = search(probe, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->selected_beta, 0x1p40);
  EXPECT_EQ(r->iterations, 93u);
}

// With the count above k at every finite beta, the doubling stops at the
// first beta that is no longer finite.
TEST(KnownKSearch, BracketingOverflowsWhenNoFiniteBetaIsEnough) {
  ScriptedProbe probe{[](double) { return std::uint64_t{5}; }};
  EXPECT_EQ(search(probe, 2).error(),
            LunorError::invalid_input(
                "KnownK exact solution unreachable: penalty bracketing overflowed while searching for k=2"));
  ASSERT_EQ(probe.betas.size(), 1076u);
  EXPECT_EQ(probe.betas.back(), 0x1p1023);
}

TEST(KnownKSearch, BisectionFindsANarrowWindow) {
  // Exactly 2 changes for beta in [3, 3.5): doubling jumps from 2 (count
  // 5) to 4 (count 1), then bisection narrows down.
  ScriptedProbe probe{[](double beta) {
    return beta < 3.0 ? std::uint64_t{5} : beta < 3.5 ? std::uint64_t{2} : std::uint64_t{1};
  }};
  auto r = search(probe, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r->selected_beta, 3.0);
  EXPECT_LT(r->selected_beta, 3.5);
  EXPECT_EQ(r->iterations, probe.betas.size());
  // The first bisection step runs from the starting beta: its midpoint is
  // hi / 2 once hi >= 2, the beta of the previous doubling again.
  const std::size_t doublings = 54;  // 2^-52 ... 2^2 = 4
  ASSERT_GT(probe.betas.size(), doublings + 1);
  EXPECT_EQ(probe.betas[doublings], 4.0);
  EXPECT_EQ(probe.betas[doublings + 1], (4.0 - kStart) * 0.5 + kStart);
  EXPECT_EQ(probe.betas[doublings + 1], 2.0);
}

TEST(KnownKSearch, BisectionFailureShowsTheClosestBracket) {
  // The count jumps from 3 straight to 1 at beta = 5: no beta gives 2.
  ScriptedProbe probe{[](double beta) { return beta < 5.0 ? std::uint64_t{3} : std::uint64_t{1}; }};
  auto r = search(probe, 2);
  ASSERT_FALSE(r.ok());
  // The bracket closes on neighbouring doubles around 5, or after 64 steps.
  const double lo = std::nextafter(5.0, 0.0);
  EXPECT_EQ(r.error(), LunorError::invalid_input(text::format(
                           "KnownK exact solution unreachable: requested k=2, bracketed counts were low_beta={} -> 3 "
                           "changes and high_beta={} -> 1 changes",
                           lo, 5.0)));
  EXPECT_LE(probe.betas.size(), 1u + 55u + 64u);
}

// Every bisection step halves the bracket, so a monotone count closes it
// within about 54 steps; the allowance of 64 binds when the answers drive
// the high end down towards the starting beta instead.
TEST(KnownKSearch, BisectionStopsAfterSixtyFourProbes) {
  std::size_t calls = 0;
  ScriptedProbe probe{[&](double beta) {
    ++calls;
    if (calls <= 63) return beta < 0x1p10 ? std::uint64_t{4} : std::uint64_t{2};  // 1 + 62 doublings
    return std::uint64_t{2};
  }};
  auto r = search(probe, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(probe.betas.size(), 63u + 64u);
  EXPECT_EQ(r.error(), LunorError::invalid_input(text::format(
                           "KnownK exact solution unreachable: requested k=3, bracketed counts were low_beta={} -> 4 "
                           "changes and high_beta={} -> 2 changes",
                           kStart, probe.betas.back())));
}

TEST(KnownKSearch, GuardAgainstMaxChangePointsComesFirst) {
  ScriptedProbe probe{[](double) { return std::uint64_t{2}; }};
  EXPECT_EQ(search(probe, 3, 2).error(),
            LunorError::invalid_input("KnownK=3 exceeds constraints.max_change_points=2"));
  EXPECT_TRUE(probe.betas.empty());
  // k equal to the limit runs, and the probes run without the limit.
  ScriptedProbe equal{[](double beta) { return beta < 1.0 ? std::uint64_t{6} : std::uint64_t{2}; }};
  ASSERT_TRUE(search(equal, 2, 2).ok());
  EXPECT_FALSE(equal.seen_max.has_value());
}

TEST(KnownKSearch, AFailingProbeEndsTheSearchUncounted) {
  int calls = 0;
  ValidatedConstraints vc;
  auto r = partition::known_k_search(vc, 1, [&](const ValidatedConstraints&, double) -> Result<KernelResult> {
    if (++calls == 3) return LunorError::cancelled();
    KernelResult k;
    k.change_count = 4;
    return k;
  });
  EXPECT_EQ(r.error(), LunorError::cancelled());
  EXPECT_EQ(calls, 3);
}

// ---- the real kernel ---------------------------------------------------------------------------

template <class M>
class KnownKAllModels : public ::testing::Test {};
TYPED_TEST_SUITE(KnownKAllModels, AllModels);

// The interval of betas at which the best segmentation has exactly k
// changes, from the best cost with each number of changes: empty when k is
// not on the lower hull of those costs.
std::pair<double, double> beta_window(const std::vector<double>& best_cost, std::size_t k) {
  double lower = 0.0;
  double upper = INFINITY;
  for (std::size_t j = 0; j < best_cost.size(); ++j) {
    if (j == k || !std::isfinite(best_cost[j])) continue;
    const double slope = (best_cost[j] - best_cost[k]) / (static_cast<double>(k) - static_cast<double>(j));
    if (j < k) upper = std::min(upper, slope);
    if (j > k) lower = std::max(lower, slope);
  }
  return {lower, upper};
}

TYPED_TEST(KnownKAllModels, ReachableCountsAreFoundExactly) {
  const TypeParam model = Model<TypeParam>::make();
  std::mt19937_64 rng(41);
  int checked = 0;
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(8, 16)(rng);
    auto s = make_series(piecewise(n, 1, 4, 3.0, 1.0, rng()));
    Constraints c;
    c.min_segment_len = 2;
    const ValidatedConstraints vc = validated(c, n);
    auto cache = model.precompute(*s->view, vc.cache_policy);
    ASSERT_TRUE(cache.ok());
    // Segment costs alone (beta 0 would be refused; the objective minus
    // beta times the count is the cost sum).
    std::vector<double> best_cost;
    for (std::uint64_t k = 0; k <= vc.effective_candidates.size(); ++k) {
      const BruteBest b = brute_force(model, *cache, vc, 1.0, std::nullopt, k);
      best_cost.push_back(std::isfinite(b.objective) ? b.objective - static_cast<double>(k) : INFINITY);
    }
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    for (std::uint64_t k = 1; k < best_cost.size(); ++k) {
      if (!std::isfinite(best_cost[k])) continue;
      DetectCounters counters;
      auto r = pelt::run_known_k_search(model, *cache, n, vc, k, 1000, ctx, kNow, counters);
      const auto [lower, upper] = beta_window(best_cost, k);
      SCOPED_TRACE(testing::Message() << "round " << round << " n=" << n << " k=" << k);
      if (r.ok()) {
        EXPECT_EQ(r->result.change_count, k);
        EXPECT_EQ(r->result.breakpoints.size(), k + 1);
        EXPECT_LE(r->iterations, 1u + 1076u + 64u);
        // The result is the unpruned pass at the selected beta, whole.
        DetectCounters again;
        auto direct = pelt::run_pelt_penalized(model, *cache, n, vc, false, r->selected_beta, 1000, ctx, kNow, again);
        ASSERT_TRUE(direct.ok());
        EXPECT_EQ(direct->breakpoints, r->result.breakpoints);
        EXPECT_EQ(direct->objective, r->result.objective);
        EXPECT_EQ(direct->run_cost_evals, r->result.run_cost_evals);
        // All probes count towards the run's totals.
        EXPECT_EQ(counters.cost_evals, again.cost_evals * r->iterations);
        const BruteBest best_k = brute_force(model, *cache, vc, 1.0, std::nullopt, k);
        if (best_k.unique) {
          EXPECT_EQ(r->result.breakpoints, best_k.breakpoints);
        }
        ++checked;
      } else {
        // Only a count without a comfortable window of betas may be missed.
        EXPECT_FALSE(upper > 2.0 * lower && upper > 1e-12) << r.error().display() << " window " << lower << ".."
                                                           << upper;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      }
    }
  }
  EXPECT_GT(checked, 10);
}

// A series of a large scale: at beta 2^28 the noise alone still pays for
// many changes, so the search has to double further to reach one change.
TEST(KnownK, LargeScaleDataStillBrackets) {
  Prepared p(piecewise(40, 1, 20, 1e7, 1e5, 5));
  DetectCounters counters;
  auto at_limit = pelt::run_pelt_penalized(p.model, *p.cache, 40, p.vc, false, 0x1p28, 1000, p.ctx, kNow, counters);
  ASSERT_TRUE(at_limit.ok());
  ASSERT_GT(at_limit->change_count, 1u);
  auto r = pelt::run_known_k_search(p.model, *p.cache, 40, p.vc, 1, 1000, p.ctx, kNow, counters);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->result.breakpoints, (std::vector<std::uint64_t>{20, 40}));
  EXPECT_GT(r->selected_beta, 0x1p28);
  auto by_fpop = fpop::run_known_k_search(p.model, *p.cache, 40, p.vc, 1, 1000, p.ctx, kNow, counters);
  ASSERT_TRUE(by_fpop.ok());
  EXPECT_EQ(by_fpop->selected_beta, r->selected_beta);
  EXPECT_EQ(by_fpop->iterations, r->iterations);
}

TEST(KnownK, MoreChangesThanPositionsFailAfterOneProbe) {
  // Candidates 4 and 8.
  Prepared p(piecewise(10, 1, 3, 5.0, 1.0, 6), constraints_with([](Constraints& c) { c.jump = 4; }));
  DetectCounters counters;
  auto r = pelt::run_known_k_search(p.model, *p.cache, 10, p.vc, 3, 1000, p.ctx, kNow, counters);
  EXPECT_EQ(r.error(),
            LunorError::invalid_input("KnownK exact solution unreachable: requested k=3, but smallest tested penalty "
                                      "beta=0.0000000000000002220446049250313 produced only 2 changes"));
  // One unpruned pass over the targets 4, 8, 10: 1 + 2 + 3 evaluations.
  EXPECT_EQ(counters.cost_evals, 6u);
}

// The budgets bound the search as a whole: an evaluation budget that one
// probe fits but the search does not fails in a later probe.
TEST(KnownK, BudgetsCoverEveryProbe) {
  Prepared free(piecewise(30, 1, 6, 2.0, 1.0, 8));
  DetectCounters one;
  ASSERT_TRUE(
      pelt::run_pelt_penalized(free.model, *free.cache, 30, free.vc, false, 1.0, 1000, free.ctx, kNow, one).ok());
  DetectCounters all;
  auto found = pelt::run_known_k_search(free.model, *free.cache, 30, free.vc, 2, 1000, free.ctx, kNow, all);
  ASSERT_TRUE(found.ok());
  ASSERT_GT(found->iterations, 2u);
  Constraints c;
  c.max_cost_evals = one.cost_evals + 1;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  DetectCounters counters;
  auto r = pelt::run_known_k_search(free.model, *free.cache, 30, free.vc, 2, 1000, ctx, kNow, counters);
  EXPECT_EQ(r.error(), LunorError::resource_limit(text::format(
                           "constraints.max_cost_evals exceeded: used={}, limit={}, budget_mode=HardFail",
                           one.cost_evals + 2, one.cost_evals + 1)));
}

}  // namespace
