// The vectorised L2 scan of the segment-neighbourhood sweep against the
// model's own costs: every vector width this processor runs, and whole
// sweeps against the same sweep over a model without a scanner of its own.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "costs/l2.hpp"
#include "dynp_test_support.hpp"
#include "offline/dynp_kernels.hpp"
#include "offline/dynp_rows.hpp"

using namespace lunor;
using namespace dynp_test;

namespace {

// Backpointer value for "no start chosen"; a seed best of {kInf, kNone} means the scan starts with
// nothing found, and a refused scan must leave start at this value.
constexpr std::uint64_t kNone = DynpBackpointers::kNone;

// CostL2Mean under another type: the sweep scans it start by start through
// segment_cost, which is what the vectorised scan must reproduce.
struct PlainL2 {
  using Cache = L2Cache;
  // Every call below forwards to this member, so costs equal CostL2Mean's to the bit; only the
  // type differs, which makes the sweep score it start by start through segment_cost.
  CostL2Mean model;
  static constexpr std::string_view name() noexcept { return "plain_l2"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  Status validate(const TimeSeriesView& view) const { return model.validate(view); }
  Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
    return model.precompute(view, policy);
  }
  double segment_cost(const Cache& cache, std::uint64_t start, std::uint64_t end) const {
    return model.segment_cost(cache, start, end);
  }
  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept { return 2 * d; }
};
// Checked at compile time so that run_dynp_sweep accepts PlainL2 in the whole-sweep test below.
static_assert(CostModel<PlainL2>);

// Row-major n by d series: the level (t / 7) % 3 steps through 0, 1, 2 in runs of 7 rows and
// repeats every 21, plus standard normal noise, all times scale; e.g. t = 15 gives level 2, t = 21
// gives 0. A scale of 1e6 stresses the precision of prefix sums, and 1e160 overflows their
// squares.
std::vector<double> noisy_steps(std::uint64_t n, std::uint64_t d, double scale, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> xs(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t k = 0; k < d; ++k) xs[t * d + k] = scale * ((t / 7) % 3 + noise(rng));
  }
  return xs;
}

// The columns the sweep's L2 scanner builds, for every position 0..n.
struct Columns {
  std::vector<double> position, sum, square, end_sum, end_square;
  dynp::L2EndpointColumns view{};
  // The cache holds each dimension's prefix sums with stride m = n + 1 (entry k * m + j); they are
  // copied here into contiguous columns, and position j is stored as a double. view borrows these
  // vectors' data, so it stays valid only while this object lives and sum, square and position are
  // not resized.
  explicit Columns(const L2Cache& cache) {
    const std::size_t m = cache.n + 1;
    for (std::size_t j = 0; j < m; ++j) position.push_back(static_cast<double>(j));
    for (std::size_t k = 0; k < cache.d; ++k) {
      for (std::size_t j = 0; j < m; ++j) {
        sum.push_back(cache.sum_prefix[k * m + j]);
        square.push_back(cache.sq_prefix[k * m + j]);
      }
    }
    view = dynp::L2EndpointColumns{position.data(), sum.data(), square.data(), cache.d, m};
  }
  // Gathers, for every dimension, the prefix sum and sum of squares at position e; the returned
  // end points into end_sum and end_square, so the next call to end replaces what an earlier
  // result points at.
  dynp::L2SegmentEnd end(std::size_t e) {
    end_sum.clear();
    end_square.clear();
    for (std::size_t k = 0; k < view.dims; ++k) {
      end_sum.push_back(sum[k * view.stride + e]);
      end_square.push_back(square[k * view.stride + e]);
    }
    return dynp::L2SegmentEnd{position[e], end_sum.data(), end_square.data()};
  }
};

// Values are compared by bit pattern, so +inf, signed zeros and results that differ only in the
// last bit all count; plain == would let -0 and +0 pass as equal.
void expect_same(const dynp::RowBest& got, const dynp::RowBest& want, const std::string& where) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value), std::bit_cast<std::uint64_t>(want.value)) << where;
  EXPECT_EQ(got.start, want.start) << where;
}

}  // namespace

