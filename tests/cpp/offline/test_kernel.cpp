// The single-penalty pass: optimality against a brute force for every cost
// model, the tie and pruning rules, constraints, counters, budgets,
// cancellation and progress.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <bit>
#include <random>
#include <type_traits>

#include "core/manual_time.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

const Instant kNow = MonotonicClock::now();

template <class M>
Result<KernelResult> run(const M& model, const typename M::Cache& cache, const ValidatedConstraints& vc, bool prune,
                         double beta, DetectCounters& counters, const ExecutionContext& ctx,
                         std::uint64_t every = 1000) {
  return pelt::run_pelt_penalized(model, cache, vc.n, vc, prune, beta, every, ctx, kNow, counters);
}

// A random small problem: a series of 1 to 40 rows, a minimum segment length
// and a jump that keep the candidates few enough to enumerate.
struct Problem {
  std::unique_ptr<Series> series;
  Constraints constraints;
  double beta = 1.0;
};

Problem random_problem(std::mt19937_64& rng, std::uint64_t d) {
  Problem p;
  const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(1, 40)(rng);
  p.constraints.min_segment_len = std::uniform_int_distribution<std::uint64_t>(1, 4)(rng);
  p.constraints.jump = std::uniform_int_distribution<std::uint64_t>(1, 3)(rng);
  while (n / p.constraints.jump > 15) ++p.constraints.jump;
  const std::uint64_t segment = std::uniform_int_distribution<std::uint64_t>(2, 12)(rng);
  p.series = make_series(piecewise(n, d, segment, 3.0, 1.0, rng()), d);
  const double betas[] = {0.05, 0.5, 2.0, 8.0, 40.0};
  p.beta = betas[std::uniform_int_distribution<int>(0, 4)(rng)];
  return p;
}

template <class M>
class KernelAllModels : public ::testing::Test {};
TYPED_TEST_SUITE(KernelAllModels, AllModels);

