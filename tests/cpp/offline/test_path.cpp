// The penalty path: every beta answered as the single-penalty pass answers
// it, costs shared per target, its own input checks, cadence and messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "core/counting_poll.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

// One start instant shared by the runs that pass kNow; each call that needs a fresh start passes
// MonotonicClock::now() instead.
const Instant kNow = MonotonicClock::now();

template <class M>
class PathAllModels : public ::testing::Test {};
// Each test below runs once for every model type in AllModels, with TypeParam bound to that type.
TYPED_TEST_SUITE(PathAllModels, AllModels);

// Each state of the path is the pruned single-penalty pass for its beta;
// only the evaluation count is shared.
TYPED_TEST(PathAllModels, EveryBetaMatchesItsOwnPrunedPass) {
  const TypeParam model = Model<TypeParam>::make();
  std::mt19937_64 rng(53);
  for (int round = 0; round < 10; ++round) {
    // Series lengths are drawn from 5 to 60, so short series, where few candidates survive, are
    // covered alongside longer ones.
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(5, 60)(rng);
    // Even rounds use one dimension and odd rounds use two.
    const std::uint64_t d = round % 2 == 0 ? 1 : 2;
    auto s = make_series(piecewise(n, d, 7, 3.0, 1.0, rng()), d);
    Constraints c;
    c.min_segment_len = std::uniform_int_distribution<std::uint64_t>(1, 3)(rng);
    if (n < c.min_segment_len) continue;
    const ValidatedConstraints vc = validated(c, n);
    auto cache = model.precompute(*s->view, vc.cache_policy);
    ASSERT_TRUE(cache.ok());
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    // The betas are unsorted and 3.0 appears twice, so each result must sit at its own index and a
    // repeated beta must answer as its first use does.
    const std::vector<double> betas = {3.0, 0.2, 25.0, 3.0, 1.0};
    DetectCounters path_counters;
    // The 1000 is the step cadence of the run checks, the same value the single passes below
    // receive.
    auto path = pelt::run_pelt_penalty_path(model, *cache, n, vc, betas, 1000, ctx, kNow, path_counters);
    ASSERT_TRUE(path.ok()) << path.error().display();
    ASSERT_EQ(path->size(), betas.size());
    std::uint64_t largest = 0;
    std::uint64_t sum = 0;
    std::uint64_t considered = 0;
    std::uint64_t pruned = 0;
    for (std::size_t p = 0; p < betas.size(); ++p) {
      DetectCounters single;
      auto one = pelt::run_pelt_penalized(model, *cache, n, vc, true, betas[p], 1000, ctx, kNow, single);
      ASSERT_TRUE(one.ok());
      const KernelResult& got = (*path)[p];
      SCOPED_TRACE(::testing::Message() << "round " << round << " beta " << betas[p]);
      EXPECT_EQ(got.breakpoints, one->breakpoints);
      EXPECT_EQ(got.change_count, one->change_count);
      EXPECT_EQ(got.objective, one->objective);
      EXPECT_EQ(got.run_cost_evals, one->run_cost_evals);  // the scored count
      EXPECT_EQ(got.run_candidates_considered, one->run_candidates_considered);
      EXPECT_EQ(got.run_candidates_pruned, one->run_candidates_pruned);
      // Only the single passes' counters are summed here; the path reports its counters once for
      // the whole run.
      largest = std::max(largest, single.cost_evals);
      sum += single.cost_evals;
      considered += single.candidates_considered;
      pruned += single.candidates_pruned;
    }
    // Costs are shared per target across betas, so the path evaluates at least as much as the
    // costliest single beta, and fewer than all five passes together, since 3.0 alone repeats
    // work.
    EXPECT_GE(path_counters.cost_evals, largest);
    EXPECT_LT(path_counters.cost_evals, sum);
    // Candidates considered and pruned are kept per beta, so the path's totals equal the sums over
    // the single passes exactly.
    EXPECT_EQ(path_counters.candidates_considered, considered);
    EXPECT_EQ(path_counters.candidates_pruned, pruned);
  }
}

