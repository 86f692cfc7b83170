/*
 * Tests the WBS interval machinery behind the detector: the StableRng draws, the resolution of the
 * interval count, the dyadic lengths and the even downsampling used by the grid, the feasibility
 * rule, and generate_intervals for the Random, DeterministicGrid and Stratified strategies.
 * Helpers build ValidatedConstraints with only n, min_segment_len and the candidate list set. A
 * local feasible function restates the rule that an interval needs length at least 2m and a
 * candidate at least m from both ends. Later tests cover huge counts, cancellation and time
 * budgets passed through GenerationControls, and a paced sort that orders long lists exactly as
 * std::sort does while staying interruptible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "core/counting_poll.hpp"
#include "offline/wbs_intervals.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Set under AddressSanitizer, detected by GCC's macro or by Clang's feature test; it disables the
// address-space-limit test.
#define WBS_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang's way of detecting the same sanitizer.
#define WBS_TEST_UNDER_ASAN 1
#endif
#endif

#if !defined(WBS_TEST_UNDER_ASAN)
#include <sys/resource.h>
#endif

using namespace lunor;
using wbs::Interval;

namespace {

// Largest 64-bit value, used to probe saturation and impossible counts.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Intervals = std::vector<Interval>;

// Inclusive at both ends: range(2, 8) gives the seven values 2 through 8.
std::vector<std::uint64_t> range(std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::uint64_t> out(hi - lo + 1);
  std::iota(out.begin(), out.end(), lo);
  return out;
}

// Only these three fields are set; every other member keeps its default.
ValidatedConstraints constraints_for(std::uint64_t n, std::uint64_t m, std::vector<std::uint64_t> candidates) {
  ValidatedConstraints vc;
  vc.n = n;
  vc.min_segment_len = m;
  vc.effective_candidates = std::move(candidates);
  return vc;
}

// On error the test is marked failed and an empty list is returned, so the caller's later checks
// still run.
Intervals generate(WbsIntervalStrategy strategy, std::uint64_t count, std::uint64_t seed, std::uint64_t n,
                   std::uint64_t m, std::vector<std::uint64_t> candidates) {
  auto r = wbs::generate_intervals(strategy, count, seed, n, constraints_for(n, m, std::move(candidates)));
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : Intervals{};
}

// Rejects empty, reversed and too-short intervals, then looks for a candidate c with start + m <=
// c and c + m <= end. For example, [0, 5) with m = 2 accepts c = 3 because 2 <= 3 and 5 <= 5.
bool feasible(const Interval& iv, std::uint64_t m, const std::vector<std::uint64_t>& candidates) {
  // Testing end <= start first keeps end - start from wrapping around.
  if (iv.end <= iv.start || iv.end - iv.start < 2 * m) return false;
  for (std::uint64_t c : candidates) {
    if (c >= iv.start + m && c + m <= iv.end) return true;
  }
  return false;
}

// All three strategies, for tests that must hold for each of them.
constexpr WbsIntervalStrategy kAll[] = {WbsIntervalStrategy::Random, WbsIntervalStrategy::DeterministicGrid,
                                        WbsIntervalStrategy::Stratified};

}  // namespace

// ---- generator and helpers ----------------------------------------------------

TEST(WbsRng, FirstValueIsTheSecondSplitMixOutput) {
  // SplitMix64 from seed 0 gives e220a8397b1dcdaf, 6e789e6aa1b965f4,
  // 06c45d188009454f; the first is discarded on seeding.
  wbs::StableRng rng(0);
  // Exact outputs after seeding are pinned, so any change to the generator shows up here before it
  // silently alters the seeded lists below.
  EXPECT_EQ(rng.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(rng.next(), 0x06c45d188009454fULL);

  // Equal seeds: one generator gives a raw draw, the other a bounded one, so gen_range(1000) must
  // equal that same first draw mod 1000.
  wbs::StableRng a(12345);
  wbs::StableRng b(12345);
  const std::uint64_t raw = a.next();
  EXPECT_EQ(*b.gen_range(1000), raw % 1000);  // plain remainder

  wbs::StableRng c(7);
  wbs::StableRng d(7);
  auto zero = c.gen_range(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), LunorError::invalid_input("StableRng.gen_range requires upper_exclusive >= 1; got 0"));
  EXPECT_EQ(c.next(), d.next());  // the refused call drew nothing
}

TEST(WbsIntervalCount, ResolvesTheRequestedCount) {
  struct Case {
    std::optional<std::uint64_t> given;
    std::uint64_t n;
    std::uint64_t want;
  };
  // Without a given count the result is the larger of 100 and ceil(5 × sqrt(n)). For n = 400 that
  // is 5 × 20 = 100, for n = 10000 it is 5 × 100 = 500, and for n = kMax it is 5 × 2^32 =
  // 21474836480. A given count is returned unchanged.
  const Case cases[] = {
      {std::nullopt, 400, 100},    // 5 * 20 = 100
      {std::nullopt, 401, 101},    // ceil(100.12...)
      {std::nullopt, 10000, 500},  //
      {std::nullopt, 1, 100},      // the floor of 100
      {std::nullopt, kMax, 21474836480},
      {3, 10, 3},  // a given count is used as is
      {kMax, 10, kMax},
  };
  for (const Case& c : cases) {
    auto r = wbs::resolve_num_intervals(c.given, c.n);
    ASSERT_TRUE(r.ok()) << c.n;
    EXPECT_EQ(*r, c.want) << c.n;
  }
  // n = 0 makes the adaptive value 0, which is rejected before the floor of 100 could apply.
  auto zero = wbs::resolve_num_intervals(std::nullopt, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), LunorError::invalid_input("adaptive interval count must be finite and > 0.0; got 0"));
}

TEST(WbsIntervalHelpers, DyadicLengths) {
  struct Case {
    std::uint64_t n, m;
    std::vector<std::uint64_t> want;
  };
  // When n >= 2m, the lengths are n halved repeatedly (floor) while still at least 2m, plus 2m
  // itself, ascending. For n = 100, m = 2 that gives 100, 50, 25, 12, 6 and 4. 2m saturates at
  // kMax, which is why kMax - 1 gets nothing and kMax gets itself.
  const Case cases[] = {
      {100, 2, {4, 6, 12, 25, 50, 100}},
      {10, 3, {6, 10}},
      {7, 4, {}},
      {10, 2, {4, 5, 10}},
      {20, 2, {4, 5, 10, 20}},
      {8, 4, {8}},  // n = 2m: the only length
      {16, 1, {2, 4, 8, 16}},
      {kMax - 1, kMax, {}},  // 2m saturates, above n
      {kMax, kMax, {kMax}},  // and equal to n
  };
  for (const Case& c : cases) EXPECT_EQ(wbs::dyadic_lengths(c.n, c.m), c.want) << c.n << "," << c.m;
}

TEST(WbsIntervalHelpers, DownsampleEvenly) {
  Intervals five;
  for (std::uint64_t i = 0; i < 5; ++i) five.push_back({i, i + 10});
  struct Case {
    Intervals items;
    std::uint64_t count;
    std::vector<std::uint64_t> starts;
  };
  // Picks count items at indices floor(i × (size − 1) / (count − 1)). For five items and count 4
  // that is 0, 1, 2, 4. A single pick takes the middle, and a count at or above the size keeps
  // everything.
  const Case cases[] = {
      {{}, 3, {}},
      {five, 5, {0, 1, 2, 3, 4}},
      {five, 9, {0, 1, 2, 3, 4}},
      {five, 1, {2}},  // the middle item
      {five, 2, {0, 4}},
      {five, 3, {0, 2, 4}},
      {five, 4, {0, 1, 2, 4}},  // floor(i * 4 / 3)
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> starts;
    for (const Interval& iv : wbs::downsample_evenly(c.items, c.count)) starts.push_back(iv.start);
    EXPECT_EQ(starts, c.starts) << c.count;
  }
}

TEST(WbsIntervalHelpers, Feasibility) {
  // With candidates only at 3 and 7, each case reduces to whether one of them lies in [s + m, e −
  // m].
  const std::vector<std::uint64_t> candidates{3, 7};
  struct Case {
    std::uint64_t s, e, m;
    bool want;
  };
  const Case cases[] = {
      {0, 6, 3, true},    // 3 in [3, 3]
      {0, 5, 2, true},    // 3 in [2, 3]
      {1, 5, 2, true},    // 3 in [3, 3]
      {2, 6, 2, false},   // needs a candidate in [4, 4]
      {4, 10, 3, true},   // 7 in [7, 7]
      {0, 5, 3, false},   // shorter than 2m
      {5, 5, 1, false},   // empty
      {6, 5, 1, false},   // reversed
      {0, 100, 1, true},  //
  };
  for (const Case& c : cases) {
    auto r = wbs::is_feasible(c.s, c.e, c.m, candidates);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.s << ".." << c.e << " m=" << c.m;
  }
  // Without candidates nothing is feasible, however wide the interval.
  EXPECT_FALSE(*wbs::is_feasible(0, 100, 1, {}));
}

// ---- the three strategies -------------------------------------------------------

TEST(WbsIntervals, WorkedExamples) {
  // c8 holds every interior point of n = 10 that is at least m = 2 from both ends, so only lengths
  // and positions decide feasibility.
  const auto c8 = range(2, 8);
  const auto c18 = range(2, 18);
  // Lengths 4, 5 and 10 for n = 10, m = 2, each stepped by half its length, with the last window
  // pulled back to end at n. That gives starts 0, 2, 4, 6 for length 4, starts 0, 2, 4, 5 for
  // length 5, and one window of 10, ordered by length.
  const Intervals grid_all{{0, 4}, {2, 6}, {4, 8}, {6, 10}, {0, 5}, {2, 7}, {4, 9}, {5, 10}, {0, 10}};
  struct Case {
    const char* name;
    WbsIntervalStrategy strategy;
    std::uint64_t count, seed, n, m;
    std::vector<std::uint64_t> candidates;
    Intervals want;
  };
  // Four of nine keep grid_all's entries 2, 4, 6 and 8, which includes the last window but not the
  // first, and seed 99 changes nothing. Random and stratified lists are pinned for seed 0 and come
  // out sorted by start, then end.
  const std::vector<Case> cases = {
      {"random", WbsIntervalStrategy::Random, 3, 0, 10, 2, c8, {{0, 6}, {4, 8}, {5, 9}}},
      {"grid all", WbsIntervalStrategy::DeterministicGrid, 9, 0, 10, 2, c8, grid_all},
      {"grid more", WbsIntervalStrategy::DeterministicGrid, 50, 0, 10, 2, c8, grid_all},
      {"grid four", WbsIntervalStrategy::DeterministicGrid, 4, 0, 10, 2, c8, {{4, 8}, {0, 5}, {4, 9}, {0, 10}}},
      {"grid seed", WbsIntervalStrategy::DeterministicGrid, 4, 99, 10, 2, c8, {{4, 8}, {0, 5}, {4, 9}, {0, 10}}},
      // Infeasible windows take no number: only windows holding 5 remain.
      {"grid sparse",
       WbsIntervalStrategy::DeterministicGrid,
       9,
       0,
       10,
       2,
       {5},
       {{2, 7}, {0, 10}}},
      {"stratified",
       WbsIntervalStrategy::Stratified,
       6,
       0,
       20,
       2,
       c18,
       {{0, 20}, {5, 15}, {6, 11}, {8, 13}, {11, 15}, {14, 18}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generate(c.strategy, c.count, c.seed, c.n, c.m, c.candidates), c.want) << c.name;
  }
}

TEST(WbsIntervals, EmptyWhenNothingCanBeGenerated) {
  struct Case {
    const char* name;
    std::uint64_t count, n, m;
    std::vector<std::uint64_t> candidates;
  };
  // Each case leaves nothing: count 0, a series shorter than 2m, no candidate, or candidates all
  // within m = 10 of an end (1 and 2 below 10, 95 above 90).
  const std::vector<Case> cases = {
      {"count 0", 0, 100, 2, range(2, 98)},
      {"n below 2m", 10, 7, 4, {4}},
      {"no candidate", 10, 100, 2, {}},
      {"candidates too near the ends", 10, 100, 10, {1, 2, 95}},
  };
  for (const Case& c : cases) {
    for (WbsIntervalStrategy s : kAll) {
      EXPECT_TRUE(generate(s, c.count, 1, c.n, c.m, c.candidates).empty())
          << c.name << " " << interval_strategy_name(s);
    }
  }
}

TEST(WbsIntervals, SeriesOfExactlyTwoMinimumSegments) {
  // n = 2m: [0, n) is the only possible interval, feasible when m is a
  // candidate.
  for (WbsIntervalStrategy s : kAll) {
    // Candidate 4 = m sits exactly in the middle of [0, 8); 3 and 5 miss it by one.
    EXPECT_EQ(generate(s, 5, 3, 8, 4, {4}), (Intervals{{0, 8}})) << interval_strategy_name(s);
    EXPECT_TRUE(generate(s, 5, 3, 8, 4, {3, 5}).empty()) << interval_strategy_name(s);
  }
}

TEST(WbsIntervals, ListsAreFeasibleCappedAndReproducible) {
  struct Case {
    std::uint64_t n, m, count, seed, jump;
  };
  // jump spaces the candidates: with 1000 and jump 7, only every seventh interior point is one.
  const Case cases[] = {
      {50, 2, 10, 1, 1}, {50, 2, 500, 2, 1}, {1000, 5, 100, 3, 1}, {1000, 5, 100, 3, 7},
      {300, 1, 40, 4, 1}, {31, 3, 7, 5, 2},  {5000, 10, 71, 6, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> candidates;
    // Keeps multiples of jump that leave at least m on each side, so every case has some feasible
    // interval.
    for (std::uint64_t p = c.jump; p < c.n; p += c.jump) {
      if (p >= c.m && p + c.m <= c.n) candidates.push_back(p);
    }
    for (WbsIntervalStrategy s : kAll) {
      const Intervals a = generate(s, c.count, c.seed, c.n, c.m, candidates);
      const Intervals b = generate(s, c.count, c.seed, c.n, c.m, candidates);
      EXPECT_EQ(a, b) << "same arguments, same list";
      // The count is a cap: fewer intervals may come back, never more.
      EXPECT_LE(a.size(), c.count);
      EXPECT_FALSE(a.empty());
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(feasible(a[i], c.m, candidates)) << a[i].start << ".." << a[i].end;
        EXPECT_LE(a[i].end, c.n);
        // Random and stratified lists come out sorted without duplicates.
        if (s != WbsIntervalStrategy::DeterministicGrid && i > 0) {
          EXPECT_LT(a[i - 1], a[i]);
        }
      }
    }
    // The grid ignores the seed; the samplers do not.
    EXPECT_EQ(generate(WbsIntervalStrategy::DeterministicGrid, c.count, c.seed, c.n, c.m, candidates),
              generate(WbsIntervalStrategy::DeterministicGrid, c.count, c.seed + 1, c.n, c.m, candidates));
  }
  const auto all = range(2, 998);
  EXPECT_NE(generate(WbsIntervalStrategy::Random, 50, 1, 1000, 2, all),
            generate(WbsIntervalStrategy::Random, 50, 2, 1000, 2, all));
  EXPECT_NE(generate(WbsIntervalStrategy::Stratified, 50, 1, 1000, 2, all),
            generate(WbsIntervalStrategy::Stratified, 50, 2, 1000, 2, all));
}

TEST(WbsIntervals, GridTakesExactlyCountWindowsIncludingTheLast) {
  const auto candidates = range(2, 998);
  // Asking for kMax takes every grid window, the reference the subsets are compared with.
  const Intervals all = generate(WbsIntervalStrategy::DeterministicGrid, kMax, 0, 1000, 2, candidates);
  for (std::uint64_t count : {1u, 2u, 7u, 100u}) {
    const Intervals some = generate(WbsIntervalStrategy::DeterministicGrid, count, 0, 1000, 2, candidates);
    // For each of these counts the subset keeps the full grid's last window and drops its first.
    ASSERT_EQ(some.size(), count);
    EXPECT_EQ(some.back(), all.back());
    EXPECT_NE(some.front(), all.front());
  }
}

TEST(WbsIntervals, StratifiedFillsAShortfallWithRandomDraws) {
  // Only a candidate at 50: of the lengths 4 .. 100 (m = 2) just a few
  // windows hold it, so the strata fall short and random draws must fill up
  // to at most the count.
  const Intervals got = generate(WbsIntervalStrategy::Stratified, 40, 9, 100, 2, {50});
  EXPECT_FALSE(got.empty());
  EXPECT_LE(got.size(), 40u);
  bool found_odd_length = false;  // no dyadic length is odd apart from 25
  for (const Interval& iv : got) {
    EXPECT_TRUE(feasible(iv, 2, {50}));
    const std::uint64_t len = iv.end - iv.start;
    // Only a random draw yields an odd length other than 25, so finding one shows the fill-up ran.
    if (len % 2 == 1 && len != 25) found_odd_length = true;
  }
  EXPECT_TRUE(found_odd_length);
}

// ---- huge counts and runtime controls --------------------------------------------

TEST(WbsIntervals, AnImpossibleCountFailsAtOnce) {
  // The list would need more bytes than 64 bits can count or than a vector
  // can hold: refused before a single draw.
  const auto candidates = range(2, 98);
  // An Interval holds at least two 64-bit bounds, so even 2^60 of them need 2^64 bytes.
  for (std::uint64_t count : {kMax, std::uint64_t{1} << 62, std::uint64_t{1} << 60}) {
    // Only the samplers are checked; the grid accepts kMax elsewhere in this file.
    for (WbsIntervalStrategy s : {WbsIntervalStrategy::Random, WbsIntervalStrategy::Stratified}) {
      auto r = wbs::generate_intervals(s, count, 0, 100, constraints_for(100, 2, candidates));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), LunorError::resource_limit(
                               "cannot allocate " + std::to_string(count) + " WBS intervals; lower num_intervals"));
    }
  }
}

#if !defined(WBS_TEST_UNDER_ASAN)
// 2^40 intervals need 16 TiB: the failed allocation comes back as an error
// instead of ending the process or drawing for hours. The address-space
// limit makes the failure deterministic; the sanitizer build reserves too
// much address space to run under one.
TEST(WbsIntervals, AHugeCountFailsWithAResourceLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  // A 4 GiB address-space cap makes the 16 TiB reservation fail at once. The test is skipped when
  // the hard limit is already lower, since the soft limit cannot be raised above it.
  tight.rlim_cur = 1ull << 32;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < tight.rlim_cur) GTEST_SKIP() << "address space already limited";
  const std::uint64_t count = std::uint64_t{1} << 40;
  // Built before the limit is lowered, so its candidate vector is allocated without the cap.
  const ValidatedConstraints vc = constraints_for(1000, 2, range(2, 998));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  auto r = wbs::generate_intervals(WbsIntervalStrategy::Random, count, 0, 1000, vc);
  // Restores the limit before any assertion could return early and leave the process capped.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LunorError::resource_limit("cannot allocate 1099511627776 WBS intervals; lower num_intervals"));
}
#endif

TEST(WbsIntervals, GenerationHonoursCancellationAndTheTimeBudget) {
  const ValidatedConstraints vc = constraints_for(1000, 2, range(2, 998));
  for (WbsIntervalStrategy s : kAll) {
    Constraints limits;
    ExecutionContext ctx(limits, ReproMode::Balanced, BudgetMode::HardFail);
    CancelToken token;
    token.cancel();
    ctx.cancel = &token;
    bool soft = false;
    // The soft flag is held by reference, which is how generation reports a SoftDegrade overrun
    // back to the caller.
    const wbs::GenerationControls controls{ctx, MonotonicClock::now(), 1, soft};
    // A token cancelled before the call stops every strategy with Cancelled.
    auto cancelled = wbs::generate_intervals(s, 50, 0, 1000, vc, &controls);
    ASSERT_FALSE(cancelled.ok()) << interval_strategy_name(s);
    EXPECT_EQ(cancelled.error(), LunorError::cancelled());

    // A time budget already spent: an error under HardFail, a flag under
    // SoftDegrade (and the same list as without controls).
    limits.time_budget_ms = 1;
    ExecutionContext timed(limits, ReproMode::Balanced, BudgetMode::HardFail);
    const Instant long_ago = MonotonicClock::now() - std::chrono::seconds(5);
    const wbs::GenerationControls late{timed, long_ago, 1, soft};
    auto hard = wbs::generate_intervals(s, 50, 0, 1000, vc, &late);
    ASSERT_FALSE(hard.ok());
    EXPECT_EQ(hard.error().kind(), ErrorKind::ResourceLimit);

    ExecutionContext degrading(limits, ReproMode::Balanced, BudgetMode::SoftDegrade);
    const wbs::GenerationControls soft_late{degrading, long_ago, 1, soft};
    auto kept = wbs::generate_intervals(s, 50, 0, 1000, vc, &soft_late);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(soft);
    // Degrading must not change the result: it equals the list produced with no controls.
    EXPECT_EQ(*kept, *wbs::generate_intervals(s, 50, 0, 1000, vc));
    // Reset so the next strategy's check of the flag starts from false.
    soft = false;
  }
}

// A long list is sorted in pieces under the run's clock: the order is the
// one std::sort gives, whatever the shape of the list, and a pending
// interrupt stops the sort itself.
TEST(WbsIntervals, LongListsSortAsStdSortAndStayStoppable) {
  std::mt19937_64 rng(17);
  // Random intervals with start below spread and length 1 to spread; a small spread forces many
  // duplicates.
  const auto shuffled = [&](std::size_t size, std::uint64_t spread) {
    Intervals list(size);
    for (Interval& iv : list) {
      iv.start = rng() % spread;
      iv.end = iv.start + 1 + rng() % spread;
    }
    return list;
  };
  // Seventy thousand sorted items, reused as they are and reversed, to cover already ordered
  // inputs.
  Intervals ascending = shuffled(70000, 1u << 20);
  std::sort(ascending.begin(), ascending.end());
  const Intervals descending(ascending.rbegin(), ascending.rend());
  struct Case {
    const char* what;
    Intervals list;
  };
  // Sizes range from a short list to tens of thousands of items, mixing random, repetitive and
  // presorted shapes.
  const Case cases[] = {
      {"short", shuffled(500, 100)},
      {"several runs and a partial one", shuffled(3 * 16384 + 777, 1u << 20)},
      {"many duplicates", shuffled(50000, 40)},
      {"already ascending", ascending},
      {"descending", descending},
  };
  Constraints limits;
  for (const Case& k : cases) {
    Intervals expected = k.list;
    std::sort(expected.begin(), expected.end());
    Intervals list = k.list;
    ExecutionContext ctx(limits, ReproMode::Balanced, BudgetMode::HardFail);
    bool soft = false;
    const wbs::GenerationControls controls{ctx, MonotonicClock::now(), 1, soft};
    // Sorted once with controls and once with nullptr; both must equal std::sort's order.
    ASSERT_TRUE(wbs::sort_intervals_paced(list, &controls).ok()) << k.what;
    EXPECT_EQ(list, expected) << k.what;
    Intervals bare = k.list;
    ASSERT_TRUE(wbs::sort_intervals_paced(bare, nullptr).ok()) << k.what;
    EXPECT_EQ(bare, expected) << k.what;
  }

  // Attached as the context's interrupt, this poll must make the paced sort of 100000 items stop
  // with Cancelled.
  lunor::testing::CountingPoll pending(1);
  ExecutionContext interrupted(limits, ReproMode::Balanced, BudgetMode::HardFail);
  interrupted.interrupt = &pending;
  bool soft = false;
  const wbs::GenerationControls controls{interrupted, MonotonicClock::now(), 1, soft};
  Intervals list = shuffled(100000, 1u << 20);
  const Status stopped = wbs::sort_intervals_paced(list, &controls);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), LunorError::cancelled());
}
