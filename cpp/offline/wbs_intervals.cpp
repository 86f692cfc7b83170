/*
 * Builds the list of intervals that wild binary segmentation searches, by one of three strategies,
 * under the run's cancellation and time budget. Every strategy keeps only windows that pass
 * is_feasible against the minimum segment length and the ascending candidate list. Random and
 * stratified draws come from a StableRng seeded from the caller's seed, and are then sorted,
 * deduplicated and capped at the requested count. The grid walks the same windows twice, first
 * counting the feasible ones and then picking an even spread. A Pacer threaded through each
 * generator counts draws or windows as steps and reports sorting as extra work, so a huge request
 * stays stoppable.
 */
#include "offline/wbs_intervals.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/paced_sort.hpp"
#include "core/text.hpp"
#include "offline/run_counters.hpp"

namespace lunor {

std::string_view interval_strategy_name(WbsIntervalStrategy strategy) noexcept {
  switch (strategy) {
    case WbsIntervalStrategy::Random:
      return "Random";
    case WbsIntervalStrategy::DeterministicGrid:
      return "DeterministicGrid";
    case WbsIntervalStrategy::Stratified:
      return "Stratified";
  }
  // Reached only for a value outside the three enumerators; it is given the name of the default
  // strategy.
  return "Random";
}

namespace wbs {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Both mixes are XORed into the caller's seed, so the stratified draws and the shortfall fill run
// on streams other than the plain random strategy's.
constexpr std::uint64_t kStratifiedSeedMix = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kShortfallSeedMix = 0xe7037ed1a0b428dbULL;

// Index arithmetic that must not wrap: products of two 64-bit counts.
__extension__ typedef unsigned __int128 U128;

// A product that overflows becomes the largest value, so 2m never wraps to a small length that
// would admit windows shorter than two minimum segments.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return checked::mul(a, b).value_or(kMax); }

// Runs the runtime controls on every `every`-th step, and whatever the step
// clock finds due in between (a large `every` must not leave a huge count
// unstoppable); does nothing without controls.
class Pacer {
 public:
  explicit Pacer(const GenerationControls* controls) noexcept : controls_(controls) {}
  Status step() {
    if (controls_ == nullptr) return {};
    // An every of zero acts as one, so the checks run on each step.
    const std::uint64_t every = controls_->every == 0 ? 1 : controls_->every;
    // steps_ counts only calls to step, so the checks fall on steps every, 2 * every, and so on;
    // each step also reports one unit to the step clock.
    if (++steps_ % every == 0) {
      LUNOR_TRY(run_runtime_checks(steps_, controls_->ctx, controls_->started, controls_->budget_exceeded));
    }
    return work(1);
  }
  // Work besides the draws and windows (sorting): reported to the step clock
  // only, never counted as a step of the paced checks.
  Status work(std::uint64_t weight) {
    if (controls_ == nullptr) return {};
    // The step clock can find the run late between paced checks. Lateness only sets the shared
    // budget flag, while an error from the check stops generation.
    LUNOR_ASSIGN(const bool late, controls_->ctx.check_after_step(clock_, controls_->started, weight));
    if (late) controls_->budget_exceeded = true;
    return {};
  }