TEST(Path, OneBetaCostsWhatTheSinglePassCosts) {
  Prepared p(piecewise(80, 1, 9, 3.0, 1.0, 3));
  DetectCounters single;
  auto one = pelt::run_pelt_penalized(p.model, *p.cache, 80, p.vc, true, 4.0, 1000, p.ctx, kNow, single);
  ASSERT_TRUE(one.ok());
  // Both one beta and a duplicated beta must cost exactly one single pass in evaluations, while
  // candidates considered double with two betas.
  for (const std::vector<double>& betas : {std::vector<double>{4.0}, std::vector<double>{4.0, 4.0}}) {
    DetectCounters counters;
    auto path = pelt::run_pelt_penalty_path(p.model, *p.cache, 80, p.vc, betas, 1000, p.ctx, kNow, counters);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(counters.cost_evals, single.cost_evals);
    EXPECT_EQ(counters.candidates_considered, single.candidates_considered * betas.size());
    for (const KernelResult& r : *path) {
      EXPECT_EQ(r.breakpoints, one->breakpoints);
      EXPECT_EQ(r.objective, one->objective);
    }
  }
}

TEST(Path, InputChecksComeBeforeAnyWork) {
  Prepared p(piecewise(20, 1, 5, 3.0, 1.0, 4));
  RecordingProgress progress;
  // The progress recorder shows that a rejected call reports nothing before it fails.
  p.ctx.progress = &progress;
  struct Case {
    std::vector<double> betas;
    const char* pelt;
    const char* fpop;
  };
  // The first case is an empty list, and each later case shows that only the first bad index is
  // named. With {1.0, 0.0, -1.0} the message names beta[1], not the -1 at index 2. Negative zero
  // fails "> 0" and prints as -0.
  const Case cases[] = {
      {{}, "run_pelt_penalty_path requires at least one beta", "run_fpop_penalty_path requires at least one beta"},
      {{1.0, 0.0, -1.0},
       "run_pelt_penalty_path beta[1] must be finite and > 0; got 0",
       "run_fpop_penalty_path beta[1] must be finite and > 0; got 0"},
      {{-0.0}, "run_pelt_penalty_path beta[0] must be finite and > 0; got -0",
       "run_fpop_penalty_path beta[0] must be finite and > 0; got -0"},
      {{2.0, 3.0, NAN}, "run_pelt_penalty_path beta[2] must be finite and > 0; got NaN",
       "run_fpop_penalty_path beta[2] must be finite and > 0; got NaN"},
      {{INFINITY}, "run_pelt_penalty_path beta[0] must be finite and > 0; got inf",
       "run_fpop_penalty_path beta[0] must be finite and > 0; got inf"},
  };
  for (const Case& k : cases) {
    DetectCounters counters;
    EXPECT_EQ(pelt::run_pelt_penalty_path(p.model, *p.cache, 20, p.vc, k.betas, 1000, p.ctx, kNow, counters).error(),
              LunorError::invalid_input(k.pelt));
    EXPECT_EQ(fpop::run_fpop_penalty_path(p.model, *p.cache, 20, p.vc, k.betas, 1000, p.ctx, kNow, counters).error(),
              LunorError::invalid_input(k.fpop));
    // The same counters serve both detectors, so zero here means neither PELT nor FPOP evaluated a
    // cost.
    EXPECT_EQ(counters.cost_evals, 0u);
  }
  EXPECT_TRUE(progress.seen.empty());
  // The smallest positive double passes the checks and is answered.
  DetectCounters counters;
  // denorm_min is finite and greater than 0, so it passes; only zero, negatives, NaN and
  // infinities are refused.
  const std::vector<double> betas = {std::numeric_limits<double>::denorm_min()};
  auto tiny = pelt::run_pelt_penalty_path(p.model, *p.cache, 20, p.vc, betas, 1000, p.ctx, kNow, counters);
  ASSERT_TRUE(tiny.ok()) << tiny.error().display();
  EXPECT_EQ(tiny->size(), 1u);
}

