// The bounded split search of the L2 cost against the full scan: the same
// split, the same gain bits, the same counters and the same errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "costs/l2.hpp"
#include "offline/binseg.hpp"
#include "offline/binseg_search.hpp"
#include "offline/gain_bounds.hpp"
#include "offline/binseg_test_support.hpp"

using namespace lunor;
using binseg_test::OwnedView;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

enum class Kind {
  Levels,     // stretches of 100 at levels drawn from N(0, 5^2), unit noise
  Walk,       // levels that wander, irregular stretches
  Binary,     // values 0 and 1 only: equal gains everywhere
  Stretches,  // long noiseless stretches at small integer levels
  Constant,   // one value throughout
  Steps,      // alternating levels 0 and 1e12 with noise 1e-3: rounding dominates
  Huge,       // Levels scaled by 1e60
  TooHuge,    // Levels scaled by 1e150: beyond what the bounds accept
  Tiny,       // Levels scaled by 1e-160: squares are subnormal
};

struct KindName {
  Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {Kind::Levels, "levels"},   {Kind::Walk, "walk"},           {Kind::Binary, "binary"},
    {Kind::Stretches, "stretches"}, {Kind::Constant, "constant"}, {Kind::Steps, "steps"},
    {Kind::Huge, "huge"},       {Kind::TooHuge, "too huge"},    {Kind::Tiny, "tiny"},
};

// Row-major n x d values of the given kind.
std::vector<double> make_series(Kind kind, std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(n * d);
  std::vector<double> level(d, 0.0);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      double& v = x[t * d + j];
      switch (kind) {
        case Kind::Levels:
        case Kind::Huge:
        case Kind::TooHuge:
        case Kind::Tiny: {
          if (t % 100 == 0) level[j] = 5.0 * unit(rng);
          const double scale = kind == Kind::Huge ? 1e60 : kind == Kind::TooHuge ? 1e150 : kind == Kind::Tiny ? 1e-160 : 1.0;
          v = (level[j] + unit(rng)) * scale;
          break;
        }
        case Kind::Walk:
          if (rng() % 60 == 0) level[j] += (rng() % 2 == 0 ? 1.0 : -1.0) * (2.0 + static_cast<double>(rng() % 5));
          v = level[j] + unit(rng);
          break;
        case Kind::Binary:
          v = static_cast<double>(rng() % 2);
          break;
        case Kind::Stretches:
          if (t % 250 == 0) level[j] = static_cast<double>(rng() % 4);
          v = level[j];
          break;
        case Kind::Constant:
          v = 3.0;
          break;
        case Kind::Steps:
          v = ((t / 300) % 2 == 0 ? 0.0 : 1e12) + 1e-3 * unit(rng);
          break;
      }
    }
  }
  return x;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A series with its validated constraints, cache and (when they hold) bounds.
struct Fixture {
  OwnedView view;
  Constraints constraints;
  ValidatedConstraints vc;
  L2Cache cache;
  std::optional<binseg::L2GainBounds> bounds;
  CostL2Mean model;

  Fixture(std::vector<double> x, std::uint64_t n, std::uint64_t d, Constraints c,
          ReproMode mode = ReproMode::Balanced)
      : view(std::move(x), n, d), constraints(std::move(c)), model(mode) {
    vc = *validate_constraints(constraints, n);
    cache = *model.precompute(view.view, vc.cache_policy);
    bounds = *binseg::build_gain_bounds<CostL2Mean>(cache);
  }

  double gain(std::uint64_t a, std::uint64_t t, std::uint64_t b) const {
    return (model.segment_cost(cache, a, b) - model.segment_cost(cache, a, t)) - model.segment_cost(cache, t, b);
  }
};