TEST(DynpRowScan, EveryWidthMatchesTheModelStartByStart) {
  struct Case {
    std::uint64_t n, d;
    double scale;
    bool ties;  // a constant series: every segment costs 0
  };
  // d = 1 and d = 3 cover one and several dimensions, scale 1e6 makes large prefix sums, and the
  // constant series makes every cost 0, so only previous entries and start order decide the
  // winner.
  const Case cases[] = {{40, 1, 1.0, false}, {40, 3, 1.0, false}, {37, 1, 1e6, false},
                        {40, 1, 1.0, true},  {33, 2, 1.0, true}};
  // Fixed seed: every failure names a range and end that reproduce.
  std::mt19937_64 rng(11);
  for (const Case& tc : cases) {
    std::vector<double> xs = tc.ties ? std::vector<double>(tc.n * tc.d, 2.5) : noisy_steps(tc.n, tc.d, tc.scale, 3);
    OwnedView view(xs, tc.n, tc.d);
    const CostL2Mean model;
    auto cache = model.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    Columns columns(*cache);
    std::vector<std::uint64_t> ends(tc.n + 1);
    // Endpoint index j is position j, so start indices in the model scan match the positions the
    // columns were built for.
    for (std::uint64_t j = 0; j <= tc.n; ++j) ends[j] = j;
    for (int rep = 0; rep < 60; ++rep) {
      // Previous entries: +inf for some starts, equal values for many (ties
      // between lanes), small integers otherwise.
      std::vector<double> previous(tc.n + 1);
      for (double& p : previous) {
        const auto r = rng() % 4;
        // One draw in four is +inf, one in four is 3, and the rest are 0 to 4, so equal totals
        // across lanes are common.
        p = r == 0 ? kInf : static_cast<double>(r == 1 ? 3 : rng() % 5);
      }
      // end lies in 1..n, lo in 0..end-1 and hi in lo..end, so the range [lo, hi) may be empty;
      // e.g. end = 10, lo = 4 gives hi in 4..10.
      const std::uint64_t end = 1 + rng() % tc.n;
      const std::uint64_t lo = rng() % end;
      const std::uint64_t hi = lo + rng() % (end - lo + 1);
      // In a third of the repetitions the scan starts from a finite best of 2.0 at start 0, which
      // it must keep unless a start scores strictly better in the same way the model scan does.
      const dynp::RowBest seed_best = rng() % 3 == 0 ? dynp::RowBest{2.0, 0} : dynp::RowBest{kInf, kNone};
      dynp::RowBest want = seed_best;
      const dynp::RowScan plain = dynp::scan_starts_each(model, *cache, ends.data(), previous.data(), lo, hi, end, want);
      ASSERT_FALSE(plain.failed);
      for (std::size_t lanes : dynp::supported_l2_scan_lanes()) {
        const std::string where = "n=" + std::to_string(tc.n) + " d=" + std::to_string(tc.d) + " lanes=" +
                                  std::to_string(lanes) + " range=[" + std::to_string(lo) + ", " +
                                  std::to_string(hi) + ") end=" + std::to_string(end);
        dynp::RowBest got = seed_best;
        // A nonzero starting count shows that the scan adds its evaluations instead of overwriting
        // the counter.
        std::uint64_t evaluated = 5;
        ASSERT_TRUE(dynp::scan_l2_starts_with(lanes, columns.view, previous.data(), lo, hi, columns.end(end), got,
                                              evaluated))
            << where;
        expect_same(got, want, where);
        EXPECT_EQ(evaluated, 5 + plain.evaluated) << where;
      }
    }
  }
}