// With pruning off the pass is the plain optimal-partitioning recurrence, so
// it must find the best of all admissible segmentations; its objective is
// accumulated exactly as objective_of does.
TYPED_TEST(KernelAllModels, UnprunedPassFindsTheBruteForceOptimum) {
  const TypeParam model = Model<TypeParam>::make();
  std::mt19937_64 rng(17);
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t d = (round % 3 == 2) ? 2 : 1;
    Problem p = random_problem(rng, d);
    const ValidatedConstraints vc = validated(p.constraints, p.series->n);
    auto cache = model.precompute(*p.series->view, vc.cache_policy);
    ASSERT_TRUE(cache.ok()) << cache.error().display();
    ExecutionContext ctx(p.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    DetectCounters counters;
    auto r = run(model, *cache, vc, false, p.beta, counters, ctx);
    const BruteBest best = brute_force(model, *cache, vc, p.beta, std::nullopt, std::nullopt);
    if (p.series->n < vc.min_segment_len) {
      ASSERT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    SCOPED_TRACE(::testing::Message() << "round " << round << " n=" << p.series->n << " beta=" << p.beta);
    EXPECT_EQ(r->objective, objective_of(model, *cache, r->breakpoints, p.beta));
    EXPECT_LE(r->objective, best.objective + 1e-9 * (std::fabs(best.objective) + 1.0));
    if (best.unique) {
      EXPECT_EQ(r->breakpoints, best.breakpoints);
    }
    EXPECT_EQ(r->change_count + 1, r->breakpoints.size());
    EXPECT_EQ(r->run_candidates_pruned, 0u);
    EXPECT_EQ(r->run_cost_evals, r->run_candidates_considered);
    EXPECT_EQ(counters.cost_evals, r->run_cost_evals);
  }
}

// Costs that never rise when a segment is split.
template <class M>
constexpr bool kSplittingNeverCosts = !std::is_same_v<M, CostNIGMarginal> && !std::is_same_v<M, CostAR>;

// PELT's pruning (drop a start once its score reaches F[t]) loses nothing
// when splitting a segment never raises its cost: t dominates the dropped
// start at every target it can precede, and the targets closer to t than
// the minimum segment length still see the dropped start, held. There the
// pruned pass must find the brute-force optimum too, whatever the minimum
// length. For the marginal-likelihood and autoregressive costs, where a
// split can cost more, the pruning rule may drop a start that a later
// optimum needs: the answer is then still an admissible segmentation whose
// objective is its own, never below the optimum.
TYPED_TEST(KernelAllModels, PrunedPassFindsTheOptimumWhereThePruningRuleIsExact) {
  const TypeParam model = Model<TypeParam>::make();
  std::mt19937_64 rng(29);
  int exact = 0;
  for (int round = 0; round < 80; ++round) {
    const std::uint64_t d = (round % 3 == 2) ? 2 : 1;
    Problem p = random_problem(rng, d);
    if (round % 2 == 0) p.constraints.min_segment_len = 1;
    if (p.series->n < p.constraints.min_segment_len) continue;
    const ValidatedConstraints vc = validated(p.constraints, p.series->n);
    auto cache = model.precompute(*p.series->view, vc.cache_policy);
    ASSERT_TRUE(cache.ok());
    ExecutionContext ctx(p.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    DetectCounters c1;
    DetectCounters c2;
    auto pruned = run(model, *cache, vc, true, p.beta, c1, ctx);
    auto full = run(model, *cache, vc, false, p.beta, c2, ctx);
    ASSERT_TRUE(pruned.ok()) << pruned.error().display();
    ASSERT_TRUE(full.ok());
    SCOPED_TRACE(::testing::Message() << "round " << round << " n=" << p.series->n << " beta=" << p.beta
                                    << " min_segment_len=" << vc.min_segment_len);
    EXPECT_EQ(pruned->objective, objective_of(model, *cache, pruned->breakpoints, p.beta));
    EXPECT_LE(pruned->run_cost_evals, full->run_cost_evals);
    EXPECT_EQ(c1.candidates_pruned, pruned->run_candidates_pruned);
    const BruteBest best = brute_force(model, *cache, vc, p.beta, std::nullopt, std::nullopt);
    EXPECT_GE(pruned->objective, best.objective - 1e-9 * (std::fabs(best.objective) + 1.0));
    if (kSplittingNeverCosts<TypeParam> && best.unique) {
      EXPECT_EQ(pruned->breakpoints, best.breakpoints);
      ++exact;
    }
  }
  if (kSplittingNeverCosts<TypeParam>) {
    EXPECT_GT(exact, 20);
  }
}

TEST(Kernel, RejectsInvalidBetaBeforeAnyWork) {
  Prepared p({1, 2, 3, 4});
  RecordingProgress progress;
  p.ctx.progress = &progress;
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {-1.0, "-1"}, {NAN, "NaN"}, {INFINITY, "inf"}};
  for (const auto& [beta, text] : cases) {
    DetectCounters counters;
    auto r = run(p.model, *p.cache, p.vc, true, beta, counters, p.ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LunorError::invalid_input(std::string("run_pelt_penalized requires finite beta > 0; got ") +
                                                   text));
    EXPECT_EQ(counters.cost_evals, 0u);
  }
  EXPECT_TRUE(progress.seen.empty());
  DetectCounters counters;
  auto by_fpop = fpop::run_fpop_penalized(p.model, *p.cache, 4, p.vc, true, 0.0, 1000, p.ctx, kNow, counters);
  EXPECT_EQ(by_fpop.error(), LunorError::invalid_input("run_fpop_penalized requires finite beta > 0; got 0"));
  // The smallest positive double passes.
  EXPECT_TRUE(run(p.model, *p.cache, p.vc, true, std::numeric_limits<double>::denorm_min(), counters, p.ctx).ok());
}

TEST(Kernel, SingleSegmentWhenNEqualsMinimumLength) {
  Prepared p({1.0, 4.0, 2.0}, constraints_with([](Constraints& c) { c.min_segment_len = 3; }));
  DetectCounters counters;
  const double beta = 0.1;
  auto r = run(p.model, *p.cache, p.vc, true, beta, counters, p.ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(r->change_count, 0u);
  EXPECT_EQ(r->objective, (-beta + p.model.segment_cost(*p.cache, 0, 3)) + beta);
  EXPECT_EQ(r->run_cost_evals, 1u);
  EXPECT_EQ(r->run_candidates_considered, 1u);
  EXPECT_EQ(counters.candidates_considered, 1u);
}

TEST(Kernel, InfeasibleConstraintsNameTheTarget) {
  Prepared p({1.0, 4.0, 2.0}, constraints_with([](Constraints& c) { c.min_segment_len = 4; }));
  DetectCounters counters;
  auto r = run(p.model, *p.cache, p.vc, true, 1.0, counters, p.ctx);
  EXPECT_EQ(r.error(), LunorError::invalid_input("no feasible segmentation under constraints at t=3; check "
                                                 "min_segment_len, candidate_splits/jump, and max_change_points"));
}

// Where beta is lost in rounding (beta + S == S) the chosen start scores
// exactly F[t]; it must still stay a candidate, or a later target is left
// without any start. A tiny beta gets there, and so does beta 1 on data of a
// large scale. Every form of the pass must still reach the optimum.
TEST(Kernel, ChosenStartSurvivesPruningWhenBetaIsLostInRounding) {
  std::vector<double> large = piecewise(14, 1, 5, 3.0, 1.0, 8);
  for (double& v : large) v *= 1e9;
  struct Case {
    const char* name;
    std::vector<double> values;
    double beta;
  };
  const Case cases[] = {
      {"beta 1e-300", {0.5, 1.5, 3.0, 2.0, 7.0}, 1e-300},
      {"beta 1e-20", piecewise(14, 1, 5, 3.0, 1.0, 7), 1e-20},
      {"values of order 1e9, beta 1", large, 1.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Prepared p(k.values);
    ASSERT_TRUE(p.cache.ok());
    const BruteBest best = brute_force(p.model, *p.cache, p.vc, k.beta, std::nullopt, std::nullopt);
    const double slack = 1e-9 * (std::fabs(best.objective) + 1.0);

    DetectCounters pelt_counters;
    DetectCounters fpop_counters;
    DetectCounters path_counters;
    auto pelt_run = run(p.model, *p.cache, p.vc, true, k.beta, pelt_counters, p.ctx);
    auto fpop_run =
        fpop::run_fpop_penalized(p.model, *p.cache, p.vc.n, p.vc, true, k.beta, 1000, p.ctx, kNow, fpop_counters);
    const std::vector<double> betas = {2.0, k.beta};
    auto path_run =
        pelt::run_pelt_penalty_path(p.model, *p.cache, p.vc.n, p.vc, betas, 1000, p.ctx, kNow, path_counters);
    ASSERT_TRUE(pelt_run.ok()) << pelt_run.error().display();
    ASSERT_TRUE(fpop_run.ok()) << fpop_run.error().display();
    ASSERT_TRUE(path_run.ok()) << path_run.error().display();
    for (const KernelResult* r : {&*pelt_run, &*fpop_run, &path_run->at(1)}) {
      EXPECT_LE(r->objective, best.objective + slack);
      if (best.unique) {
        EXPECT_EQ(r->breakpoints, best.breakpoints);
      }
    }
    EXPECT_EQ(path_run->at(1).breakpoints, pelt_run->breakpoints);
    EXPECT_EQ(fpop_run->breakpoints, pelt_run->breakpoints);
  }
}

// Two starts with the same objective: the smaller one becomes the
// predecessor. At target 4 the start 0 gives 1 + (5 - 1) = 5 and the start 2
// gives 1 + (2 + F[2]) with F[2] = 1 + (2 - 1) = 2, also 5.
TEST(Kernel, TiesGoToTheSmallestStart) {
  for (bool prune : {false, true}) {
    for (double cost_0_4 : {5.0, 5.5}) {
      Prepared p({0, 0, 0, 0}, {},
                 TableCost{.costs = {{{0, 2}, 2.0}, {{2, 4}, 2.0}, {{0, 4}, cost_0_4}, {{0, 3}, 9.0}}});
      DetectCounters counters;
      auto r = run(p.model, *p.cache, p.vc, prune, 1.0, counters, p.ctx);
      ASSERT_TRUE(r.ok());
      const std::vector<std::uint64_t> expected =
          cost_0_4 == 5.0 ? std::vector<std::uint64_t>{4} : std::vector<std::uint64_t>{2, 4};
      EXPECT_EQ(r->breakpoints, expected);
      EXPECT_EQ(r->objective, 5.0);
    }
  }
}

// Scores are checked before objectives, both with every operand named.
TEST(Kernel, NonFiniteScoresAndObjectivesAreReported) {
  struct Case {
    const char* name;
    std::vector<double> values;
    TableCost model;
    bool prune;
    double beta;
    LunorError want;
    std::optional<std::uint64_t> cost_evals;
  };
  const Case cases[] = {
      // F[2] = 1e308 and C(2, 4) = 1e308: their sum overflows at t = 4.
      // Targets 2 and 4: one evaluation at 2, then starts 0 and 2 at 4.
      {"score", {0, 0, 0, 0}, TableCost{.costs = {{{0, 2}, 1e308}, {{2, 4}, 1e308}}}, false, 1.0,
       LunorError::numerical_issue(text::format("non-finite score without penalty at t={}, tau={}: F(tau)={}, "
                                                "segment_cost={}, score_no_penalty={}",
                                                4, 2, 1e308, 1e308, INFINITY)),
       3},
      // A beta near the largest double: at t = 6 the start 2 (F = 0) scores
      // S = 1.5e308, and beta + S overflows.
      {"objective", {0, 0, 0, 0, 0, 0},
       TableCost{.costs = {{{0, 4}, 1.5e308}, {{0, 6}, 1.7e308}, {{2, 6}, 1.5e308}}, .per_row = 0.0}, false, 1e308,
       LunorError::numerical_issue(text::format(
           "non-finite objective at t={}, tau={}: F(tau)={}, segment_cost={}, beta={}, candidate={}", 6, 2, 0.0,
           1.5e308, 1e308, INFINITY)),
       std::nullopt},
      // A cost of -inf is not finite either.
      {"-inf cost", {0, 0, 0, 0}, TableCost{.costs = {{{0, 4}, -INFINITY}}}, true, 1.0,
       LunorError::numerical_issue("non-finite segment cost at [0, 4): -inf"), std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Prepared p(k.values, {}, k.model);
    DetectCounters counters;
    auto r = run(p.model, *p.cache, p.vc, k.prune, k.beta, counters, p.ctx);
    EXPECT_EQ(r.error(), k.want);
    if (k.cost_evals) {
      EXPECT_EQ(counters.cost_evals, *k.cost_evals);
    }
  }
}

TEST(Kernel, MaxChangePointsLimitsEveryPath) {
  for (std::uint64_t limit = 0; limit <= 3; ++limit) {
    Prepared p(piecewise(60, 1, 6, 10.0, 0.5, 3 + limit),
               constraints_with([&](Constraints& c) { c.max_change_points = limit; }));
    DetectCounters counters;
    auto r = run(p.model, *p.cache, p.vc, true, 1.0, counters, p.ctx);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_LE(r->change_count, limit);
    if (limit == 0) {
      // Only start 0 is ever feasible, so every target scores exactly one
      // start; the others are never scored, never pruned, and pile up.
      EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{60}));
      EXPECT_EQ(r->run_cost_evals, p.vc.effective_candidates.size() + 1);
      EXPECT_EQ(r->run_candidates_pruned, 0u);
    }
  }
}

// Explicit splits: only admissible candidates can become change points.
TEST(Kernel, OnlyEffectiveCandidatesBecomeChangePoints) {
  Prepared p(piecewise(30, 1, 10, 20.0, 0.1, 5),
             constraints_with([](Constraints& c) { c.candidate_splits = std::vector<std::uint64_t>{7, 11, 20, 29}; }));
  ASSERT_EQ(p.vc.effective_candidates, (std::vector<std::uint64_t>{7, 11, 20}));
  DetectCounters counters;
  auto r = run(p.model, *p.cache, p.vc, true, 1.0, counters, p.ctx);
  ASSERT_TRUE(r.ok());
  // The change at 10 falls between the candidates 7 and 11: both are taken.
  EXPECT_EQ(r->breakpoints, (std::vector<std::uint64_t>{7, 11, 20, 30}));
}

TEST(Kernel, NonFiniteCostsAreReportedWithTheirSegment) {
  // Squares of 1e200 overflow (the median is 0): the first segment scored,
  // [0, 2), costs inf.
  Prepared p({1e200, -1e200, 0.0, 0.0, 3.0});
  DetectCounters counters;
  auto r = run(p.model, *p.cache, p.vc, true, 1.0, counters, p.ctx);
  EXPECT_EQ(r.error(), LunorError::numerical_issue("non-finite segment cost at [0, 2): inf"));
  // The failed evaluation still counts; nothing after it does.
  EXPECT_EQ(counters.cost_evals, 1u);
  EXPECT_EQ(counters.candidates_considered, 0u);
}

// The cost-evaluation budget is checked in batches, yet the error and the
// counters must be those of a check at every evaluation.
TEST(Kernel, HardBudgetFailsAtTheExactEvaluation) {
  Prepared free(piecewise(200, 1, 25, 4.0, 1.0, 11));
  DetectCounters total;
  ASSERT_TRUE(run(free.model, *free.cache, free.vc, true, 5.0, total, free.ctx).ok());
  for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{57}, total.cost_evals / 2,
                              total.cost_evals - 1}) {
    Constraints c;
    c.max_cost_evals = limit;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    DetectCounters counters;
    auto r = run(free.model, *free.cache, free.vc, true, 5.0, counters, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LunorError::resource_limit(text::format(
                             "constraints.max_cost_evals exceeded: used={}, limit={}, budget_mode=HardFail",
                             limit + 1, limit)));
    EXPECT_EQ(counters.cost_evals, limit + 1);
    EXPECT_EQ(counters.candidates_considered, limit);
  }
  Constraints exact;
  exact.max_cost_evals = total.cost_evals;
  ExecutionContext ctx(exact, ReproMode::Balanced, BudgetMode::HardFail);
  DetectCounters counters;
  EXPECT_TRUE(run(free.model, *free.cache, free.vc, true, 5.0, counters, ctx).ok());
}