TEST(BinSegBounds, RefusedOnlyWhereSumsAreTooLarge) {
  for (const KindName& k : kKinds) {
    const Fixture f(make_series(k.kind, 600, 2, 1), 600, 2, Constraints{});
    EXPECT_EQ(f.bounds.has_value(), k.kind != Kind::TooHuge) << k.name;
  }
  // A square that overflows: no bounds, so the full scan reports the
  // non-finite cost.
  std::vector<double> x(50, 1.0);
  x[20] = 1e200;
  const Fixture overflow(x, 50, 1, Constraints{});
  EXPECT_FALSE(overflow.bounds.has_value());
}

// Building the bounds reads the whole cache a piece at a time, each piece
// followed by the search's step clock: every position is reported, and an
// error after a piece (a pending interrupt, an exhausted budget) ends the
// build with it.
TEST(BinSegBounds, BuiltInPiecesThatTheRunControlsCanStop) {
  constexpr std::uint64_t n = 4 * kPassPiece;
  const Fixture f(make_series(Kind::Levels, n, 1, 3), n, 1, Constraints{});
  std::uint64_t pieces = 0;
  std::uint64_t positions = 0;
  auto built = binseg::build_gain_bounds<CostL2Mean>(f.cache, [&](std::uint64_t covered) -> Status {
    ++pieces;
    positions += covered;
    return {};
  });
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(built->has_value());
  EXPECT_GT(pieces, 4u);
  // Both lists for their peaks, the leaf blocks twice.
  EXPECT_GE(positions, 4 * (n + 1));

  std::uint64_t asked = 0;
  auto stopped = binseg::build_gain_bounds<CostL2Mean>(f.cache, [&](std::uint64_t) -> Status {
    if (++asked == 2) return LunorError::cancelled();
    return {};
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), LunorError::cancelled());
  EXPECT_EQ(asked, 2u);
}

// Every computed gain of a block stays at or below the block's bound, at
// every level of the pyramid, for segments and blocks drawn at random.
TEST(BinSegBounds, BoundCoversEveryComputedGainOfItsBlock) {
  std::mt19937_64 rng(77);
  for (const KindName& k : kKinds) {
    for (const std::uint64_t d : {1u, 3u}) {
      const std::uint64_t n = 5000;
      Fixture f(make_series(k.kind, n, d, rng()), n, d, Constraints{});
      if (!f.bounds) continue;
      binseg::L2GainBounds& b = *f.bounds;
      for (int rep = 0; rep < 60; ++rep) {
        std::uint64_t s = rng() % (n - 2);
        std::uint64_t e = s + 2 + rng() % (n - s - 1);
        if (rep % 4 == 0) {  // whole series, or a segment ending on a block edge
          s = rep % 8 == 0 ? 0 : 64 * (rng() % 20);
          e = n;
        }
        b.begin_segment(s, e, f.model.segment_cost(f.cache, s, e));
        for (std::size_t level = 0; level < b.levels(); ++level) {
          const std::uint64_t span = b.span(level);
          const std::uint64_t lo_block = (s + 1) / span;
          const std::uint64_t hi_block = (e - 1) / span;
          for (int pick = 0; pick < 4; ++pick) {
            const std::uint64_t block = lo_block + rng() % (hi_block - lo_block + 1);
            const std::uint64_t first = std::max(block * span, s + 1);
            const std::uint64_t last = std::min(block * span + span - 1, e - 1);
            if (first > last) continue;
            const double bound = b.bound(level, block, first, last);
            for (std::uint64_t t = first; t <= last; ++t) {
              const double g = f.gain(s, t, e);
              ASSERT_LE(g, bound) << k.name << " d=" << d << " segment [" << s << ", " << e << ") level " << level
                                  << " split " << t;
            }
          }
        }
      }
    }
  }
}