// A state without an admissible start fails the whole pass, naming the
// first such beta and its index.
TEST(Path, InfeasibleStateNamesItsPenalty) {
  // Five values with a minimum segment length of 6 leave no admissible segment at t=5 for any
  // beta.
  Prepared p({0.5, 1.5, 3.0, 2.0, 7.0}, constraints_with([](Constraints& c) { c.min_segment_len = 6; }));
  DetectCounters counters;
  // The pass fails at index 0 (beta 0.25), so the second beta is never named.
  const std::vector<double> betas = {0.25, 1e-300};
  auto r = pelt::run_pelt_penalty_path(p.model, *p.cache, 5, p.vc, betas, 1000, p.ctx, kNow, counters);
  EXPECT_EQ(r.error(), LunorError::invalid_input(
                           "no feasible segmentation under constraints at t=5 for penalty_path[0] (beta=0.25); "
                           "check min_segment_len, candidate_splits/jump, and max_change_points"));
}

TEST(Path, NonFiniteValuesNameThePathIndex) {
  // Each of the two table segments costs 1e308, close to the largest double (about 1.8e308).
  Prepared p({0, 0, 0, 0}, {}, TableCost{.costs = {{{0, 2}, 1e308}, {{2, 4}, 1e308}}});
  DetectCounters counters;
  // Adding 1e308 to 1e308 overflows to inf, which is the score_no_penalty the expected message
  // reports for path index 0.
  const std::vector<double> betas = {1e308, 1.0};
  auto r = pelt::run_pelt_penalty_path(p.model, *p.cache, 4, p.vc, betas, 1000, p.ctx, kNow, counters);
  // For beta 1e308 the start 2 carries F = 1e308 into target 4.
  EXPECT_EQ(r.error(), LunorError::numerical_issue(text::format(
                           "non-finite score without penalty at t={}, tau={}, path_idx={}: F(tau)={}, "
                           "segment_cost={}, score_no_penalty={}",
                           4, 2, 0, 1e308, 1e308, INFINITY)));
}

// The runtime checks follow the step counter over (target, beta) pairs; the
// test program's step clock, held still, adds none after slow steps.
TEST(Path, ChecksArePacedByStepsOverTargetsAndBetas) {
  Constraints c;
  c.min_segment_len = 1;
  const std::vector<double> betas = {1.0, 2.0, 3.0};
  CancelToken set;
  // The token is cancelled before any run, so the first run check that executes ends the run with
  // Cancelled; the count of checks becomes visible in the outcome.
  set.cancel();
  {
    // 300 targets x 3 betas = 900 steps: no check at all with 1000.
    Prepared p(piecewise(300, 1, 30, 3.0, 1.0, 5), c);
    p.ctx.cancel = &set;
    DetectCounters counters;
    EXPECT_TRUE(pelt::run_pelt_penalty_path(p.model, *p.cache, 300, p.vc, betas, 1000, p.ctx, kNow, counters).ok());
    // With 1 every scan is preceded by a check: nothing is evaluated.
    EXPECT_EQ(pelt::run_pelt_penalty_path(p.model, *p.cache, 300, p.vc, betas, 1, p.ctx, kNow, counters).error(),
              LunorError::cancelled());
  }
  {
    // 400 targets: step 1000 is path index 0 at target position 333.
    Prepared p(piecewise(400, 1, 30, 3.0, 1.0, 6), c);
    RecordingProgress progress;
    p.ctx.cancel = &set;
    p.ctx.progress = &progress;
    DetectCounters counters;
    EXPECT_EQ(pelt::run_pelt_penalty_path(p.model, *p.cache, 400, p.vc, betas, 1000, p.ctx, kNow, counters).error(),
              LunorError::cancelled());
    // Each target takes 3 steps, so 333 targets use 999 steps. Step 1000 is the first beta at
    // target 333, where the check cancels, after progress was reported for targets 0 through 332:
    // 333 reports.
    EXPECT_EQ(progress.seen.size(), 333u);
  }
}