TEST(Kernel, SoftBudgetOnlySetsTheFlag) {
  Prepared free(piecewise(120, 1, 20, 4.0, 1.0, 12));
  DetectCounters reference;
  auto expected = run(free.model, *free.cache, free.vc, true, 5.0, reference, free.ctx);
  ASSERT_TRUE(expected.ok());
  for (std::uint64_t limit : {std::uint64_t{3}, reference.cost_evals - 1, reference.cost_evals}) {
    Constraints c;
    c.max_cost_evals = limit;
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
    DetectCounters counters;
    auto r = run(free.model, *free.cache, free.vc, true, 5.0, counters, ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->breakpoints, expected->breakpoints);
    EXPECT_EQ(counters.cost_evals, reference.cost_evals);
    EXPECT_EQ(counters.budget_exceeded, limit < reference.cost_evals);
  }
}

// Each counter starts a few steps short of the largest value; where the run
// stops, the other counters show how far it got.
TEST(Kernel, CounterOverflowsNameTheCounter) {
  Prepared p(piecewise(40, 1, 10, 4.0, 1.0, 13));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* counter;
    std::uint64_t DetectCounters::*field;
    std::uint64_t start;
    std::optional<std::uint64_t> cost_evals;
    std::optional<std::uint64_t> candidates_considered;
  };
  const Case cases[] = {
      {"cost_evals", &DetectCounters::cost_evals, kMax - 5, kMax, 5},
      {"candidates_considered", &DetectCounters::candidates_considered, kMax - 2, 3, std::nullopt},
      {"candidates_pruned", &DetectCounters::candidates_pruned, kMax, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.counter);
    DetectCounters counters;
    counters.*k.field = k.start;
    auto r = run(p.model, *p.cache, p.vc, true, 2.0, counters, p.ctx);
    EXPECT_EQ(r.error(), LunorError::resource_limit(std::string(k.counter) + " counter overflow"));
    if (k.cost_evals) {
      EXPECT_EQ(counters.cost_evals, *k.cost_evals);
    }
    if (k.candidates_considered) {
      EXPECT_EQ(counters.candidates_considered, *k.candidates_considered);
    }
  }
}

