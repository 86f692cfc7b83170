// Pruning under a minimum segment length above 1: a start pruned at t may
// still be the best start of the targets closer to t than that length, so it
// stays usable there. The pruned passes (PELT, FPOP, the penalty path) must
// then reach the optimum of a plain optimal partitioning over the same
// candidates, and runs with a minimum length of 1 keep their former counts.
// Under a change-point limit a held start that is chosen returns to R, so
// the limited passes never run out of usable starts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

const Instant kNow = MonotonicClock::now();

// Optimal partitioning without pruning, written out independently of the
// engine: every start (0 and each earlier candidate at least min_segment_len
// away) at every target, F accumulated as beta + (F[tau] + cost), ties to
// the smallest start. Answers F[n] (+inf when no segmentation is admissible).
template <class M>
double optimal_objective(const M& model, const typename M::Cache& cache, const ValidatedConstraints& vc,
                         double beta) {
  std::vector<std::uint64_t> targets = vc.effective_candidates;
  if (targets.empty() || targets.back() != vc.n) targets.push_back(vc.n);
  std::vector<std::uint64_t> starts = {0};
  std::vector<double> f(vc.n + 1, INFINITY);
  f[0] = -beta;
  for (std::uint64_t t : targets) {
    for (std::uint64_t tau : starts) {
      if (t - tau < vc.min_segment_len || !std::isfinite(f[tau])) continue;
      const double u = beta + (f[tau] + model.segment_cost(cache, tau, t));
      if (u < f[t]) f[t] = u;
    }
    if (t < vc.n) starts.push_back(t);
  }
  return f[vc.n];
}

enum class Data { HeavyTailed, Tied, Offset };

const char* data_name(Data k) {
  switch (k) {
    case Data::HeavyTailed:
      return "heavy-tailed";
    case Data::Tied:
      return "tied";
    case Data::Offset:
      return "offset";
  }
  return "";
}

// Piecewise-constant levels (a new one every 3 to 15 rows) under Student-t
// noise with 1.5 degrees of freedom, small integers (many equal values and
// equal costs), or noise around 1000 (prefix sums far from zero).
std::vector<double> series_of(Data kind, std::uint64_t n, std::uint64_t d, std::mt19937_64& rng) {
  std::student_t_distribution<double> heavy(1.5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> small(0, 4);
  std::uniform_int_distribution<std::uint64_t> run_length(3, 15);
  std::vector<double> out(n * d);
  std::vector<double> level(d, 0.0);
  std::uint64_t next_change = 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    if (t == next_change) {
      for (double& l : level) l = 3.0 * gauss(rng);
      next_change += run_length(rng);
    }
    for (std::uint64_t j = 0; j < d; ++j) {
      double& v = out[t * d + j];
      switch (kind) {
        case Data::HeavyTailed:
          v = level[j] + heavy(rng);
          break;
        case Data::Tied:
          v = static_cast<double>(small(rng));
          break;
        case Data::Offset:
          v = 1000.0 + level[j] + gauss(rng);
          break;
      }
    }
  }
  return out;
}

struct RunCounts {
  std::uint64_t cost_evals = 0;
  std::uint64_t considered = 0;
  std::uint64_t pruned = 0;
};

// The pruned pass's answers, with its counters, equal among PELT, FPOP (for
// the L2 cost) and the penalty path's state for the same beta.
template <class M>
Result<KernelResult> pruned_everywhere(const M& model, const typename M::Cache& cache,
                                       const ValidatedConstraints& vc, const ExecutionContext& ctx, double beta) {
  DetectCounters counters;
  auto pelt_run = pelt::run_pelt_penalized(model, cache, vc.n, vc, true, beta, 1000, ctx, kNow, counters);
  if (!pelt_run.ok()) return pelt_run;
  EXPECT_EQ(counters.cost_evals, pelt_run->run_cost_evals);
  EXPECT_EQ(counters.candidates_considered, pelt_run->run_candidates_considered);
  EXPECT_EQ(counters.candidates_pruned, pelt_run->run_candidates_pruned);
  std::vector<const KernelResult*> others;
  Result<KernelResult> fpop_run = LunorError::invalid_input("not run");
  if constexpr (std::is_same_v<M, CostL2Mean>) {
    DetectCounters fpop_counters;
    fpop_run = fpop::run_fpop_penalized(model, cache, vc.n, vc, true, beta, 1000, ctx, kNow, fpop_counters);
    EXPECT_TRUE(fpop_run.ok());
    if (fpop_run.ok()) others.push_back(&*fpop_run);
  }
  DetectCounters path_counters;
  const std::vector<double> betas = {2.0 * beta, beta};
  auto path = pelt::run_pelt_penalty_path(model, cache, vc.n, vc, betas, 1000, ctx, kNow, path_counters);
  EXPECT_TRUE(path.ok());
  if (path.ok()) others.push_back(&path->at(1));
  for (const KernelResult* other : others) {
    EXPECT_EQ(other->breakpoints, pelt_run->breakpoints);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(other->objective), std::bit_cast<std::uint64_t>(pelt_run->objective));
    EXPECT_EQ(other->run_cost_evals, pelt_run->run_cost_evals);
    EXPECT_EQ(other->run_candidates_considered, pelt_run->run_candidates_considered);
    EXPECT_EQ(other->run_candidates_pruned, pelt_run->run_candidates_pruned);
  }
  return pelt_run;
}