// The bounded search against the scan on many segments: the same split and
// the same gain bits, under min_segment_len, jump and explicit candidates.
TEST(BinSegBounds, BoundedSearchFindsTheScansSplitBitForBit) {
  struct Variant {
    const char* name;
    std::uint64_t min_len, jump;
    bool explicit_candidates;
  };
  const Variant variants[] = {
      {"defaults", 2, 1, false}, {"min_len 1", 1, 1, false}, {"min_len 37", 37, 1, false},
      {"jump 3", 2, 3, false},   {"jump 64", 1, 64, false},  {"explicit candidates", 1, 1, true},
  };
  std::mt19937_64 rng(2026);
  for (const KindName& k : kKinds) {
    for (const Variant& v : variants) {
      const std::uint64_t n = 3000;
      const std::uint64_t d = rng() % 3 == 0 ? 2 : 1;
      Constraints c;
      c.min_segment_len = v.min_len;
      c.jump = v.jump;
      if (v.explicit_candidates) {
        std::vector<std::uint64_t> splits;
        for (std::uint64_t p = 1; p < n; ++p) {
          if (rng() % 3 == 0) splits.push_back(p);
        }
        c.candidate_splits = splits;
      }
      Fixture f(make_series(k.kind, n, d, rng()), n, d, c);
      if (!f.bounds) continue;
      const ExecutionContext ctx(f.constraints, ReproMode::Balanced, BudgetMode::HardFail);
      const std::span<const std::uint64_t> candidates(f.vc.effective_candidates);
      for (int rep = 0; rep < 40; ++rep) {
        const std::uint64_t s = rep == 0 ? 0 : rng() % (n - 1);
        const std::uint64_t e = rep == 0 ? n : s + 1 + rng() % (n - s);
        if (s + v.min_len > e || e < v.min_len) continue;
        const auto window = binseg::candidate_window(candidates, s + v.min_len, e - v.min_len);
        if (!window) continue;
        const double full = f.model.segment_cost(f.cache, s, e);
        binseg::SearchState scan_state;
        const auto scan = binseg::best_split_in_window(scan_state, f.model, f.cache, ctx, candidates, *window, s, e,
                                                       full, "segment");
        binseg::SearchState bounded_state;
        const auto bounded = binseg::best_split_by_bounds(bounded_state, *f.bounds, f.model, f.cache, ctx,
                                                          candidates, *window, s, e, full);
        ASSERT_TRUE(scan.ok() && bounded.ok());
        EXPECT_EQ(bounded->split, scan->split) << k.name << ", " << v.name << ": [" << s << ", " << e << ")";
        EXPECT_EQ(bits(bounded->gain), bits(scan->gain)) << k.name << ", " << v.name << ": [" << s << ", " << e << ")";
      }
    }
  }
}

// A whole search, with and without bounds.
struct SearchOutcome {
  Status status;
  binseg::SearchState state;
  // The segments offered, in order: the order in which splits were accepted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offers;
};

struct SearchSetup {
  std::optional<std::uint64_t> k;  // KnownK, else Penalized with beta
  double beta = 0.0;
  std::uint64_t every = 1000;
  BudgetMode mode = BudgetMode::HardFail;
  const CancelToken* cancel = nullptr;
  std::function<void(binseg::SearchState&)> prime = nullptr;
};

SearchOutcome run_search(Fixture& f, const SearchSetup& setup, bool bounded) {
  SearchOutcome out;
  ExecutionContext ctx(f.constraints, ReproMode::Balanced, setup.mode);
  ctx.cancel = setup.cancel;
  out.state.every = setup.every;
  out.state.started = MonotonicClock::now();
  if (setup.prime) setup.prime(out.state);
  const binseg::SearchInputs<CostL2Mean> in{f.model, f.cache, f.vc, ctx,
                                            bounded && f.bounds ? &*f.bounds : nullptr};
  const auto offer = [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
    out.offers.emplace_back(s, e);
    return binseg::add_segment_to_frontier(out.state, in, s, e, depth);
  };
  out.status = offer(0, f.vc.n, 0);
  if (!out.status.ok()) return out;
  out.status = setup.k ? binseg::known_k_loop(out.state, f.vc, ctx, *setup.k, "BinSeg", offer)
                       : binseg::penalized_loop(out.state, f.vc, ctx, setup.beta, "BinSeg", offer);
  return out;
}