TEST(Kernel, CancellationBeforeTheFirstTargetMovesNoCounter) {
  Prepared p(piecewise(50, 1, 10, 4.0, 1.0, 14));
  CancelToken token;
  token.cancel();
  p.ctx.cancel = &token;
  DetectCounters counters;
  auto r = run(p.model, *p.cache, p.vc, true, 2.0, counters, p.ctx);
  EXPECT_EQ(r.error(), LunorError::cancelled());
  EXPECT_EQ(counters.cost_evals, 0u);
}

// The flag is read only on every cancel_check_every-th target.
TEST(Kernel, CancellationIsSeenAtTheNextScheduledCheck) {
  Prepared p(piecewise(50, 1, 10, 4.0, 1.0, 15));  // targets 2..48 and 50: 48 of them
  for (std::uint64_t every : {0, 1, 7, 1000}) {
    CancelToken token;
    CancelAfter cancel;
    cancel.token = &token;
    cancel.after = 3;  // set after the third target
    ExecutionContext ctx(p.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    ctx.cancel = &token;
    ctx.progress = &cancel;
    DetectCounters counters;
    auto r = run(p.model, *p.cache, p.vc, true, 2.0, counters, ctx, every);
    if (every == 1000) {
      EXPECT_TRUE(r.ok()) << "no check after the first target";
      continue;
    }
    EXPECT_EQ(r.error(), LunorError::cancelled());
    const std::uint64_t period = every == 0 ? 1 : every;
    const std::uint64_t stopped_at = ((3 + period - 1) / period) * period;  // first multiple >= 3
    EXPECT_EQ(cancel.seen, stopped_at) << "every=" << every;
  }
}

// Between the paced checks, steps that took over a millisecond each bring
// the cancellation check after every step. The test program's step clock is
// held still, so only a clock moved on 2 ms a reading stops this run.
TEST(Kernel, SlowStepsBringTheCancellationCheckBetweenThePacedOnes) {
  Prepared p(piecewise(50, 1, 10, 4.0, 1.0, 15));
  for (const bool slow : {false, true}) {
    ::lunor::testing::ManualTime time;
    time.per_reading = slow ? std::chrono::milliseconds(2) : std::chrono::milliseconds(0);
    const ScopedTimeSource scope(time);
    CancelToken token;
    CancelAfter cancel;
    cancel.token = &token;
    cancel.after = 3;
    ExecutionContext ctx(p.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    ctx.cancel = &token;
    ctx.progress = &cancel;
    DetectCounters counters;
    auto r = run(p.model, *p.cache, p.vc, true, 2.0, counters, ctx, 1000);
    if (!slow) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    EXPECT_EQ(r.error(), LunorError::cancelled());
    // The fourth target's step read the clock and stopped the run before its
    // progress was reported.
    EXPECT_EQ(cancel.seen, 3u);
  }
}

TEST(Kernel, ProgressReachesExactlyOneAfterEveryTarget) {
  Prepared p(piecewise(37, 1, 10, 4.0, 1.0, 16), constraints_with([](Constraints& c) { c.jump = 3; }));
  RecordingProgress progress;
  p.ctx.progress = &progress;
  DetectCounters counters;
  ASSERT_TRUE(run(p.model, *p.cache, p.vc, true, 2.0, counters, p.ctx).ok());
  const std::vector<std::uint64_t> targets = pelt::build_targets(p.vc, 37);
  ASSERT_EQ(progress.seen.size(), targets.size());
  for (std::size_t i = 0; i < progress.seen.size(); ++i) {
    EXPECT_EQ(progress.seen[i], static_cast<float>(i + 1) / static_cast<float>(targets.size()));
  }
  EXPECT_EQ(progress.seen.back(), 1.0f);
}

TEST(Kernel, TimeBudgetIsMeasuredFromTheRunStart) {
  Prepared p(piecewise(30, 1, 10, 4.0, 1.0, 17), constraints_with([](Constraints& c) { c.time_budget_ms = 5; }));
  const Instant long_ago = MonotonicClock::now() - std::chrono::seconds(1);
  {
    DetectCounters counters;
    auto r = pelt::run_pelt_penalized(p.model, *p.cache, 30, p.vc, true, 2.0, 1000, p.ctx, long_ago, counters);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ResourceLimit);
    EXPECT_EQ(r.error().message().rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u);
    EXPECT_EQ(counters.cost_evals, 0u);
  }
  {
    ExecutionContext ctx(p.constraints, ReproMode::Balanced, BudgetMode::SoftDegrade);
    DetectCounters counters;
    auto r = pelt::run_pelt_penalized(p.model, *p.cache, 30, p.vc, true, 2.0, 1000, ctx, long_ago, counters);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(counters.budget_exceeded);
  }
}

TEST(Kernel, BacktrackReportsBrokenTables) {
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(pelt::reconstruct_breakpoints(0, std::vector<std::uint64_t>{0})->breakpoints,
            (std::vector<std::uint64_t>{0}));
  auto ok = pelt::reconstruct_breakpoints(6, std::vector<std::uint64_t>{0, none, 0, none, 2, none, 4});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->breakpoints, (std::vector<std::uint64_t>{2, 4, 6}));
  EXPECT_EQ(ok->change_count, 2u);
  EXPECT_EQ(pelt::reconstruct_breakpoints(6, std::vector<std::uint64_t>{0, none, 0, none, none, none, 4}).error(),
            LunorError::invalid_input("invalid DP backtrack state: missing predecessor at t=4"));
  EXPECT_EQ(pelt::reconstruct_breakpoints(6, std::vector<std::uint64_t>{0, none, 0, none, 5, none, 4}).error(),
            LunorError::invalid_input("invalid DP backtrack state: predecessor tau=5 is not < t=4"));
}