 private:
  const GenerationControls* controls_;
  std::uint64_t steps_ = 0;
  StepClock clock_;
};

// Room for `count` intervals, or a ResourceLimit error when that much memory
// cannot be had: a requested count is user input and may be absurd.
Status reserve_intervals(std::vector<Interval>& list, std::uint64_t count) {
  const auto refused = [count] {
    return LunorError::resource_limit(text::format(
        "cannot allocate {} WBS intervals; lower num_intervals", count));
  };
  // A byte count that overflows 64 bits and a count above the vector's own limit are both refused
  // before reserve is tried, so an absurd count fails as ResourceLimit.
  if (!checked::mul<std::uint64_t>(count, sizeof(Interval)) || count > list.max_size()) return refused();
  // A failed allocation or a length the library rejects becomes the same ResourceLimit error.
  try {
    list.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return refused();
  } catch (const std::length_error&) {
    return refused();
  }
  return {};
}

// Sorts under the pacer's step clock: a requested count can make the list
// long enough to take seconds to sort.
Status sort_paced(std::vector<Interval>& list, Pacer& pacer) {
  Status stopped;
  // The callback returns false to stop sorting once the pacer reports an error. That error is kept
  // in stopped and returned; otherwise stopped keeps its default status.
  sort_in_pieces(list, std::less<Interval>{}, [&](std::uint64_t work) {
    stopped = pacer.work(work);
    return stopped.ok();
  });
  return stopped;
}

Status sort_unique(std::vector<Interval>& list, Pacer& pacer) {
  LUNOR_TRY(sort_paced(list, pacer));
  // std::unique drops only adjacent equal items, so it needs the sort above; afterwards each
  // interval appears once, in ascending order.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return {};
}

}  // namespace

std::uint64_t StableRng::next() noexcept {
  // The state advances by a fixed increment and the output mixes that state alone, so one seed
  // gives one sequence on every platform.
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Result<std::uint64_t> StableRng::gen_range(std::uint64_t upper_exclusive) noexcept {
  // Zero is refused because there is no value to return and the remainder below would divide by
  // zero.
  if (upper_exclusive == 0) {
    return LunorError::invalid_input("StableRng.gen_range requires upper_exclusive >= 1; got 0");
  }
  return next() % upper_exclusive;
}

Result<std::uint64_t> resolve_num_intervals(std::optional<std::uint64_t> num_intervals, std::uint64_t n) {
  if (num_intervals) return *num_intervals;
  // For example, n = 10000 gives ceil(100 * 5) = 500, while n = 100 gives 50, which is raised to
  // 100 below.
  const double x = std::ceil(std::sqrt(static_cast<double>(n)) * 5.0);
  // n = 0 gives zero, which is refused rather than raised to the floor of 100.
  if (x == 0.0 || std::isinf(x)) {
    return LunorError::invalid_input(text::format("adaptive interval count must be finite and > 0.0; got {}", x));
  }
  // 2^64 is the first double above the largest unsigned 64-bit value.
  if (x >= 18446744073709551616.0) return LunorError::resource_limit("adaptive interval count overflow");
  return std::max<std::uint64_t>(100, static_cast<std::uint64_t>(x));
}

std::vector<std::uint64_t> dyadic_lengths(std::uint64_t n, std::uint64_t m) {
  // For example, n = 100 and m = 10 give f = 20; the loop emits 100, 50, 25, then max(12, 20) = 20
  // and stops, returning 20, 25, 50, 100.
  const std::uint64_t f = saturating_mul(2, m);
  std::vector<std::uint64_t> out;
  if (n < f) return out;
  std::uint64_t len = n;
  for (;;) {
    out.push_back(len);
    // Halving is clamped at 2m and stops there, so no length is shorter than two minimum segments.
    if (len == f) break;
    const std::uint64_t next = std::max(len / 2, f);
    if (next == len) break;
    len = next;
  }
  // Emitted strictly decreasing, so reversing sorts without duplicates.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Interval> downsample_evenly(std::vector<Interval> items, std::uint64_t count) {
  const std::uint64_t size = items.size();
  if (size == 0 || count >= size) return items;
  // A count of one keeps only the middle item.
  if (count <= 1) return {items[size / 2]};
  std::vector<Interval> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // The index is i * (size - 1) / (count - 1), computed in 128 bits so the product cannot wrap.
    // For example, size 10 and count 4 pick 0, 3, 6 and 9, which includes both the first and the
    // last item.
    const auto index = static_cast<std::uint64_t>(U128(i) * (size - 1) / (count - 1));
    out.push_back(items[index]);
  }
  return out;
}

Result<bool> is_feasible(std::uint64_t s, std::uint64_t e, std::uint64_t m,
                         std::span<const std::uint64_t> candidates) {
  // The interval must hold two segments of length m; because 2m saturates, a huge m rejects every
  // interval.
  if (e <= s || e - s < saturating_mul(2, m)) return false;
  const std::optional<std::uint64_t> lower = checked::add(s, m);
  if (!lower) return LunorError::resource_limit("interval lower bound overflow");
  const std::uint64_t upper = e < m ? 0 : e - m;
  // With candidates ascending, lower_bound finds the first split >= s + m and upper_bound the
  // first split > e - m, so the range between them is non-empty exactly when an admissible split
  // exists. For example, s = 0, e = 10 and m = 3 need a candidate in [3, 7].
  const auto first = std::lower_bound(candidates.begin(), candidates.end(), *lower);
  const auto past = std::upper_bound(candidates.begin(), candidates.end(), upper);
  return first < past;
}

Result<std::vector<Interval>> generate_random_intervals(std::uint64_t n, std::uint64_t m, std::uint64_t count,
                                                        std::uint64_t seed,
                                                        std::span<const std::uint64_t> candidates,
                                                        const GenerationControls* controls) {
  std::vector<Interval> list;
  const std::uint64_t f = saturating_mul(2, m);
  // The list is empty when nothing is requested or when n cannot hold two minimum segments.
  if (count == 0 || n < f) return list;
  StableRng rng(seed);
  // Draw attempts are capped at 64 per wanted interval, with at least 4096, so sparse feasibility
  // cannot loop forever; the list may then end with fewer than count intervals.
  const std::uint64_t draws = std::max<std::uint64_t>(4096, saturating_mul(64, count));
  LUNOR_TRY(reserve_intervals(list, count));
  Pacer pacer(controls);
  for (std::uint64_t d = 1;; ++d) {
    // Duplicates count as accepted; they are removed at the end.
    if (list.size() >= count) break;
    LUNOR_TRY(pacer.step());
    // start lies in [0, n - 2], and room = n - start is the space left to the end of the series.
    LUNOR_ASSIGN(const std::uint64_t start, rng.gen_range(n == 0 ? 0 : n - 1));
    const std::uint64_t room = n - start;
    if (room >= f) {
      LUNOR_ASSIGN(const std::uint64_t range,
                   checked::add_or<std::uint64_t>(room - f, 1, "random interval length range overflow"));
      // offset lies in [0, room - f], so length lies in [f, room] and end never passes n.
      LUNOR_ASSIGN(const std::uint64_t offset, rng.gen_range(range));
      LUNOR_ASSIGN(const std::uint64_t length, checked::add_or(f, offset, "random interval length overflow"));
      LUNOR_ASSIGN(const std::uint64_t end, checked::add_or(start, length, "random interval end overflow"));
      LUNOR_ASSIGN(const bool feasible, is_feasible(start, end, m, candidates));
      if (feasible) list.push_back(Interval{start, end});
    }
    // The limit is tested after each attempt, so at most draws attempts are made.
    if (d == draws) break;
  }
  // Sorting and dropping duplicates leave a distinct, ascending list, and downsample_evenly then
  // keeps at most count of them.
  LUNOR_TRY(sort_unique(list, pacer));
  return downsample_evenly(std::move(list), count);
}

namespace {

// Calls visit(interval) for each window of the grid in order: per length,
// ascending, the windows at multiples of half the length, then a tail window
// flush with the end when the steps miss it. visit returns a Status.
template <class Visit>
Status for_each_grid_window(std::uint64_t n, std::span<const std::uint64_t> lengths, Pacer& pacer, Visit&& visit) {
  for (const std::uint64_t len : lengths) {
    // Windows step by half their length, so neighbouring windows overlap by half; a length of 1
    // still steps by 1.
    const std::uint64_t step = std::max<std::uint64_t>(1, len / 2);
    const std::uint64_t last_start = n - len;
    for (std::uint64_t s = 0;; s += step) {
      LUNOR_TRY(pacer.step());
      LUNOR_TRY(visit(Interval{s, s + len}));
      // The loop stops once the next start would pass n - len. The unsigned difference cannot
      // wrap, because s is advanced only while s + step <= last_start.
      if (last_start - s < step) break;
    }
    // For example, n = 11 and len = 4 give starts 0, 2, 4 and 6; since 7 % 2 != 0, a tail window
    // [7, 11) is added. A length equal to n is visited once, with no tail.
    if (len < n && last_start % step != 0) {
      LUNOR_TRY(pacer.step());
      LUNOR_TRY(visit(Interval{last_start, n}));
    }
  }
  return {};
}

Result<std::vector<Interval>> generate_grid_intervals(std::uint64_t n, std::uint64_t m, std::uint64_t count,
                                                      std::span<const std::uint64_t> candidates,
                                                      const GenerationControls* controls) {
  std::vector<Interval> list;
  if (count == 0 || n < saturating_mul(2, m)) return list;
  const std::vector<std::uint64_t> lengths = dyadic_lengths(n, m);
  if (lengths.empty()) return list;
  Pacer pacer(controls);

  // First pass: count the feasible windows, so that no list of all windows
  // is ever built.
  std::uint64_t total = 0;
  // Counting first lets the second pass pick an even spread of exactly min(total, count) windows
  // in a single walk.
  LUNOR_TRY(for_each_grid_window(n, lengths, pacer, [&](const Interval& w) -> Status {
    LUNOR_ASSIGN(const bool feasible, is_feasible(w.start, w.end, m, candidates));
    if (!feasible) return {};
    if (total == kMax) return LunorError::resource_limit("deterministic interval overflow");
    ++total;
    return {};
  }));
  if (total == 0) return list;
  LUNOR_TRY(reserve_intervals(list, std::min(total, count)));

  // Second pass: every feasible window, or exactly `count` of them spread
  // evenly (the last one always, the first one never).
  std::uint64_t k = 0;
  LUNOR_TRY(for_each_grid_window(n, lengths, pacer, [&](const Interval& w) -> Status {
    LUNOR_ASSIGN(const bool feasible, is_feasible(w.start, w.end, m, candidates));
    if (!feasible) return {};
    if (k == kMax) return LunorError::resource_limit("deterministic interval overflow");
    bool take = total <= count;
    if (!take) {
      // Window k is taken when floor((k + 1) * count / total) rises above floor(k * count /
      // total). Over all k these floors climb from 0 to count, so exactly count windows are taken.
      // For example, total 5 and count 2 take k = 2 and k = 4.
      take = (U128(k) + 1) * count / total > U128(k) * count / total;
    }
    if (take) list.push_back(w);
    ++k;
    return {};
  }));
  return list;
}

Result<std::vector<Interval>> generate_stratified_intervals(std::uint64_t n, std::uint64_t m, std::uint64_t count,
                                                            std::uint64_t seed,
                                                            std::span<const std::uint64_t> candidates,
                                                            const GenerationControls* controls) {
  std::vector<Interval> list;
  if (count == 0 || n < saturating_mul(2, m)) return list;
  const std::vector<std::uint64_t> lengths = dyadic_lengths(n, m);
  const std::uint64_t strata = lengths.size();
  if (strata == 0) return list;
  // For example, count 10 over 4 lengths gives quota 2 and extra 2, so the wants are 3, 3, 2 and
  // 2, from the shortest length up.
  const std::uint64_t quota = count / strata;
  const std::uint64_t extra = count % strata;
  StableRng rng(seed ^ kStratifiedSeedMix);
  LUNOR_TRY(reserve_intervals(list, count));
  Pacer pacer(controls);
  for (std::uint64_t j = 0; j < strata; ++j) {
    const std::uint64_t len = lengths[j];
    // The shorter lengths take the remainder's extra draws.
    const std::uint64_t want = quota + (j < extra ? 1 : 0);
    if (want == 0) continue;
    // Each length gets at most 64 draws per wanted interval, with at least 256, so a length with
    // few feasible windows gives up and leaves a shortfall.
    const std::uint64_t budget = std::max<std::uint64_t>(256, saturating_mul(64, want));
    std::uint64_t drawn = 0;
    std::uint64_t appended = 0;
    do {
      LUNOR_TRY(pacer.step());
      // start is drawn over [0, n - len], so every window of this exact length fits inside the
      // series.
      LUNOR_ASSIGN(const std::uint64_t start, rng.gen_range(n - len + 1));
      ++drawn;
      LUNOR_ASSIGN(const bool feasible, is_feasible(start, start + len, m, candidates));
      if (feasible) {
        list.push_back(Interval{start, start + len});
        ++appended;
      }
    } while (drawn < budget && appended < want);
  }
  // Any shortfall is topped up by plain random draws on a separately mixed seed; their lengths are
  // not tied to the strata.
  if (list.size() < count) {
    LUNOR_ASSIGN(const std::vector<Interval> fill,
                 generate_random_intervals(n, m, count - list.size(), seed ^ kShortfallSeedMix, candidates,
                                           controls));
    list.insert(list.end(), fill.begin(), fill.end());
  }
  LUNOR_TRY(sort_unique(list, pacer));
  return downsample_evenly(std::move(list), count);
}

}  // namespace

Status sort_intervals_paced(std::vector<Interval>& list, const GenerationControls* controls) {
  // A fresh pacer is used, and sorting reports only work to its step clock, never paced steps.
  Pacer pacer(controls);
  return sort_paced(list, pacer);
}

Result<std::vector<Interval>> generate_intervals(WbsIntervalStrategy strategy, std::uint64_t count,
                                                 std::uint64_t seed, std::uint64_t n,
                                                 const ValidatedConstraints& constraints,
                                                 const GenerationControls* controls) {
  const std::uint64_t m = constraints.min_segment_len;
  const std::span<const std::uint64_t> candidates(constraints.effective_candidates);
  // Random, and any value outside the enum, both fall through to random draws.
  switch (strategy) {
    case WbsIntervalStrategy::DeterministicGrid:
      return generate_grid_intervals(n, m, count, candidates, controls);
    case WbsIntervalStrategy::Stratified:
      return generate_stratified_intervals(n, m, count, seed, candidates, controls);
    case WbsIntervalStrategy::Random:
      break;
  }
  return generate_random_intervals(n, m, count, seed, candidates, controls);
}

}  // namespace wbs

}  // namespace lunor