void expect_same_outcome(const SearchOutcome& bounded, const SearchOutcome& scan, const std::string& what) {
  ASSERT_EQ(bounded.status.ok(), scan.status.ok()) << what;
  if (!scan.status.ok()) {
    EXPECT_EQ(bounded.status.error().kind(), scan.status.error().kind()) << what;
    EXPECT_EQ(bounded.status.error().message(), scan.status.error().message()) << what;
  }
  EXPECT_EQ(bounded.offers, scan.offers) << what;
  EXPECT_EQ(bounded.state.accepted, scan.state.accepted) << what;
  EXPECT_EQ(bounded.state.iteration, scan.state.iteration) << what;
  EXPECT_EQ(bounded.state.counters.cost_evals, scan.state.counters.cost_evals) << what;
  EXPECT_EQ(bounded.state.counters.candidates_considered, scan.state.counters.candidates_considered) << what;
  EXPECT_EQ(bounded.state.counters.budget_exceeded, scan.state.counters.budget_exceeded) << what;
  EXPECT_EQ(bounded.state.processed_items, scan.state.processed_items) << what;
  ASSERT_EQ(bounded.state.frontier.size(), scan.state.frontier.size()) << what;
  for (std::size_t i = 0; i < scan.state.frontier.size(); ++i) {
    EXPECT_EQ(bounded.state.frontier[i], scan.state.frontier[i]) << what << ", frontier item " << i;
    EXPECT_EQ(bits(bounded.state.frontier[i].gain), bits(scan.state.frontier[i].gain)) << what;
  }
}

TEST(BinSegBounds, WholeSearchesMatchTheScan) {
  struct Case {
    Kind kind;
    std::uint64_t n, d, min_len, jump;
    SearchSetup setup;
    ReproMode mode = ReproMode::Balanced;
  };
  const Case cases[] = {
      {Kind::Levels, 6000, 1, 2, 1, {59}},
      // Compensated prefix sums.
      {Kind::Walk, 6000, 2, 2, 1, {59}, ReproMode::Strict},
      {Kind::Levels, 6000, 1, 2, 1, {std::nullopt, 30.0}},
      {Kind::Levels, 4000, 3, 5, 2, {39}},
      {Kind::Walk, 6000, 1, 2, 1, {std::nullopt, 20.0}},
      {Kind::Binary, 3000, 1, 2, 1, {12}},
      {Kind::Stretches, 5000, 1, 1, 1, {40}},
      {Kind::Stretches, 5000, 2, 3, 4, {std::nullopt, 0.5}},
      {Kind::Constant, 2000, 1, 2, 1, {5}},
      {Kind::Steps, 6000, 1, 2, 1, {25}},
      {Kind::Huge, 4000, 1, 2, 1, {39}},
      {Kind::TooHuge, 3000, 1, 2, 1, {29}},
      {Kind::Tiny, 3000, 1, 2, 1, {29}},
  };
  std::mt19937_64 rng(9);
  for (const Case& k : cases) {
    Constraints c;
    c.min_segment_len = k.min_len;
    c.jump = k.jump;
    Fixture f(make_series(k.kind, k.n, k.d, rng()), k.n, k.d, c, k.mode);
    const std::string what = std::string(kKinds[static_cast<int>(k.kind)].name) + " n=" + std::to_string(k.n) +
                             (k.setup.k ? " k=" + std::to_string(*k.setup.k) : " beta=" + std::to_string(k.setup.beta));
    const SearchOutcome scan = run_search(f, k.setup, false);
    ASSERT_TRUE(scan.status.ok()) << what << ": " << scan.status.error().display();
    expect_same_outcome(run_search(f, k.setup, true), scan, what);
  }
}