template <class M>
class HeldStartsCosts : public ::testing::Test {};
using DifferentialModels = ::testing::Types<CostL2Mean, CostL1Median, CostNormalMeanVar, CostRank>;
TYPED_TEST_SUITE(HeldStartsCosts, DifferentialModels);

// Every combination of data kind, minimum length 2 to 5, dimension 1 to 8
// and jump 1 to 3, with small and moderate penalties; every fourth case
// also under a change-point limit that never binds (the pass then gathers
// its starts). The pruned pass may not end above the plain recurrence's
// optimum by more than rounding, and can never end below it: each F it
// records is a minimum over fewer starts than the plain one's.
TYPED_TEST(HeldStartsCosts, PrunedPassesReachThePlainOptimum) {
  const TypeParam model = Model<TypeParam>::make();
  std::mt19937_64 rng(8101);
  const double betas[] = {0.05, 0.3, 1.0, 3.0, 10.0};
  int cases = 0;
  int exact = 0;
  for (Data kind : {Data::HeavyTailed, Data::Tied, Data::Offset}) {
    for (std::uint64_t min_len = 2; min_len <= 5; ++min_len) {
      for (std::uint64_t d = 1; d <= 8; ++d) {
        for (std::uint64_t jump = 1; jump <= 3; ++jump) {
          const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(20, 70)(rng);
          auto s = make_series(series_of(kind, n, d, rng), d);
          Constraints c;
          c.min_segment_len = min_len;
          c.jump = jump;
          if (cases % 4 == 3) c.max_change_points = n;
          const ValidatedConstraints vc = validated(c, n);
          auto cache = model.precompute(*s->view, vc.cache_policy);
          ASSERT_TRUE(cache.ok()) << cache.error().display();
          ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
          const double beta = betas[cases % 5] * static_cast<double>(d);
          SCOPED_TRACE(testing::Message() << data_name(kind) << " n=" << n << " d=" << d << " min_len=" << min_len
                                          << " jump=" << jump << " beta=" << beta
                                          << (c.max_change_points ? " with a limit" : ""));
          ++cases;
          const double optimum = optimal_objective(model, *cache, vc, beta);
          ASSERT_TRUE(std::isfinite(optimum));
          auto r = pruned_everywhere(model, *cache, vc, ctx, beta);
          ASSERT_TRUE(r.ok()) << r.error().display();
          EXPECT_EQ(r->objective, objective_of(model, *cache, r->breakpoints, beta));
          EXPECT_GE(r->objective, optimum);
          EXPECT_LE(r->objective, optimum + 1e-12 * (std::fabs(optimum) + 1.0));
          exact += r->objective == optimum ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(cases, 3 * 4 * 8 * 3);
  // Rounding may separate the two in a rare case, not as a rule.
  EXPECT_GE(exact, cases - 3);
}

// The smallest case: at target 4 the start 0 scores S = 1.5, as much as
// F[4] = 0.5 + (F[2] + C(2, 4)) = 1.5, and is pruned; yet [0, 5) is the
// first segment of the optimum, and target 5 is too close to 4 to follow it.
TEST(HeldStarts, SmallestCaseReturnsTheOptimumInPeltAndFpop) {
  Prepared p({4, 3, 3, 2, 4, 2, 1});
  ASSERT_EQ(p.vc.min_segment_len, 2u);
  const double beta = 0.5;
  const double optimum = optimal_objective(p.model, *p.cache, p.vc, beta);
  EXPECT_EQ(optimum, objective_of(p.model, *p.cache, {5, 7}, beta));
  EXPECT_NEAR(optimum, 3.8, 1e-12);
  DetectCounters pelt_counters;
  DetectCounters fpop_counters;
  auto by_pelt = pelt::run_pelt_penalized(p.model, *p.cache, p.vc.n, p.vc, true, beta, 1000, p.ctx, kNow,
                                          pelt_counters);
  auto by_fpop = fpop::run_fpop_penalized(p.model, *p.cache, p.vc.n, p.vc, true, beta, 1000, p.ctx, kNow,
                                          fpop_counters);
  for (const auto* r : {&by_pelt, &by_fpop}) {
    ASSERT_TRUE(r->ok()) << r->error().display();
    EXPECT_EQ((*r)->breakpoints, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ((*r)->change_count, 1u);
    EXPECT_EQ((*r)->objective, optimum);
    // Targets 2, 3, 4, 5 and 7 score 1, 1, 2, 3 and 4 starts: the start 0
    // is scored at target 5, held, although it was pruned at 4.
    EXPECT_EQ((*r)->run_cost_evals, 11u);
    EXPECT_EQ((*r)->run_candidates_considered, 11u);
    EXPECT_EQ((*r)->run_candidates_pruned, 4u);
  }
  EXPECT_EQ(pelt_counters.cost_evals, fpop_counters.cost_evals);
  EXPECT_EQ(pelt_counters.candidates_pruned, fpop_counters.candidates_pruned);
}

// The L2 cost scaled by about 1.07 * 2^1021: every score stays finite (the
// largest, of [0, 7) from the start 0, by less than 1%), but from target 5
// on (where the held start 0 is needed) the sum of a target's scores
// overflows, so those targets are processed start by start. That form must
// hold starts alike.
constexpr double kScale = 0x1.13p1021;  // 1.07421875 * 2^1021

// The L2 cost times `scale`.
struct ScaledL2 {
  using Cache = L2Cache;
  CostL2Mean inner;
  double scale = kScale;
  static constexpr std::string_view name() noexcept { return "scaled_l2"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  Status validate(const TimeSeriesView& view) const { return inner.validate(view); }
  Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
    return inner.precompute(view, policy);
  }
  double segment_cost(const Cache& cache, std::uint64_t start, std::uint64_t end) const {
    return inner.segment_cost(cache, start, end) * scale;
  }
  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept { return 2 * d; }
};
static_assert(CostModel<ScaledL2>);

// Under a change-point limit the start 0, chosen at 5 while held, returns
// to R there and is scored at 7 as well: one start more than without a
// limit (its cost [0, 7) still stays below the largest double).
TEST(HeldStarts, StartByStartTargetsHoldStartsAlike) {
  const std::vector<double> x = {4, 3, 3, 2, 4, 2, 1};
  Prepared plain(x);
  Prepared<ScaledL2> scaled(x);
  std::uint64_t unlimited_considered = 0;
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "with a change-point limit" : "without a limit");
    if (limited) {
      plain.vc.max_change_points = 7;
      scaled.vc.max_change_points = 7;
    }
    DetectCounters a;
    DetectCounters b;
    auto r = pelt::run_pelt_penalized(plain.model, *plain.cache, 7, plain.vc, true, 0.5, 1000, plain.ctx, kNow, a);
    auto big =
        pelt::run_pelt_penalized(scaled.model, *scaled.cache, 7, scaled.vc, true, 0.5 * kScale, 1000, scaled.ctx, kNow, b);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(big.ok()) << big.error().display();
    EXPECT_EQ(big->breakpoints, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_NEAR(big->objective / kScale, r->objective, 1e-12);
    EXPECT_EQ(big->run_cost_evals, r->run_cost_evals);
    EXPECT_EQ(big->run_candidates_pruned, r->run_candidates_pruned);
    EXPECT_EQ(b.candidates_considered, a.candidates_considered);
    EXPECT_EQ(b.candidates_pruned, a.candidates_pruned);
    if (limited) {
      EXPECT_EQ(b.candidates_considered, unlimited_considered + 1);
    } else {
      unlimited_considered = b.candidates_considered;
    }
  }
}

// The L2 cost times 2^k: every score and F is the plain one times 2^k
// exactly, so every decision is the plain run's, but a target whose scores
// add up past the largest double is processed start by start. With F
// growing along the series and the batches shrinking after each change,
// runs alternate between batched and start-by-start targets, and a start
// held at one kind of target is used and released at the other.
TEST(HeldStarts, BatchedAndStartByStartTargetsShareHeldStarts) {
  const std::vector<double> x = piecewise(120, 1, 7, 3.0, 1.0, 77);
  int compared = 0;
  for (std::uint64_t min_len : {2, 3}) {
    for (double beta : {0.5, 2.0, 6.0}) {
      Prepared plain(x, constraints_with([&](Constraints& c) { c.min_segment_len = min_len; }));
      DetectCounters a;
      auto want = pelt::run_pelt_penalized(plain.model, *plain.cache, plain.vc.n, plain.vc, true, beta, 1000,
                                           plain.ctx, kNow, a);
      ASSERT_TRUE(want.ok());
      for (int exponent = 1008; exponent <= 1016; ++exponent) {
        SCOPED_TRACE(testing::Message() << "min_len=" << min_len << " beta=" << beta << " 2^" << exponent);
        Prepared<ScaledL2> scaled(x, constraints_with([&](Constraints& c) { c.min_segment_len = min_len; }),
                                  ScaledL2{CostL2Mean{}, std::ldexp(1.0, exponent)});
        DetectCounters b;
        auto got = pelt::run_pelt_penalized(scaled.model, *scaled.cache, scaled.vc.n, scaled.vc, true,
                                            std::ldexp(beta, exponent), 1000, scaled.ctx, kNow, b);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(got->breakpoints, want->breakpoints);
        EXPECT_EQ(got->objective, std::ldexp(want->objective, exponent));
        EXPECT_EQ(got->run_cost_evals, want->run_cost_evals);
        EXPECT_EQ(got->run_candidates_pruned, want->run_candidates_pruned);
        EXPECT_EQ(b.candidates_considered, a.candidates_considered);
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 2 * 3 * 9);
}

// The same L2 model under another name: the searches score it one model
// call per start and hold every pruned start, as the one-dimensional L2
// scorer does only where it cannot show that a pruned start loses at the
// next target.
struct ModelCalledL2 : CostL2Mean {
  using CostL2Mean::CostL2Mean;
};
static_assert(CostModel<ModelCalledL2>);

// Under the default minimum length, PELT and FPOP over one dimension answer
// as when every pruned start is held and scored: breakpoints, objective bits
// and counters. Small penalties, spikes and a cost that grows fast leave
// starts that may still win (they are held); elsewhere they leave at once.
TEST(HeldStarts, StartsLeftAtOnceCountAsHeld) {
  std::mt19937_64 rng(41);
  struct Case {
    const char* name;
    std::vector<double> x;
  };
  std::vector<Case> cases;
  cases.push_back({"changes every 40", piecewise(1500, 1, 40, 3.0, 1.0, rng())});
  cases.push_back({"changes every 300", piecewise(1500, 1, 300, 1.0, 1.0, rng())});
  std::vector<double> spikes = piecewise(1500, 1, 90, 3.0, 1.0, rng());
  for (std::size_t t = 11; t < spikes.size(); t += 37) spikes[t] += (t % 2 == 0 ? 25.0 : -30.0);
  cases.push_back({"spikes", spikes});
  std::vector<double> offset = piecewise(1500, 1, 60, 3.0, 1.0, rng());
  for (std::size_t t = 0; t < offset.size(); ++t) offset[t] = (t < 700 ? 1e9 : -1e7) + offset[t] * 1e-3;
  cases.push_back({"large offsets, tiny noise", offset});
  std::vector<double> flat = piecewise(1500, 1, 50, 2.0, 1.0, rng());
  for (std::size_t t = 400; t < 600; ++t) flat[t] = 2.5;
  cases.push_back({"a constant stretch", flat});
  for (const Case& c : cases) {
    for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
      for (const double beta : {0.3, 2.0 * std::log(1500.0), 60.0}) {
        SCOPED_TRACE(testing::Message() << c.name << (mode == ReproMode::Strict ? " Strict" : " Balanced")
                                        << " beta=" << beta);
        EXPECT_TRUE((expect_same_search<CostL2Mean, ModelCalledL2>(pelt::run_pelt_penalized,
                                                                   pelt::run_pelt_penalized, c.x, 1, Constraints{},
                                                                   true, beta, CostL2Mean(mode),
                                                                   ModelCalledL2(mode))));
        EXPECT_TRUE((expect_same_search<CostL2Mean, ModelCalledL2>(fpop::run_fpop_penalized,
                                                                   pelt::run_pelt_penalized, c.x, 1, Constraints{},
                                                                   true, beta, CostL2Mean(mode),
                                                                   ModelCalledL2(mode))));
      }
    }
  }
}

// A minimum length of 1 holds nothing: these runs keep the breakpoints and
// counts they had before starts were held.
TEST(HeldStarts, MinimumLengthOneKeepsItsCounts) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::uint64_t jump;
    bool limited;
    double beta;
    std::vector<std::uint64_t> breakpoints;
    RunCounts counts;
  };
  const std::vector<double> small = {4, 3, 3, 2, 4, 2, 1};
  const std::vector<double> steps = piecewise(60, 1, 9, 3.0, 1.0, 41);
  const Case cases[] = {
      {"smallest case", small, 1, false, 0.5, {1, 3, 4, 5, 7}, {16, 16, 5}},
      {"steps", steps, 1, false, 2.0, {2, 9, 11, 15, 17, 18, 23, 27, 36, 39, 45, 50, 52, 54, 60}, {306, 306, 55}},
      {"steps, jump 2", steps, 2, false, 2.0, {4, 8, 10, 18, 24, 30, 36, 40, 46, 50, 52, 54, 60}, {105, 105, 27}},
      {"steps, limited", steps, 1, true, 2.0, {2, 9, 18, 60}, {143, 143, 17}},
      {"steps, beta 8", steps, 1, false, 8.0, {9, 18, 27, 36, 39, 47, 54, 60}, {462, 462, 54}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Prepared p(k.values, constraints_with([&](Constraints& c) {
      c.min_segment_len = 1;
      c.jump = k.jump;
      if (k.limited) c.max_change_points = 3;
    }));
    DetectCounters counters;
    auto r = pelt::run_pelt_penalized(p.model, *p.cache, p.vc.n, p.vc, true, k.beta, 1000, p.ctx, kNow, counters);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->breakpoints, k.breakpoints);
    EXPECT_EQ(r->run_cost_evals, k.counts.cost_evals);
    EXPECT_EQ(r->run_candidates_considered, k.counts.considered);
    EXPECT_EQ(r->run_candidates_pruned, k.counts.pruned);
    EXPECT_EQ(counters.candidates_pruned, k.counts.pruned);
    const std::vector<double> betas = {k.beta};
    DetectCounters path_counters;
    auto path = pelt::run_pelt_penalty_path(p.model, *p.cache, p.vc.n, p.vc, betas, 1000, p.ctx, kNow,
                                            path_counters);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->at(0).breakpoints, k.breakpoints);
    EXPECT_EQ(path->at(0).run_cost_evals, k.counts.cost_evals);
    EXPECT_EQ(path->at(0).run_candidates_pruned, k.counts.pruned);
  }
}

// ---- under a change-point limit ------------------------------------------------------------

enum class Cost { L2, L1, Normal };

// Calls `body` with a model of the given cost.
template <class Body>
void with_model(Cost cost, Body&& body) {
  switch (cost) {
    case Cost::L2:
      return body(CostL2Mean());
    case Cost::L1:
      return body(CostL1Median());
    case Cost::Normal:
      return body(CostNormalMeanVar());
  }
}

// Under a change-point limit of 1 a held start that is chosen at a target
// returns to R. In the first case start 3 is pruned at target 5 and chosen
// at 6 while held; 7 is no target (6 = n - 2 is the last candidate), so
// by target 8 it had left the hold, every start left (4, 5, 6) carried a
// path of two change points, and the passes found none they could use.
// Each case failed so in PELT, FPOP and the penalty path (the breakpoints
// of a rule written out apart from the engine, where given).
TEST(HeldStarts, AChosenHeldStartStaysUsableUnderALimit) {
  struct Case {
    const char* name;
    Cost cost;
    std::vector<double> x;
    double beta;
    std::uint64_t min_len;
    std::vector<std::uint64_t> breakpoints;
  };
  const Case cases[] = {
      {"L2", Cost::L2, {1, 3, 5, 1, 4, 0, 1, 5}, 0.5, 2, {3, 8}},
      {"L1", Cost::L1, {1, 3, 5, 2, 4, 2, 4, 1}, 0.5, 2, {3, 8}},
      {"normal", Cost::Normal, {1, 4, 2, 2, 3, 5, 3, 1}, 0.5, 2, {}},
      {"L2, minimum length 3", Cost::L2, {0, 5, 4, 1, 4, 2, 2, 4, 2, 3, 2}, 0.1, 3, {4, 11}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    with_model(k.cost, [&](const auto& model) {
      auto s = make_series(k.x);
      const Constraints c = constraints_with([&](Constraints& e) {
        e.min_segment_len = k.min_len;
        e.max_change_points = 1;
      });
      const ValidatedConstraints vc = validated(c, s->n);
      auto cache = model.precompute(*s->view, vc.cache_policy);
      ASSERT_TRUE(cache.ok());
      ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
      auto r = pruned_everywhere(model, *cache, vc, ctx, k.beta);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_LE(r->change_count, 1u);
      EXPECT_EQ(r->objective, objective_of(model, *cache, r->breakpoints, k.beta));
      if (!k.breakpoints.empty()) {
        EXPECT_EQ(r->breakpoints, k.breakpoints);
      }
    });
  }
}

// Random series under limits 1 to 3, minimum lengths 2 to 5 and penalties
// from 1e-3 to BIC: PELT, FPOP and the penalty path (which must agree, to
// the counters) answer every run, as every target after the first feasible
// one stays feasible, within the limit. A limit that never binds (n)
// leaves the objective of the run without one, to the bit, and its
// breakpoints; its counters may differ, as a start that returns to R is
// scored again. Back in R, a start may also win a later tie as the
// smaller start, where the run without a limit had let it go: the L1 cost
// ties often (exact ties between splits of a segment are common), so
// there another segmentation of the same objective may come back.
TEST(HeldStarts, LimitedPassesStayFeasibleWithinTheLimit) {
  std::mt19937_64 rng(3906);
  int cases = 0;
  int l1_ties = 0;
  for (Cost cost : {Cost::L2, Cost::L1, Cost::Normal}) {
    with_model(cost, [&](const auto& model) {
      for (Data kind : {Data::HeavyTailed, Data::Tied, Data::Offset}) {
        for (std::uint64_t limit = 1; limit <= 3; ++limit) {
          for (std::uint64_t min_len = 2; min_len <= 5; ++min_len) {
            const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(12, 60)(rng);
            auto s = make_series(series_of(kind, n, 1, rng));
            for (double beta : {1e-3, 0.05, 1.0, 2.0 * std::log(static_cast<double>(n))}) {
              SCOPED_TRACE(testing::Message() << "cost " << static_cast<int>(cost) << " " << data_name(kind)
                                              << " n=" << n << " limit=" << limit << " min_len=" << min_len
                                              << " beta=" << beta);
              ++cases;
              Constraints c;
              c.min_segment_len = min_len;
              ValidatedConstraints vc = validated(c, n);
              auto cache = model.precompute(*s->view, vc.cache_policy);
              ASSERT_TRUE(cache.ok());
              ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
              DetectCounters free_counters;
              auto free = pelt::run_pelt_penalized(model, *cache, n, vc, true, beta, 1000, ctx, kNow, free_counters);
              ASSERT_TRUE(free.ok()) << free.error().display();

              vc.max_change_points = limit;
              auto r = pruned_everywhere(model, *cache, vc, ctx, beta);
              ASSERT_TRUE(r.ok()) << r.error().display();
              EXPECT_LE(r->change_count, limit);
              EXPECT_EQ(r->objective, objective_of(model, *cache, r->breakpoints, beta));

              vc.max_change_points = n;
              auto loose = pruned_everywhere(model, *cache, vc, ctx, beta);
              ASSERT_TRUE(loose.ok()) << loose.error().display();
              EXPECT_EQ(std::bit_cast<std::uint64_t>(loose->objective), std::bit_cast<std::uint64_t>(free->objective));
              if (cost == Cost::L1 && loose->breakpoints != free->breakpoints) {
                ++l1_ties;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(objective_of(model, *cache, loose->breakpoints, beta)),
                          std::bit_cast<std::uint64_t>(objective_of(model, *cache, free->breakpoints, beta)));
              } else {
                EXPECT_EQ(loose->breakpoints, free->breakpoints);
              }
            }
          }
        }
      }
    });
  }
  EXPECT_EQ(cases, 3 * 3 * 3 * 4 * 4);
  // Ties are the exception (here under a third of the L1 runs).
  EXPECT_LT(l1_ties, cases / 9);
}

}  // namespace