// A described jump grid is read exactly as the listed one: the same targets,
// results and counters, single-penalty and path alike.
TEST(Kernel, DescribedGridRunsAsTheListedOne) {
  for (const std::uint64_t jump : {1u, 3u, 7u}) {
    for (const std::uint64_t min_len : {1u, 2u, 5u}) {
      SCOPED_TRACE(::testing::Message() << "jump=" << jump << " min_len=" << min_len);
      Prepared p(piecewise(61, 1, 12, 4.0, 1.0, 23), constraints_with([&](Constraints& c) {
                   c.jump = jump;
                   c.min_segment_len = min_len;
                 }));
      auto described = validate_constraints(p.constraints, 61, GridListing::Described);
      ASSERT_TRUE(described.ok());
      EXPECT_EQ(pelt::build_targets(*described, 61), pelt::build_targets(p.vc, 61));
      for (const bool prune : {true, false}) {
        DetectCounters c_listed;
        DetectCounters c_described;
        auto listed_run = run(p.model, *p.cache, p.vc, prune, 3.0, c_listed, p.ctx);
        auto described_run = run(p.model, *p.cache, *described, prune, 3.0, c_described, p.ctx);
        ASSERT_TRUE(listed_run.ok() && described_run.ok());
        EXPECT_EQ(described_run->breakpoints, listed_run->breakpoints);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(described_run->objective),
                  std::bit_cast<std::uint64_t>(listed_run->objective));
        EXPECT_EQ(described_run->run_cost_evals, listed_run->run_cost_evals);
        EXPECT_EQ(described_run->run_candidates_pruned, listed_run->run_candidates_pruned);
      }
      const std::vector<double> betas{1.0, 6.0};
      DetectCounters c_listed;
      DetectCounters c_described;
      auto listed_path = pelt::run_pelt_penalty_path(p.model, *p.cache, 61, p.vc, betas, 1000, p.ctx, kNow, c_listed);
      auto described_path =
          pelt::run_pelt_penalty_path(p.model, *p.cache, 61, *described, betas, 1000, p.ctx, kNow, c_described);
      ASSERT_TRUE(listed_path.ok() && described_path.ok());
      for (std::size_t k = 0; k < betas.size(); ++k) {
        EXPECT_EQ((*described_path)[k].breakpoints, (*listed_path)[k].breakpoints);
        EXPECT_EQ((*described_path)[k].run_cost_evals, (*listed_path)[k].run_cost_evals);
      }
      EXPECT_EQ(c_described.cost_evals, c_listed.cost_evals);
    }
  }
}

