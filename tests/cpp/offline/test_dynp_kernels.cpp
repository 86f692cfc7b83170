/*
 * Tests the dynamic-programming segmentation kernels. These are the sweep that fills objectives
 * and backpointers for every segment count up to max_k, backtracking from those backpointers,
 * penalized selection and penalty paths over one sweep, penalty resolution, and known-count runs.
 * Exactness is checked against an exhaustive search on small L2 series. The other tests drive
 * non-finite costs, time, evaluation and memory budgets, cancellation pacing, counter overflow and
 * progress through TableCost with hand-chosen cost functions. SweepRun bundles the constraints,
 * context, counters and start instant, so each case starts a fresh sweep. Hand-built
 * DynpSweepResult values test backtracking and selection with no sweep at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/counting_poll.hpp"
#include "costs/l2.hpp"
#include "dynp_test_support.hpp"
#include "offline/dynp_kernels.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Set when AddressSanitizer is active, detected through the GCC macro or Clang's __has_feature; it
// gates the resource header and the address-space-limit test.
#define DYNP_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DYNP_TEST_UNDER_ASAN 1
#endif
#endif

#if !defined(DYNP_TEST_UNDER_ASAN)
#include <sys/resource.h>
#endif

using namespace lunor;
using namespace dynp_test;

namespace {

// Preset counter value used to force the next increment to overflow.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Backpointer value meaning no predecessor was recorded for a cell.
constexpr std::uint64_t kNone = DynpBackpointers::kNone;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Validates constraints for a series of n points and records a non-fatal test failure with the
// error text when validation fails; callers rely on validation succeeding.
ValidatedConstraints validated(const Constraints& c, std::uint64_t n) {
  auto vc = validate_constraints(c, n);
  EXPECT_TRUE(vc.ok()) << vc.error().display();
  return *vc;
}

// Builds constraints with an explicit candidate split list and a minimum segment length, which
// defaults to 2.
Constraints with_splits(std::vector<std::uint64_t> splits, std::uint64_t min_len = 2) {
  Constraints c;
  c.candidate_splits = std::move(splits);
  c.min_segment_len = min_len;
  return c;
}

// Keeps every reported fraction in order, so a test can compare the exact sequence of progress
// reports.
class RecordingProgress : public ProgressSink {
 public:
  void report(float fraction) override { seen.push_back(fraction); }
  std::vector<float> seen;
};

// One sweep over a table cost with a fresh context and counters.
struct SweepRun {
  Constraints constraints;
  // Declared after constraints, so members initialize in that order and constraints exists when
  // the context is built from it.
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
  DynpRunCounters counters;
  // Defaults to construction time; tests move it into the past to make a time budget already
  // exhausted.
  Instant start = MonotonicClock::now();
  // Pacing interval handed to the sweep: the number of iterations between checks of cancellation
  // and the time budget.
  std::uint64_t every = 1000;

  // Validates the current constraints on every call, so edits made to constraints before a run
  // take effect; counters are not reset between calls on the same SweepRun.
  Result<DynpSweepResult> run(const TableCost& cost, std::uint64_t n, std::uint64_t max_k) {
    const ValidatedConstraints vc = validated(constraints, n);
    return dynp::run_dynp_sweep(cost, TableCost::Cache{n}, n, vc, max_k, every, ctx, start, counters);
  }
};

// Wraps a plain cost function; tests compare *calls, the number of real invocations, with
// counters.cost_evals to show the counter matches the work done.
TableCost cost_from(std::function<double(std::uint64_t, std::uint64_t)> fn) { return TableCost{std::move(fn)}; }

// Any finite cost that depends on the segment, so different segmentations
// rarely tie.
double squiggle(std::uint64_t s, std::uint64_t e) {
  // The 0.01 offset keeps every segment cost strictly positive and finite.
  return std::fabs(std::sin(static_cast<double>(s) * 1.7 + static_cast<double>(e) * 0.31)) + 0.01;
}

}  // namespace

// ---- exactness against an exhaustive search -----------------------------------

TEST(DynpSweep, MatchesExhaustiveSearchForEveryCountWithL2) {
  // One configuration: series length, dimension, minimum segment length, jump, and optional
  // explicit candidate splits.
  struct Case {
    std::uint64_t n;
    std::uint64_t d;
    std::uint64_t min_len;
    std::uint64_t jump;
    std::optional<std::vector<std::uint64_t>> splits;
  };
  // Small sizes keep the exhaustive search cheap, and the last two cases cover a series with no
  // split and one of a single point.
  const std::vector<Case> cases = {
      {12, 1, 1, 1, std::nullopt},
      {12, 1, 2, 1, std::nullopt},
      {13, 1, 3, 1, std::nullopt},
      {12, 2, 2, 1, std::nullopt},
      {13, 1, 1, 2, std::nullopt},
      {14, 1, 2, 3, std::nullopt},
      {12, 1, 1, 1, std::vector<std::uint64_t>{1, 3, 4, 8, 11}},
      // Splits that break the jump or the length rule are dropped.
      {12, 2, 2, 2, std::vector<std::uint64_t>{1, 2, 3, 6, 7, 10, 11}},
      {5, 1, 3, 1, std::nullopt},  // no admissible split at all
      {1, 1, 1, 1, std::nullopt},
  };
  // Fixed seed, so every run sees the same noisy data.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (const Case& tc : cases) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<double> xs(tc.n * tc.d);
      for (std::uint64_t t = 0; t < tc.n; ++t) {
        // Each dimension shifts its mean by 3 at n / 2, with unit Gaussian noise on top.
        for (std::uint64_t j = 0; j < tc.d; ++j) xs[t * tc.d + j] = (t >= tc.n / 2 ? 3.0 : 0.0) + noise(rng);
      }
      OwnedView view(xs, tc.n, tc.d);
      const CostL2Mean cost;
      auto cache = cost.precompute(view, CachePolicyFull{});
      ASSERT_TRUE(cache.ok());
      Constraints c;
      c.min_segment_len = tc.min_len;
      c.jump = tc.jump;
      c.candidate_splits = tc.splits;
      const ValidatedConstraints vc = validated(c, tc.n);
      // The support helper derives the admissible split set independently; the assert below checks
      // that validation produced the same set.
      const auto positions = admissible_positions(tc.n, tc.min_len, tc.jump, tc.splits);
      ASSERT_EQ(vc.effective_candidates, positions);
      // Indexed by change count k from 0 to positions.size(); each entry says whether k is
      // feasible, its best objective and its breakpoints.
      const auto brute = exhaustive_search(cost, *cache, tc.n, tc.min_len, positions);

      ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
      DynpRunCounters counters;
      // max_k is every admissible position, so the sweep covers every possible change count.
      auto sweep = dynp::run_dynp_sweep(cost, *cache, tc.n, vc, positions.size(), 1000, ctx,
                                        MonotonicClock::now(), counters);
      ASSERT_TRUE(sweep.ok()) << sweep.error().display();
      // Every candidate pair considered is also evaluated, so the two counters agree.
      EXPECT_EQ(counters.cost_evals, counters.candidates_considered);
      // Objectives are indexed by segment count from 0 to max_k + 1, hence max_k + 2 entries; zero
      // segments is never feasible, so entry 0 is infinite.
      ASSERT_EQ(sweep->objectives.size(), positions.size() + 2);
      EXPECT_EQ(sweep->objectives[0], kInf);
      for (std::uint64_t k = 0; k <= positions.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "n=" << tc.n << " min_len=" << tc.min_len << " jump=" << tc.jump
                                        << " k=" << k);
        // Segment count k + 1 means k change points, which is how the brute-force table is
        // indexed.
        EXPECT_EQ(sweep->objectives[k + 1], brute[k].objective);
        auto bkps = dynp::reconstruct_breakpoints_for_segment_count(*sweep, k + 1, tc.n);
        if (brute[k].feasible) {
          ASSERT_TRUE(bkps.ok()) << bkps.error().display();
          EXPECT_EQ(*bkps, brute[k].breakpoints);
          // The known-count answer is the same segmentation.
          DynpRunCounters kc;
          // Known-count result for the same k; only k >= 1 is asserted below.
          auto known = dynp::run_dynp_known_k(cost, *cache, tc.n, vc, k, 1000, ctx, MonotonicClock::now(), kc);
          if (k >= 1) {
            ASSERT_TRUE(known.ok()) << known.error().display();
            EXPECT_EQ(known->breakpoints, brute[k].breakpoints);
            EXPECT_EQ(known->objective, brute[k].objective);
            EXPECT_EQ(known->change_count, k);
          }
        } else {
          EXPECT_FALSE(bkps.ok());
        }
      }
      // Penalized selection over the same sweep: the smallest k*beta + cost,
      // fewer change points on equal scores.
      for (double beta : {0.1, 1.0, 4.0, 25.0, 1000.0}) {
        // Scans k upward and replaces only on a strictly smaller score, so ties keep the smaller
        // change count.
        std::optional<std::uint64_t> want;
        double want_f = kInf;
        for (std::uint64_t k = 0; k < brute.size(); ++k) {
          if (!brute[k].feasible) continue;
          const double f = static_cast<double>(k) * beta + brute[k].objective;
          if (!want || f < want_f) {
            want = k;
            want_f = f;
          }
        }
        // The label string becomes the prefix of any error text.
        auto sel = dynp::select_penalized_kernel(*sweep, tc.n, "Penalized selection", beta);
        // With no feasible count at all, selection must fail.
        if (!want) {
          EXPECT_FALSE(sel.ok());
          continue;
        }
        ASSERT_TRUE(sel.ok()) << sel.error().display();
        EXPECT_EQ(sel->change_count, *want) << "beta=" << beta;
        EXPECT_EQ(sel->breakpoints, brute[*want].breakpoints);
        EXPECT_EQ(sel->objective, brute[*want].objective);
        EXPECT_EQ(sel->penalized_objective, want_f);
      }
    }
  }
}

TEST(DynpSweep, UnreachableCountsStayInfiniteWithoutBackpointers) {
  // Five admissible splits, but four segments of at least 3 points need 12 > 10.
  SweepRun r;
  r.constraints = with_splits({3, 4, 5, 6, 7}, 3);
  // n = 10, min_len 3: endpoints [0, 3, 4, 5, 6, 7, 10] and 7 backpointer rows for segment counts
  // 0 to 6; three segments fit, for example 3, 6, 10.
  auto sweep = r.run(cost_from(squiggle), 10, 5);
  ASSERT_TRUE(sweep.ok()) << sweep.error().display();
  EXPECT_TRUE(std::isfinite(sweep->objectives[3]));
  for (std::uint64_t s = 4; s <= 6; ++s) {
    EXPECT_EQ(sweep->objectives[s], kInf) << s;
    // Column 6 is the terminal endpoint n = 10; an unreachable count leaves it with no
    // predecessor.
    EXPECT_EQ(sweep->backpointers.at(s, 6), kNone) << s;
  }
  // Row 0 (zero segments) never records a predecessor at any endpoint.
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(sweep->backpointers.at(0, i), kNone);
  // Endpoint index 0 (position 0) never records a predecessor in any row.
  for (std::uint64_t s = 0; s <= 6; ++s) EXPECT_EQ(sweep->backpointers.at(s, 0), kNone);
}

TEST(DynpSweep, EqualTotalsKeepTheEarliestStart) {
  // Every segment costs the same, so every split of one change point ties.
  SweepRun r;
  r.constraints.min_segment_len = 2;
  auto sweep = r.run(cost_from([](std::uint64_t, std::uint64_t) { return 1.0; }), 10, 2);
  ASSERT_TRUE(sweep.ok());
  // Ties keep the earliest start of the last segment. Two segments give [2, 10) and breakpoints
  // {2, 10}; three need room for two segments before the last, so it starts at 4 and the result is
  // {2, 4, 10}.
  EXPECT_EQ(*dynp::reconstruct_breakpoints_for_segment_count(*sweep, 2, 10), (std::vector<std::uint64_t>{2, 10}));
  EXPECT_EQ(*dynp::reconstruct_breakpoints_for_segment_count(*sweep, 3, 10),
            (std::vector<std::uint64_t>{2, 4, 10}));
}

// Expected one-segment objective and number of cost evaluations for each length.
TEST(DynpSweep, SingleSegmentAndTheEmptyCandidateSet) {
  struct Case {
    std::uint64_t n;
    double objective;
    std::uint64_t evals;
  };
  // min_len 2: n = 3 has no split, one segment; n = 1 cannot even hold one.
  for (const Case& tc : {Case{3, 7.5, 1}, Case{1, kInf, 0}}) {
    SweepRun r;
    const TableCost cost = cost_from([](std::uint64_t, std::uint64_t) { return 7.5; });
    // max_k 0 keeps only endpoints 0 and n, so the sweep scores just the single segment [0, n).
    auto sweep = r.run(cost, tc.n, 0);
    ASSERT_TRUE(sweep.ok());
    EXPECT_EQ(sweep->endpoints, (std::vector<std::uint64_t>{0, tc.n}));
    // For n = 1 the single segment breaks min_len, so it stays infinite and is never evaluated.
    EXPECT_EQ(sweep->objectives, (std::vector<double>{kInf, tc.objective}));
    EXPECT_EQ(r.counters.cost_evals, tc.evals);
    EXPECT_EQ(*cost.calls, tc.evals);
    // With no candidates at all, asking for one change point is refused, and the message gives
    // both counts.
    auto refused = r.run(cost, tc.n, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              LunorError::invalid_input("max_k=1 exceeds available candidate split positions=0"));
  }
}

TEST(DynpSweep, MaxKAboveTheCandidateCountFailsBeforeTheMemoryCheck) {
  SweepRun r;
  r.constraints.jump = 2;
  r.constraints.memory_budget_bytes = 1;
  // jump 2 on n = 6 leaves candidates {2, 4}, so max_k 3 is refused with the candidate message
  // even though a 1-byte budget would also fail; the count check runs first.
  auto refused = r.run(cost_from(squiggle), 6, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), LunorError::invalid_input("max_k=3 exceeds available candidate split positions=2"));
  r.constraints.memory_budget_bytes.reset();
  // With the budget removed, max_k equal to the candidate count succeeds.
  EXPECT_TRUE(r.run(cost_from(squiggle), 6, 2).ok());
}

TEST(DynpSweep, NonFiniteCostsAndTotalsStopTheSweep) {
  // Name, cost function and the exact error the sweep must return.
  struct Case {
    const char* name;
    std::function<double(std::uint64_t, std::uint64_t)> fn;
    LunorError want;
  };
  const std::vector<Case> cases = {
      {"nan", [](std::uint64_t s, std::uint64_t e) { return (s == 2 && e == 4) ? kNaN : 1.0; },
       LunorError::numerical_issue("non-finite segment cost at [2, 4): NaN")},
      {"inf", [](std::uint64_t s, std::uint64_t) { return s == 2 ? -kInf : 1.0; },
       LunorError::numerical_issue("non-finite segment cost at [2, 4): -inf")},
      {"sum", [](std::uint64_t, std::uint64_t) { return 1e308; },
       LunorError::numerical_issue("non-finite dynp objective at segment_count=2, start=2, end=4")},
  };
  for (const Case& tc : cases) {
    SweepRun r;
    r.constraints.jump = 2;
    // jump 2 on n = 6 gives endpoints [0, 2, 4, 6] and max_k 2.
    auto sweep = r.run(cost_from(tc.fn), 6, 2);
    ASSERT_FALSE(sweep.ok()) << tc.name;
    EXPECT_EQ(sweep.error(), tc.want) << tc.name;
  }
}

// ---- counters and run controls ----------------------------------------------------

// n = 6, jump 2, min_len 2: endpoints [0, 2, 4, 6]. Over segment counts 1 to 3
// the sweep visits 3 + 6, 3 + 5 and 3 + 3 (endpoint, start) positions, 23
// iterations in all, and evaluates 3 + 3 + 1 feasible pairs.
TEST(DynpSweep, CountsFeasiblePairsAndPacesTheRunControls) {
  SweepRun r;
  r.constraints.jump = 2;
  auto sweep = r.run(cost_from(squiggle), 6, 2);
  ASSERT_TRUE(sweep.ok());
  // The 7 evaluations match the count worked out in the comment above.
  EXPECT_EQ(r.counters.cost_evals, 7u);
  EXPECT_EQ(r.counters.candidates_considered, 7u);
  EXPECT_FALSE(r.counters.budget_exceeded);

  // Pacing interval, whether the run must be cancelled, and evaluations done before it stops.
  struct Case {
    std::uint64_t every;
    bool cancelled;
    std::uint64_t evals;
  };
  // A flag that is already set is seen on the first checked iteration; 0 acts
  // as 1, so even the first endpoint visit (skipped for work) is checked.
  for (const Case& tc : {Case{0, true, 0}, Case{1, true, 0}, Case{10, true, 3}, Case{23, true, 6},
                         Case{24, false, 7}}) {
    SweepRun c;
    c.constraints.jump = 2;
    CancelToken token;
    // Cancelled before the run, so the first paced check ends it.
    token.cancel();
    c.ctx.cancel = &token;
    c.every = tc.every;
    const TableCost cost = cost_from(squiggle);
    auto res = c.run(cost, 6, 2);
    EXPECT_EQ(!res.ok(), tc.cancelled) << "every=" << tc.every;
    if (!res.ok()) {
      EXPECT_EQ(res.error(), LunorError::cancelled());
    }
    EXPECT_EQ(c.counters.cost_evals, tc.evals) << "every=" << tc.every;
    EXPECT_EQ(*cost.calls, tc.evals);
  }
}

// Pacer with interval 7 and an already-cancelled token, so any check it makes fails.
TEST(DynpSweep, PacerChecksOnMultiplesWhetherSteppedOrAdvanced) {
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  CancelToken token;
  token.cancel();
  ctx.cancel = &token;
  DynpRunCounters counters;
  const Instant start = MonotonicClock::now();

  dynp::IterationPacer stepped(7);
  // Six steps reach iteration 6, which is not a multiple of 7, so no check is made.
  for (int q = 0; q < 6; ++q) ASSERT_TRUE(stepped.step(ctx, start, counters).ok());
  // The seventh step reaches 7, checks, and sees the cancellation.
  EXPECT_EQ(stepped.step(ctx, start, counters).error(), LunorError::cancelled());
  EXPECT_EQ(stepped.iteration(), 7u);

  dynp::IterationPacer advanced(7);
  // Advancing by 6 then by 0 crosses no multiple of 7, so no check is made.
  ASSERT_TRUE(advanced.advance(6, ctx, start, counters).ok());
  ASSERT_TRUE(advanced.advance(0, ctx, start, counters).ok());
  // Advancing by 30 crosses 7; the check there fails, and the iteration stops at 7 instead of
  // reaching 36.
  EXPECT_EQ(advanced.advance(30, ctx, start, counters).error(), LunorError::cancelled());
  EXPECT_EQ(advanced.iteration(), 7u);

  ctx.cancel = nullptr;
  dynp::IterationPacer free_run(7);
  // With no cancel token, the same advance runs through to 30.
  ASSERT_TRUE(free_run.advance(30, ctx, start, counters).ok());
  EXPECT_EQ(free_run.iteration(), 30u);
}

TEST(DynpSweep, TimeBudgetFailsUnderHardFailAndFlagsUnderSoftDegrade) {
  for (BudgetMode mode : {BudgetMode::HardFail, BudgetMode::SoftDegrade}) {
    SweepRun r;
    r.constraints.jump = 2;
    r.constraints.time_budget_ms = 1;
    r.ctx.budget_mode = mode;
    // Checks run on every iteration, so the exhausted budget is seen at once.
    r.every = 1;
    // A start instant well in the past makes the budget exhausted at once.
    r.start = MonotonicClock::now() - std::chrono::seconds(5);
    auto res = r.run(cost_from(squiggle), 6, 2);
    if (mode == BudgetMode::HardFail) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().kind(), ErrorKind::ResourceLimit);
      EXPECT_EQ(res.error().message().rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u)
          << res.error().message();
      EXPECT_NE(res.error().message().find(", limit_ms=1, budget_mode=HardFail"), std::string::npos);
      // HardFail stops before any segment is scored.
      EXPECT_EQ(r.counters.cost_evals, 0u);
    } else {
      ASSERT_TRUE(res.ok());
      EXPECT_TRUE(r.counters.budget_exceeded);
      // SoftDegrade only raises the flag and finishes all 7 evaluations.
      EXPECT_EQ(r.counters.cost_evals, 7u);
    }
  }
}

// The sweep's tables are filled under the run controls before any segment
// is scored: on a long series a pending interrupt, asked a second time while
// they are filled, and an exhausted time budget end the sweep with no cost
// evaluated, although the paced checks would come only much later.
TEST(DynpSweep, TableSetUpReachesThePollAndTheTimeBudgetBeforeAnyEvaluation) {
  // kPassPiece comes from the test support; three of them make a series long enough that setup
  // work exceeds a single piece.
  constexpr std::uint64_t n = 3 * kPassPiece;
  ::lunor::testing::CountingPoll pending(2);
  SweepRun interrupted;
  // An interval of 2^20 keeps the paced checks from firing during setup, so any stop must come
  // from the table filling.
  interrupted.every = std::uint64_t{1} << 20;
  interrupted.ctx.interrupt = &pending;
  auto stopped = interrupted.run(cost_from(squiggle), n, 1);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), LunorError::cancelled());
  EXPECT_EQ(pending.asked, 2u);
  EXPECT_EQ(interrupted.counters.cost_evals, 0u);

  // Same setup with an exhausted 1 ms time budget instead of an interrupt.
  SweepRun late;
  late.every = std::uint64_t{1} << 20;
  late.constraints.time_budget_ms = 1;
  late.start = MonotonicClock::now() - std::chrono::seconds(5);
  auto over = late.run(cost_from(squiggle), n, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message().rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u)
      << over.error().message();
  EXPECT_EQ(late.counters.cost_evals, 0u);
}

TEST(DynpSweep, CostEvaluationBudgetCountsTheRefusedEvaluationWithoutPerformingIt) {
  SweepRun hard;
  hard.constraints.jump = 2;
  // A limit of 1 lets the first evaluation through; the second is counted as used=2 and refused.
  hard.constraints.max_cost_evals = 1;
  const TableCost cost = cost_from(squiggle);
  auto res = hard.run(cost, 6, 2);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), LunorError::resource_limit(
                             "constraints.max_cost_evals exceeded: used=2, limit=1, budget_mode=HardFail"));
  // The counter includes the refused evaluation, while the cost function ran only once.
  EXPECT_EQ(hard.counters.cost_evals, 2u);
  EXPECT_EQ(*cost.calls, 1u);

  SweepRun soft;
  soft.constraints.jump = 2;
  soft.constraints.max_cost_evals = 1;
  soft.ctx.budget_mode = BudgetMode::SoftDegrade;
  auto soft_res = soft.run(cost_from(squiggle), 6, 2);
  ASSERT_TRUE(soft_res.ok());
  EXPECT_TRUE(soft.counters.budget_exceeded);
  // Under SoftDegrade the limit only raises the flag, and all 7 evaluations run.
  EXPECT_EQ(soft.counters.cost_evals, 7u);
}

TEST(DynpSweep, CounterOverflowNamesTheCounterAndKeepsItsValue) {
  struct Case {
    bool preset_candidates;
    const char* want;
  };
  // Each case presets one counter to its maximum so its first increment overflows; the error names
  // that counter.
  for (const Case& tc : {Case{true, "candidates_considered counter overflow"}, Case{false, "cost_evals counter overflow"}}) {
    SweepRun r;
    if (tc.preset_candidates) {
      r.counters.candidates_considered = kU64Max;
    } else {
      r.counters.cost_evals = kU64Max;
    }
    // n = 4 and max_k 0 score one segment, which is enough to trigger the first increment.
    auto res = r.run(cost_from(squiggle), 4, 0);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), LunorError::resource_limit(tc.want));
    // The overflowing counter keeps its maximum rather than wrapping to zero.
    EXPECT_EQ(tc.preset_candidates ? r.counters.candidates_considered : r.counters.cost_evals, kU64Max);
  }
}

TEST(DynpSweep, ProgressRisesPerSegmentCountAndEndsAtOne) {
  SweepRun r;
  RecordingProgress progress;
  r.ctx.progress = &progress;
  r.constraints.jump = 2;
  // n = 8, jump 2, max_k 3 sweep segment counts 1 to 4, and progress is reported after each as
  // count / 4.
  ASSERT_TRUE(r.run(cost_from(squiggle), 8, 3).ok());
  EXPECT_EQ(progress.seen, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

// ---- state estimate and memory budget -----------------------------------------------

TEST(DynpStateEstimate, FollowsTheFormulaAndNamesTheOverflowingStep) {
  // Arguments are the endpoint count m and the largest segment count (limit). Both values fit
  // 8*m*(limit+1) + 8*(limit+1) + 24*m: 3960 + 40 + 2376 = 6376, and 32 + 16 + 48 = 96.
  EXPECT_EQ(*dynp::estimate_dynp_sweep_state_bytes(99, 4), 6376u);
  EXPECT_EQ(*dynp::estimate_dynp_sweep_state_bytes(2, 1), 96u);
  struct Case {
    std::uint64_t m;
    std::uint64_t limit;
    const char* want;
  };
  // Each case overflows at a different step of that formula: limit+1, cells m*(limit+1),
  // backpointer bytes, objective bytes, the 24*m term, and finally the sum of two terms near 2^64.
  const std::vector<Case> cases = {
      {2, kU64Max, "dynp backpointer row count overflow"},
      {std::uint64_t{1} << 62, 3, "dynp backpointer cell count overflow"},
      {std::uint64_t{1} << 61, 0, "dynp backpointer bytes overflow"},
      {0, std::uint64_t{1} << 61, "dynp objective bytes overflow"},
      {std::uint64_t{1} << 60, 0, "dynp dp bytes overflow"},
      {1, (std::uint64_t{1} << 61) - 2, "dynp state bytes overflow"},
  };
  for (const Case& tc : cases) {
    auto r = dynp::estimate_dynp_sweep_state_bytes(tc.m, tc.limit);
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error(), LunorError::resource_limit(tc.want));
  }
}

TEST(DynpStateEstimate, BudgetEqualToTheEstimatePassesAndOneByteLessFailsEvenUnderSoftDegrade) {
  // Endpoints [0, 2, 4, 6] and max_k 2: 8 * 4 * 5 + 24 * 4 = 256 bytes.
  for (BudgetMode mode : {BudgetMode::HardFail, BudgetMode::SoftDegrade}) {
    SweepRun ok;
    ok.constraints.jump = 2;
    ok.constraints.memory_budget_bytes = 256;
    ok.ctx.budget_mode = mode;
    EXPECT_TRUE(ok.run(cost_from(squiggle), 6, 2).ok());

    SweepRun tight;
    tight.constraints.jump = 2;
    tight.constraints.memory_budget_bytes = 255;
    tight.ctx.budget_mode = mode;
    const TableCost cost = cost_from(squiggle);
    auto res = tight.run(cost, 6, 2);
    // The memory check is a hard refusal under either budget mode, made before any candidate is
    // considered or scored.
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(),
              LunorError::resource_limit(
                  "constraints.memory_budget_bytes exceeded for dynp state: required_bytes=256, limit_bytes=255; "
                  "increase constraints.memory_budget_bytes, reduce constraints.max_change_points, or increase "
                  "constraints.jump"));
    EXPECT_EQ(tight.counters.cost_evals, 0u);
    EXPECT_EQ(tight.counters.candidates_considered, 0u);
    EXPECT_EQ(*cost.calls, 0u);
  }
}

TEST(DynpStateEstimate, SearchLimitAndEndpoints) {
  Constraints c;
  c.jump = 3;
  c.min_segment_len = 3;
  const ValidatedConstraints vc = validated(c, 12);
  // jump 3 and min_len 3 on n = 12 give candidates 3, 6, 9, so the endpoints are those three
  // framed by 0 and n.
  EXPECT_EQ(*dynp::build_endpoints(vc, 12), (std::vector<std::uint64_t>{0, 3, 6, 9, 12}));
  // Without a cap the search limit is the candidate count, 3.
  EXPECT_EQ(dynp::max_change_points_to_search(vc), 3u);
  c.max_change_points = 5;
  // A cap above the candidate count leaves 3, a lower cap wins, and 0 allows no change point.
  EXPECT_EQ(dynp::max_change_points_to_search(validated(c, 12)), 3u);
  c.max_change_points = 2;
  EXPECT_EQ(dynp::max_change_points_to_search(validated(c, 12)), 2u);
  c.max_change_points = 0;
  EXPECT_EQ(dynp::max_change_points_to_search(validated(c, 12)), 0u);
  // Default constraints on n = 3 leave no admissible split, so the search limit is 0.
  const ValidatedConstraints none = validated(Constraints{}, 3);
  EXPECT_EQ(*dynp::build_endpoints(none, 3), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(dynp::max_change_points_to_search(none), 0u);
}

#if !defined(DYNP_TEST_UNDER_ASAN)
// Without a memory budget the state of a large search may not fit in memory;
// the failed allocation must come back as an error, not end the process. The
// address-space limit makes the allocation fail deterministically; the
// sanitizer build reserves too much address space to run under one.
TEST(DynpStateEstimate, AllocationFailureIsAResourceLimitError) {
  constexpr std::uint64_t n = 20000;  // about 3.2 GB of backpointers for max_k = n - 3
  // The current limit is saved so it can be restored after the run.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  SweepRun r;
  CancelToken token;
  token.cancel();  // should the allocation succeed after all, stop at once
  r.ctx.cancel = &token;
  r.every = 1;
  const ValidatedConstraints vc = validated(r.constraints, n);
  // max_k covers every admissible candidate, the largest possible sweep.
  const std::uint64_t max_k = vc.effective_candidates.size();
  // Expected byte count: m is the candidate count plus the two framing endpoints, and the largest
  // segment count is max_k + 1.
  const std::uint64_t required = *dynp::estimate_dynp_sweep_state_bytes(max_k + 2, max_k + 1);
  rlimit tight = old;
  tight.rlim_cur = 1ull << 30;  // well below the required state, well above the test's own needs
  // A hard limit below 1 GiB cannot be raised to the test's soft limit, so the test is skipped.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < tight.rlim_cur) GTEST_SKIP() << "address space already limited";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  auto res = dynp::run_dynp_sweep(TableCost{squiggle}, TableCost::Cache{n}, n, vc, max_k, 1, r.ctx,
                                  MonotonicClock::now(), r.counters);
  // Restored before any assertion, because a failing ASSERT returns early and would leave the
  // process under the tight limit.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), LunorError::resource_limit(text::format(
                             "dynp state allocation failed: required_bytes={}; set constraints.memory_budget_bytes, "
                             "reduce constraints.max_change_points, or increase constraints.jump",
                             required)));
  EXPECT_EQ(r.counters.cost_evals, 0u);
}
#endif

// ---- backtracking ----------------------------------------------------------------

namespace {

// endpoints [0, 4, 7, 10]; row 3 entry 3 -> 2, row 2 entry 2 -> 1.
DynpSweepResult hand_sweep() {
  DynpSweepResult s;
  s.endpoints = {0, 4, 7, 10};
  // Four rows (segment counts 0 to 3) over four endpoints; every cell not set below holds no
  // predecessor.
  s.backpointers = DynpBackpointers(4, 4);
  s.backpointers.set(3, 3, 2);
  s.backpointers.set(2, 2, 1);
  // Only counts 1 and 3 are marked finite; count 2 has no path to the terminal endpoint.
  s.objectives = {kInf, 9.0, kInf, 3.0};
  return s;
}

}  // namespace

TEST(DynpBacktracking, WalksTheBackpointersFromTheEnd) {
  const DynpSweepResult s = hand_sweep();
  // Three segments walk index 3 (10) to 2 (7) to 1 (4), then row 1 ends at 0, giving {4, 7, 10};
  // one segment needs no backpointer and gives {n}.
  EXPECT_EQ(*dynp::reconstruct_breakpoints_for_segment_count(s, 3, 10), (std::vector<std::uint64_t>{4, 7, 10}));
  EXPECT_EQ(*dynp::reconstruct_breakpoints_for_segment_count(s, 1, 10), (std::vector<std::uint64_t>{10}));
}

TEST(DynpBacktracking, RefusesBrokenRequestsAndStates) {
  struct Case {
    const char* name;
    std::function<void(DynpSweepResult&)> edit;
    std::uint64_t segment_count;
    std::uint64_t n;
    const char* want;
  };
  // Out-of-range counts are 0 and the row count; "wrong n" and "no endpoints" fail the terminal
  // check; the path cases clear or redirect a backpointer so the walk breaks at the named endpoint
  // or reaches index 0 too early.
  const std::vector<Case> cases = {
      {"count 0", [](DynpSweepResult&) {}, 0, 10, "invalid segment_count=0 for backtracking"},
      {"count = rows", [](DynpSweepResult&) {}, 4, 10, "invalid segment_count=4 for backtracking"},
      {"wrong n", [](DynpSweepResult&) {}, 3, 11, "invalid dynp endpoint state: expected terminal endpoint n=11"},
      {"no endpoints", [](DynpSweepResult& s) { s.endpoints.clear(); }, 1, 10,
       "invalid dynp endpoint state: expected terminal endpoint n=10"},
      {"no path", [](DynpSweepResult&) {}, 2, 10, "backtracking failed at segment_count=2, endpoint=10"},
      {"no path midway", [](DynpSweepResult& s) { s.backpointers.set(2, 2, kNone); }, 3, 10,
       "backtracking failed at segment_count=2, endpoint=7"},
      {"split at 0", [](DynpSweepResult& s) { s.backpointers.set(2, 2, 0); }, 3, 10,
       "invalid split during backtracking at split=0"},
  };
  for (const Case& tc : cases) {
    DynpSweepResult s = hand_sweep();
    tc.edit(s);
    auto r = dynp::reconstruct_breakpoints_for_segment_count(s, tc.segment_count, tc.n);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error(), LunorError::invalid_input(tc.want)) << tc.name;
  }
}

// ---- penalized selection ---------------------------------------------------------

namespace {

// A sweep whose backpointers allow any count up to objectives.size() - 1 over
// endpoints 0, 1, ..., m - 1 (one split per endpoint, taken greedily).
DynpSweepResult chain_sweep(std::vector<double> objectives) {
  DynpSweepResult s;
  const std::uint64_t rows = objectives.size();
  // The endpoint positions equal their indices, so the last one, rows - 1, serves as n.
  const std::uint64_t m = rows;  // endpoints 0..rows-1, n = rows - 1
  for (std::uint64_t i = 0; i < m; ++i) s.endpoints.push_back(i);
  s.backpointers = DynpBackpointers(rows, m);
  for (std::uint64_t c = 2; c < rows; ++c) {
    // Row c points each endpoint at the one before it, from index c onward, so every segment has
    // length 1 and each count c up to rows - 1 has a path.
    for (std::uint64_t i = c; i < m; ++i) s.backpointers.set(c, i, i - 1);
  }
  s.objectives = std::move(objectives);
  return s;
}

}  // namespace

TEST(DynpSelection, PicksTheSmallestPenalizedObjectiveWithTiesToFewerChangePoints) {
  struct Case {
    std::vector<double> objectives;
    double beta;
    std::uint64_t change_count;
    double objective;
    double penalized;
  };
  // Scores are k * beta + objective. For example {10, 4, 3.5} with beta 1 gives 10, 5, 5.5, so k =
  // 1; with a subnormal beta, 5e-324 + 0.5 rounds to 0.5, which beats 1.0.
  const std::vector<Case> cases = {
      {{kInf, 10.0, 4.0, 3.5}, 1.0, 1, 4.0, 5.0},
      {{kInf, 5.0, 4.5}, 0.5, 0, 5.0, 5.0},                  // exact tie
      {{kInf, 6.0, 4.0, 2.0}, 2.0, 0, 6.0, 6.0},             // three-way tie
      {{kInf, kInf, 4.0, 3.5}, 1.0, 1, 4.0, 5.0},            // one segment unreachable
      {{kInf, 10.0, -kInf, kNaN, 9.0}, 0.25, 3, 9.0, 9.75},  // -inf and NaN skipped
      {{kInf, 1.0, 0.5}, 5e-324, 1, 0.5, 0.5},               // subnormal beta
  };
  for (const Case& tc : cases) {
    const DynpSweepResult s = chain_sweep(tc.objectives);
    const std::uint64_t n = s.endpoints.back();
    auto sel = dynp::select_penalized_kernel(s, n, "Penalized selection", tc.beta);
    ASSERT_TRUE(sel.ok()) << sel.error().display();
    EXPECT_EQ(sel->change_count, tc.change_count);
    EXPECT_EQ(sel->objective, tc.objective);
    EXPECT_EQ(sel->penalized_objective, tc.penalized);
    // k change points give k + 1 breakpoints, the last being n.
    ASSERT_EQ(sel->breakpoints.size(), tc.change_count + 1);
    EXPECT_EQ(sel->breakpoints.back(), n);
  }
}

TEST(DynpSelection, Failures) {
  struct Case {
    std::vector<double> objectives;
    double beta;
    const char* label;
    LunorError want;
  };
  // beta must be finite and above zero, and the label prefixes each message. All-infinite
  // objectives mean nothing is feasible. In the last case, k = 1 scores 1e308 + 0.5, still finite,
  // but 2 * 1e308 overflows at k = 2 and is reported instead of being skipped.
  const std::vector<Case> cases = {
      {{kInf, 1.0}, 0.0, "Penalized selection",
       LunorError::invalid_input("Penalized selection requires finite beta > 0.0; got 0")},
      {{kInf, 1.0}, -2.5, "PenaltyPath[2]",
       LunorError::invalid_input("PenaltyPath[2] requires finite beta > 0.0; got -2.5")},
      {{kInf, 1.0}, kNaN, "x", LunorError::invalid_input("x requires finite beta > 0.0; got NaN")},
      {{kInf, 1.0}, kInf, "x", LunorError::invalid_input("x requires finite beta > 0.0; got inf")},
      {{kInf, kInf, kInf}, 1.0, "Penalized selection",
       LunorError::invalid_input("Penalized selection found no feasible segmentation under current constraints")},
      {{kInf, 1.0, 0.5, 0.25}, 1e308, "PenaltyPath[1]",
       LunorError::numerical_issue("PenaltyPath[1] produced non-finite objective for k=2: objective=0.25, beta=" +
                                   text::display(1e308))},
  };
  for (const Case& tc : cases) {
    const DynpSweepResult s = chain_sweep(tc.objectives);
    auto sel = dynp::select_penalized_kernel(s, s.endpoints.back(), tc.label, tc.beta);
    ASSERT_FALSE(sel.ok()) << tc.want.display();
    EXPECT_EQ(sel.error(), tc.want);
  }
  // A chosen count whose path is missing: the backtracking text, prefix included.
  DynpSweepResult broken = hand_sweep();
  broken.objectives = {kInf, kInf, 2.0, kInf};
  auto sel = dynp::select_penalized_kernel(broken, 10, "Penalized selection", 1.0);
  ASSERT_FALSE(sel.ok());
  // The inner backtracking error's display text, with its kind prefix, follows the label.
  EXPECT_EQ(sel.error(), LunorError::invalid_input("Penalized selection backtracking failed: invalid input: "
                                                   "backtracking failed at segment_count=2, endpoint=10"));
}

// ---- penalty resolution and the three runs ------------------------------------------

TEST(DynpPenalty, ResolvesWithTheModelDefaultParameterCount) {
  const CostL2Mean l2;
  auto bic = dynp::resolve_penalty_beta(l2, PenaltyBIC{}, 100, 1);
  ASSERT_TRUE(bic.ok());
  // For n = 100 and d = 1 the l2 model reports 2 parameters per segment, and BIC resolves to
  // log(100) * 2.
  EXPECT_EQ(bic->beta, std::log(100.0) * 2.0);
  EXPECT_EQ(bic->params_per_segment, 2u);
  auto aic = dynp::resolve_penalty_beta(l2, PenaltyAIC{}, 100, 3);
  ASSERT_TRUE(aic.ok());
  // AIC with d = 3 resolves to 12.
  EXPECT_EQ(aic->beta, 12.0);
  auto manual = dynp::resolve_penalty_beta(l2, PenaltyManual{5.0}, 100, 1);
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->beta, 5.0);
  EXPECT_EQ(manual->params_per_segment, 2u);
  EXPECT_EQ(std::get<PenaltyManual>(manual->penalty).value, 5.0);

  struct Case {
    Penalty penalty;
    std::uint64_t n;
    std::uint64_t d;
    const char* want;
  };
  // The cases cover a dimension so large that the parameter count overflows, n = 1 where log(1) =
  // 0 gives a zero beta, n = 0, and manual values that are negative or infinite.
  const std::vector<Case> cases = {
      {PenaltyBIC{}, 100, std::uint64_t{1} << 63,
       "model_default effective-params overflow for d=9223372036854775808, model=l2_mean"},
      {PenaltyBIC{}, 1, 1, "resolved penalty must be finite and > 0.0; got beta=0"},
      {PenaltyBIC{}, 0, 1, "penalty_value_from_effective_params requires n >= 1; got n=0"},
      {PenaltyManual{-1.0}, 10, 1, "resolved penalty must be finite and > 0.0; got beta=-1"},
      {PenaltyManual{kInf}, 10, 1, "resolved penalty must be finite and > 0.0; got beta=inf"},
  };
  for (const Case& tc : cases) {
    auto r = dynp::resolve_penalty_beta(l2, tc.penalty, tc.n, tc.d);
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error(), LunorError::invalid_input(tc.want));
  }
}

TEST(DynpKnownK, RefusesCountsTheConstraintsCannotReach) {
  struct Case {
    const char* name;
    Constraints constraints;
    std::uint64_t n;
    std::uint64_t k;
    const char* want;
  };
  Constraints capped;
  capped.max_change_points = 1;
  // The cap case exceeds max_change_points. The candidates case asks for 3 of only 2 splits. In
  // the lengths case, n = 5 with splits {2, 3} and min_len 2 can never use both, since [2, 3) has
  // length 1.
  const std::vector<Case> cases = {
      {"cap", capped, 10, 2, "KnownK=2 exceeds constraints.max_change_points=1"},
      {"candidates", with_splits({3, 6}), 10, 3,
       "KnownK exact solution unreachable: requested k=3, but only 2 candidate split positions are available "
       "under constraints"},
      {"lengths", with_splits({2, 3}), 5, 2,
       "KnownK exact solution unreachable: requested k=2 under current constraints"},
  };
  for (const Case& tc : cases) {
    const ValidatedConstraints vc = validated(tc.constraints, tc.n);
    ExecutionContext ctx(tc.constraints, ReproMode::Balanced, BudgetMode::HardFail);
    DynpRunCounters counters;
    const TableCost cost = cost_from(squiggle);
    auto r = dynp::run_dynp_known_k(cost, TableCost::Cache{tc.n}, tc.n, vc, tc.k, 1000, ctx, MonotonicClock::now(),
                                    counters);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error(), LunorError::invalid_input(tc.want)) << tc.name;
  }
}

TEST(DynpPenalized, SweepsTheAdmissibleCountsOnly) {
  std::vector<double> xs(12, 0.0);
  // A step from 0 to 10 at t = 6 makes one change at 6 fit with zero cost, so beta 1 gives a
  // penalized score of 1.
  for (std::size_t t = 6; t < 12; ++t) xs[t] = 10.0;
  OwnedView view(xs, 12, 1);
  const CostL2Mean cost;
  auto cache = *cost.precompute(view, CachePolicyFull{});

  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  DynpRunCounters counters;
  auto sel = dynp::run_dynp_penalized(cost, cache, view, validated(c, 12), 1000, 1.0, ctx, MonotonicClock::now(),
                                      counters);
  ASSERT_TRUE(sel.ok()) << sel.error().display();
  EXPECT_EQ(sel->breakpoints, (std::vector<std::uint64_t>{6, 12}));
  EXPECT_EQ(sel->change_count, 1u);
  EXPECT_EQ(sel->objective, 0.0);
  EXPECT_EQ(sel->penalized_objective, 1.0);

  // No change point allowed: one segment.
  c.max_change_points = 0;
  DynpRunCounters capped;
  auto one = dynp::run_dynp_penalized(cost, cache, view, validated(c, 12), 1000, 1.0, ctx, MonotonicClock::now(),
                                      capped);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->breakpoints, (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(one->change_count, 0u);
  // Even with no change point allowed, count 1 is scored to each endpoint after 0: candidates 2 to
  // 10 plus n.
  EXPECT_EQ(capped.cost_evals, 10u);  // one segment to each of the 10 endpoints after 0

  // Not even one segment fits.
  OwnedView tiny(std::vector<double>{1.0}, 1, 1);
  auto tiny_cache = *cost.precompute(tiny, CachePolicyFull{});
  Constraints plain;
  DynpRunCounters none;
  auto infeasible = dynp::run_dynp_penalized(cost, tiny_cache, tiny, validated(plain, 1), 1000, 1.0, ctx,
                                             MonotonicClock::now(), none);
  ASSERT_FALSE(infeasible.ok());
  EXPECT_EQ(infeasible.error(), LunorError::invalid_input(
                                    "Penalized selection found no feasible segmentation under current constraints"));
  EXPECT_EQ(none.cost_evals, 0u);
}

TEST(DynpPenaltyPath, AnswersEveryBetaFromOneSweep) {
  // Shifts of 5 at t = 4 and of 1 at t = 8; jump 2 keeps both positions available as candidates.
  std::vector<double> xs = {0, 0, 0, 0, 5, 5, 5, 5, 6, 6, 6, 6};
  OwnedView view(xs, 12, 1);
  const CostL2Mean cost;
  auto cache = *cost.precompute(view, CachePolicyFull{});
  Constraints c;
  c.jump = 2;
  const ValidatedConstraints vc = validated(c, 12);
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);

  DynpRunCounters single;
  ASSERT_TRUE(dynp::run_dynp_penalized(cost, cache, view, vc, 1000, 1.0, ctx, MonotonicClock::now(), single).ok());

  DynpRunCounters counters;
  auto path = dynp::run_dynp_penalty_path(cost, cache, view, vc, {0.5, 5.0, 1000.0}, 1000, ctx,
                                          MonotonicClock::now(), counters);
  ASSERT_TRUE(path.ok()) << path.error().display();
  // The whole path costs exactly as many evaluations as one penalized run, so it reuses a single
  // sweep.
  EXPECT_EQ(counters.cost_evals, single.cost_evals);  // one sweep
  ASSERT_EQ(path->size(), 3u);
  // A small beta keeps both changes, 5 keeps only the large shift at 4, and 1000 keeps none.
  EXPECT_EQ((*path)[0].breakpoints, (std::vector<std::uint64_t>{4, 8, 12}));
  EXPECT_EQ((*path)[1].breakpoints, (std::vector<std::uint64_t>{4, 12}));
  EXPECT_EQ((*path)[2].breakpoints, (std::vector<std::uint64_t>{12}));

  struct Case {
    std::vector<double> betas;
    LunorError want;
  };
  // Empty, zero and NaN beta lists are refused before the sweep. In the last case, beta 1e308
  // overflows at k = 2, where breakpoints {4, 8, 12} leave zero objective, so the second beta
  // fails by index.
  const std::vector<Case> cases = {
      {{}, LunorError::invalid_input("run_dynp_penalty_path requires at least one beta")},
      {{1.0, 0.0}, LunorError::invalid_input("run_dynp_penalty_path beta[1] must be finite and > 0; got 0")},
      {{kNaN}, LunorError::invalid_input("run_dynp_penalty_path beta[0] must be finite and > 0; got NaN")},
      // Finite betas whose scores overflow on a reachable count: the second fails.
      {{1.0, 1e308}, LunorError::numerical_issue("PenaltyPath[1] produced non-finite objective for k=2: objective=0, beta=" +
                                                  text::display(1e308))},
  };
  for (std::size_t q = 0; q < cases.size(); ++q) {
    DynpRunCounters cc;
    auto r = dynp::run_dynp_penalty_path(cost, cache, view, vc, cases[q].betas, 1000, ctx, MonotonicClock::now(), cc);
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error(), cases[q].want) << q;
    // Only the first three cases are checked for zero evaluations, since the overflow case needs
    // the sweep.
    if (q < 3) {
      EXPECT_EQ(cc.cost_evals, 0u) << "checked before the sweep";
    }
  }
}