// The counters where a runtime check, a budget or an overflow stops the
// search inside a window that the bounded search counts at once. The two
// searches read the step clock after different steps, so the cancelled cases
// rely on the test program's clock being held still: no step counts as slow
// and the token is read only at the paced checks.
TEST(BinSegBounds, StopsInsideAWindowLeaveTheScansCounters) {
  CancelToken cancelled;
  cancelled.cancel();
  const auto near_max = [](std::uint64_t binseg::SearchState::*field, std::uint64_t room) {
    return [field, room](binseg::SearchState& s) { s.*field = kMax - room; };
  };
  struct Case {
    const char* what;
    SearchSetup setup;
    std::optional<std::uint64_t> max_cost_evals = std::nullopt;
  };
  const Case cases[] = {
      {"cancelled, checks every iteration", {5, 0.0, 1, BudgetMode::HardFail, &cancelled}},
      {"cancelled, checks every 7", {5, 0.0, 7, BudgetMode::HardFail, &cancelled}},
      {"cancelled, checks every 1000", {5, 0.0, 1000, BudgetMode::HardFail, &cancelled}},
      {"cancelled, first check past the root", {5, 0.0, 5000, BudgetMode::HardFail, &cancelled}},
      {"cost budget crossed in the root", {5}, 3001},
      {"cost budget crossed later", {5}, 9000},
      {"cost budget crossed, SoftDegrade", {5, 0.0, 1000, BudgetMode::SoftDegrade}, 9000},
      {"cost budget never reached", {5}, 1000000},
      {"iteration near overflow", {5, 0.0, 1000, BudgetMode::HardFail, nullptr,
                                   near_max(&binseg::SearchState::iteration, 4000)}},
      {"cost_evals near overflow", {5, 0.0, 1000, BudgetMode::HardFail, nullptr,
                                    [](binseg::SearchState& s) { s.counters.cost_evals = kMax - 6000; }}},
      {"candidates near overflow", {5, 0.0, 1000, BudgetMode::HardFail, nullptr,
                                    [](binseg::SearchState& s) { s.counters.candidates_considered = kMax - 2500; }}},
  };
  std::mt19937_64 rng(31);
  const std::vector<double> x = make_series(Kind::Levels, 3000, 1, rng());
  for (const Case& k : cases) {
    Constraints c;
    c.max_cost_evals = k.max_cost_evals;
    Fixture f(x, 3000, 1, c);
    const SearchOutcome scan = run_search(f, k.setup, false);
    expect_same_outcome(run_search(f, k.setup, true), scan, k.what);
  }
}

// The detector on a long series against the brute-force greedy search:
// breakpoints and the counts in its closing note.
TEST(BinSegBounds, DetectorAgreesWithTheBruteForceGreedy) {
  std::mt19937_64 rng(4);
  for (const Kind kind : {Kind::Levels, Kind::Walk, Kind::Stretches}) {
    const std::uint64_t n = 5000;
    const std::uint64_t k = 49;
    OwnedView v(make_series(kind, n, 1, rng()));
    Constraints c;
    const ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    const BinSeg<CostL2Mean> detector{BinSegConfig{StoppingKnownK{k}, 0, 1000}, CostL2Mean{}};
    const auto result = detector.detect(v.view, ctx);
    ASSERT_TRUE(result.ok()) << result.error().display();

    const CostL2Mean model;
    const auto vc = validate_constraints(c, n);
    const auto cache = model.precompute(v.view, vc->cache_policy);
    const auto want = binseg_test::reference_binseg(model, *cache, n, *vc, k, 0.0);
    EXPECT_EQ(result->breakpoints, want.breakpoints);
    const std::string note = "final_change_count=" + std::to_string(k) + ", cost_evals=" +
                             std::to_string(want.cost_evals) +
                             ", candidates_considered=" + std::to_string(want.candidates_considered);
    EXPECT_EQ(result->diagnostics.notes.back(), note);
  }
}

}  // namespace