TEST(DynpRowScan, NonFiniteTotalsAreLeftToTheStartByStartScan) {
  // Values near 1e154 make sums of squares overflow to inf, so some costs are
  // NaN (inf - inf); a huge previous entry makes a finite cost's total inf.
  struct Case {
    std::vector<double> xs;
    std::vector<double> previous;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0, 1e200, 1e200, 2.0, 1.0, 0.5, 4.0, 1.0, 2.0, 3.0},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {{0, 1e153, 0, 1e153, 0, 1e153, 0, 1e153, 0, 1e153, 0, 1e153},
       {0, 1, 2, 3, 4, 1.79e308, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& tc : cases) {
    const std::uint64_t n = tc.xs.size();
    OwnedView view(tc.xs, n, 1);
    const CostL2Mean model;
    auto cache = model.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    Columns columns(*cache);
    std::vector<std::uint64_t> ends(n + 1);
    for (std::uint64_t j = 0; j <= n; ++j) ends[j] = j;
    dynp::RowBest plain_best{kInf, kNone};
    const dynp::RowScan plain = dynp::scan_starts_each(model, *cache, ends.data(), tc.previous.data(), 0, n, n, plain_best);
    // The reference scan must fail, or the case would not reach the non-finite path.
    ASSERT_TRUE(plain.failed);
    for (std::size_t lanes : dynp::supported_l2_scan_lanes()) {
      dynp::RowBest got{kInf, kNone};
      std::uint64_t evaluated = 0;
      EXPECT_FALSE(dynp::scan_l2_starts_with(lanes, columns.view, tc.previous.data(), 0, n, columns.end(n), got,
                                             evaluated))
          << lanes;
      // A refused vector scan leaves the best and the counter as they were passed in; the caller
      // has to redo the row.
      EXPECT_EQ(got.start, kNone) << lanes;
      EXPECT_EQ(evaluated, 0u) << lanes;
    }
    // The sweep's scanner falls back and reports the first failing start.
    const std::vector<std::uint64_t> endpoints = ends;
    dynp::RowScanner<CostL2Mean> scanner(model, *cache, endpoints);
    // The callback returns an empty Status for every value, so prepare has no reason to refuse.
    ASSERT_TRUE(scanner.prepare([](std::uint64_t) { return Status{}; }).ok());
    dynp::RowBest best{kInf, kNone};
    // This is the RowScanner path the sweep uses: it must fall back after the vector scan refuses
    // and stop at the same start with the same count as the model scan.
    const dynp::RowScan scan = scanner.scan(tc.previous.data(), 0, n, n, best);
    EXPECT_TRUE(scan.failed);
    EXPECT_EQ(scan.failed_start, plain.failed_start);
    EXPECT_EQ(scan.evaluated, plain.evaluated);
  }
}

// Whole sweeps: the vectorised scanner against start-by-start costs, with
// the same counters, the same errors and the same tables to the bit, over
// constraints that shape the endpoints and pacings that cut the ranges.
TEST(DynpRowScan, SweepsMatchTheStartByStartSweep) {
  // max_k bounds the number of segments in the sweep, and every is the pacing passed to
  // run_dynp_sweep; splits and max_cost_evals are left unset unless a case needs them.
  struct Case {
    std::uint64_t n, d, min_len, jump, max_k, every;
    std::optional<std::vector<std::uint64_t>> splits;
    std::optional<std::uint64_t> max_cost_evals;
    BudgetMode mode;
    double scale;
  };
  const Case cases[] = {
      {300, 1, 2, 1, 6, 1000, std::nullopt, std::nullopt, BudgetMode::HardFail, 1.0},
      {300, 1, 5, 1, 6, 7, std::nullopt, std::nullopt, BudgetMode::HardFail, 1.0},
      {300, 1, 1, 1, 4, 1, std::nullopt, std::nullopt, BudgetMode::HardFail, 1.0},
      {301, 2, 3, 4, 5, 97, std::nullopt, std::nullopt, BudgetMode::HardFail, 1.0},
      {120, 3, 2, 1, 3, 1000, std::vector<std::uint64_t>{5, 9, 17, 18, 40, 41, 77, 100, 117}, std::nullopt,
       BudgetMode::HardFail, 1.0},
      // The cost budget runs out inside a row: the same evaluation fails.
      {200, 1, 2, 1, 3, 1000, std::nullopt, 12345, BudgetMode::HardFail, 1.0},
      {200, 1, 2, 1, 3, 13, std::nullopt, 12345, BudgetMode::SoftDegrade, 1.0},
      // Squares overflow: the same first non-finite cost is reported.
      {200, 1, 2, 1, 3, 1000, std::nullopt, std::nullopt, BudgetMode::HardFail, 1e160},
  };
  for (const Case& tc : cases) {
    const std::string where = "n=" + std::to_string(tc.n) + " d=" + std::to_string(tc.d) + " every=" +
                              std::to_string(tc.every) + " scale=" + std::to_string(tc.scale);
    // Seed 5 for every case; both sweeps read the same view.
    OwnedView view(noisy_steps(tc.n, tc.d, tc.scale, 5), tc.n, tc.d);
    Constraints c;
    c.min_segment_len = tc.min_len;
    c.jump = tc.jump;
    c.candidate_splits = tc.splits;
    c.max_cost_evals = tc.max_cost_evals;
    auto vc = validate_constraints(c, tc.n);
    ASSERT_TRUE(vc.ok()) << vc.error().display();
    const CostL2Mean fast;
    const PlainL2 plain;
    // PlainL2::Cache is L2Cache, so one cache serves both models and they read identical prefix
    // sums.
    auto cache = fast.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    const Instant start = MonotonicClock::now();
    ExecutionContext ctx(c, ReproMode::Balanced, tc.mode);
    DynpRunCounters fast_counters;
    DynpRunCounters plain_counters;
    auto got = dynp::run_dynp_sweep(fast, *cache, tc.n, *vc, tc.max_k, tc.every, ctx, start, fast_counters);
    auto want = dynp::run_dynp_sweep(plain, *cache, tc.n, *vc, tc.max_k, tc.every, ctx, start, plain_counters);
    // Counters are compared before checking for success, so a run that fails must also have spent
    // the same number of evaluations and candidates.
    EXPECT_EQ(fast_counters.cost_evals, plain_counters.cost_evals) << where;
    EXPECT_EQ(fast_counters.candidates_considered, plain_counters.candidates_considered) << where;
    EXPECT_EQ(fast_counters.budget_exceeded, plain_counters.budget_exceeded) << where;
    ASSERT_EQ(got.ok(), want.ok()) << where;
    // A failed sweep has no tables; only its error must match.
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error()) << where;
      continue;
    }
    ASSERT_EQ(got->objectives.size(), want->objectives.size());
    for (std::size_t s = 0; s < want->objectives.size(); ++s) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got->objectives[s]), std::bit_cast<std::uint64_t>(want->objectives[s]))
          << where << " s=" << s;
    }
    const auto& bp = want->backpointers;
    for (std::uint64_t s = 0; s < bp.rows(); ++s) {
      for (std::uint64_t i = 0; i < bp.row_len(); ++i) {
        // ASSERT stops at the first mismatching backpointer instead of reporting a whole table of
        // differences.
        ASSERT_EQ(got->backpointers.at(s, i), bp.at(s, i)) << where << " s=" << s << " i=" << i;
      }
    }
  }
}