// The path's tables, as long as the series, are filled under the run
// controls before the first target: a pending interrupt, asked a second time
// while they are filled, and an exhausted time budget end the path with no
// cost evaluated, although no paced check comes.
TEST(Path, TableSetUpReachesThePollAndTheTimeBudgetBeforeAnyEvaluation) {
  constexpr std::uint64_t n = 3 * kPassPiece;
  const std::vector<double> betas = {1.0, 2.0};
  // 2^40 steps is far beyond any step count these runs reach, so only the checks made while
  // setting up the tables can stop them.
  constexpr std::uint64_t kNeverPaced = std::uint64_t{1} << 40;
  {
    Prepared p(piecewise(n, 1, 1000, 3.0, 1.0, 9));
    ::lunor::testing::CountingPoll pending(2);
    p.ctx.interrupt = &pending;
    DetectCounters counters;
    EXPECT_EQ(pelt::run_pelt_penalty_path(p.model, *p.cache, n, p.vc, betas, kNeverPaced, p.ctx, MonotonicClock::now(),
                                          counters)
                  .error(),
              LunorError::cancelled());
    // The run stops at the ask that reports pending and asks no more.
    EXPECT_EQ(pending.asked, 2u);
    EXPECT_EQ(counters.cost_evals, 0u);
  }
  Constraints budget;
  budget.time_budget_ms = 1;
  Prepared p(piecewise(n, 1, 1000, 3.0, 1.0, 9), budget);
  DetectCounters counters;
  // Starting 5 seconds in the past against a 1 ms budget makes the budget exceeded at the first
  // time check.
  auto late = pelt::run_pelt_penalty_path(p.model, *p.cache, n, p.vc, betas, kNeverPaced, p.ctx,
                                          MonotonicClock::now() - std::chrono::seconds(5), counters);
  ASSERT_FALSE(late.ok());
  // rfind at position 0 checks only the message prefix, because the elapsed time it reports
  // varies.
  EXPECT_EQ(late.error().message().rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u);
  EXPECT_EQ(counters.cost_evals, 0u);
}

TEST(Path, ProgressOncePerTargetEndingAtOne) {
  Prepared p(piecewise(50, 1, 8, 3.0, 1.0, 7));
  RecordingProgress progress;
  p.ctx.progress = &progress;
  DetectCounters counters;
  const std::vector<double> betas = {1.0, 5.0, 9.0, 2.0};
  ASSERT_TRUE(pelt::run_pelt_penalty_path(p.model, *p.cache, 50, p.vc, betas, 1000, p.ctx, kNow, counters).ok());
  // Progress is reported once per target, not once per target and beta: four betas still give one
  // report per built target.
  ASSERT_EQ(progress.seen.size(), pelt::build_targets(p.vc, 50).size());
  EXPECT_EQ(progress.seen.back(), 1.0f);
}

// The budget bounds distinct evaluations: a path of equal betas needs no
// more than one of them.
TEST(Path, BudgetCountsDistinctEvaluations) {
  // This context has no evaluation limit and measures what a single pass at beta 3.0 costs.
  Prepared free(piecewise(60, 1, 8, 3.0, 1.0, 8));
  DetectCounters single;
  ASSERT_TRUE(
      pelt::run_pelt_penalized(free.model, *free.cache, 60, free.vc, true, 3.0, 1000, free.ctx, kNow, single).ok());
  Constraints c;
  // The budget is set to exactly one pass's evaluations, so three equal betas, sharing their
  // costs, fit within it.
  c.max_cost_evals = single.cost_evals;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  DetectCounters counters;
  const std::vector<double> same = {3.0, 3.0, 3.0};
  EXPECT_TRUE(pelt::run_pelt_penalty_path(free.model, *free.cache, 60, free.vc, same, 1000, ctx, kNow, counters).ok());
  // With the limit one below a single pass, the same three betas must now fail.
  c.max_cost_evals = single.cost_evals - 1;
  DetectCounters over;
  EXPECT_EQ(
      pelt::run_pelt_penalty_path(free.model, *free.cache, 60, free.vc, same, 1000, ctx, kNow, over).error().kind(),
      ErrorKind::ResourceLimit);
  // The failing run still counts the evaluation that exceeded the limit: with the limit at E-1, it
  // stops at E, the single pass's count.
  EXPECT_EQ(over.cost_evals, single.cost_evals);
}

}  // namespace