TEST(Kernel, TargetsAreTheCandidatesFollowedByN) {
  Constraints c;
  c.candidate_splits = std::vector<std::uint64_t>{3, 7};
  EXPECT_EQ(pelt::build_targets(validated(c, 10), 10), (std::vector<std::uint64_t>{3, 7, 10}));
  c.candidate_splits = std::vector<std::uint64_t>{};
  EXPECT_EQ(pelt::build_targets(validated(c, 10), 10), (std::vector<std::uint64_t>{10}));
}

// The scorer that keeps the L2 prefix values next to each start must give
// the model's segment_cost bit for bit, including residues that round below
// zero, zero-cost constant stretches and overflowed (NaN) costs.
TEST(Kernel, UnivariateL2ScorerMatchesTheModelBitForBit) {
  std::mt19937_64 rng(99);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x(400);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i < 100) {
      x[i] = 1e8 + gauss(rng) * 1e-4;  // large offset: residues round below zero
    } else if (i < 150) {
      x[i] = 3.25;  // constant
    } else if (i < 160) {
      x[i] = (i % 2 ? 1.0 : -1.0) * 1e200;  // squares overflow
    } else {
      x[i] = gauss(rng) * std::pow(10.0, static_cast<double>(i % 7));
    }
  }
  auto s = make_series(x);
  CostL2Mean model;
  auto cache = model.precompute(*s->view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  for (std::uint64_t end : {std::uint64_t{2}, std::uint64_t{57}, std::uint64_t{101}, std::uint64_t{149},
                            std::uint64_t{155}, std::uint64_t{161}, std::uint64_t{399}, std::uint64_t{400}}) {
    for (std::uint64_t first : {std::uint64_t{0}, end / 3, end - 1}) {
      std::vector<std::uint64_t> pos;
      std::vector<double> posf;
      std::vector<double> f;
      std::vector<double> sums;
      std::vector<double> squares;
      for (std::uint64_t p = first; p < end; ++p) {
        pos.push_back(p);
        posf.push_back(static_cast<double>(p));
        f.push_back(gauss(rng) * 10.0);
        sums.push_back(cache->sum_prefix[p]);
        squares.push_back(cache->sq_prefix[p]);
      }
      // The scorer may read and write its padding behind each array.
      const std::size_t count = pos.size();
      for (std::size_t k = 0; k < partition::kScorePadding; ++k) {
        pos.push_back(0);
        posf.push_back(0.0);
        f.push_back(0.0);
        sums.push_back(0.0);
        squares.push_back(0.0);
      }
      partition::StartBatch batch;
      batch.positions = pos.data();
      batch.positions_f64 = posf.data();
      batch.f = f.data();
      batch.payload[0] = sums.data();
      batch.payload[1] = squares.data();
      batch.count = count;
      std::vector<double> scores(count + partition::kScorePadding);
      const partition::ScoreSummary summary =
          partition::ScoreBatch<CostL2Mean>::score(model, *cache, batch, end, 0.5, scores.data());
      expect_scores_of_model(model, *cache, pos.data(), f.data(), count, end, 0.5, scores.data(), summary);
    }
  }
}

}  // namespace
