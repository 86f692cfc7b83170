// The intervals wild binary segmentation searches in. They are generated once
// per run, before the search: seeded random draws, a deterministic grid of
// windows with dyadic lengths, or random draws stratified by dyadic length.
// Only feasible intervals are kept: long enough for two minimum-length
// segments and holding at least one admissible split position. The same
// arguments give the same list on every platform (a fixed SplitMix64
// generator and unsigned 64-bit position arithmetic throughout).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"

namespace lunor {

enum class WbsIntervalStrategy : std::uint8_t { Random = 0, DeterministicGrid = 1, Stratified = 2 };

// "Random", "DeterministicGrid" or "Stratified".
std::string_view interval_strategy_name(WbsIntervalStrategy strategy) noexcept;

namespace wbs {

// The half-open range [start, end); ordered by start, then end.
struct Interval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
  friend auto operator<=>(const Interval&, const Interval&) = default;
};

// SplitMix64. The first output after seeding is discarded.
class StableRng {
 public:
  explicit StableRng(std::uint64_t seed) noexcept : state_(seed) { (void)next(); }
  std::uint64_t next() noexcept;
  // The next output modulo upper_exclusive (a plain remainder: the small bias
  // is part of the reproducible sequence).
  Result<std::uint64_t> gen_range(std::uint64_t upper_exclusive) noexcept;

 private:
  std::uint64_t state_;
};

// Cancellation and the time budget during generation, checked every `every`
// draws or windows. A huge requested count must stay stoppable.
struct GenerationControls {
  const ExecutionContext& ctx;
  Instant started;
  std::uint64_t every = 1;
  // Set when the time budget is exceeded under SoftDegrade.
  bool& budget_exceeded;
};

// The requested count: the given one, else max(100, ceil(5 * sqrt(n))).
Result<std::uint64_t> resolve_num_intervals(std::optional<std::uint64_t> num_intervals, std::uint64_t n);

// Window lengths 2m and every floor(n / 2^k) above it, ascending; empty when
// n < 2m.
std::vector<std::uint64_t> dyadic_lengths(std::uint64_t n, std::uint64_t m);

// At most `count` (>= 1) items at evenly spread positions, first and last
// included; the whole list when it is not longer than count.
std::vector<Interval> downsample_evenly(std::vector<Interval> items, std::uint64_t count);

// Whether [s, e) holds two segments of length m and an admissible split.
Result<bool> is_feasible(std::uint64_t s, std::uint64_t e, std::uint64_t m,
                         std::span<const std::uint64_t> candidates);

Result<std::vector<Interval>> generate_random_intervals(std::uint64_t n, std::uint64_t m, std::uint64_t count,
                                                        std::uint64_t seed,
                                                        std::span<const std::uint64_t> candidates,
                                                        const GenerationControls* controls = nullptr);

// Sorts the list ascending (by start, then end) as std::sort does, under the
// controls' step clock: a long list is sorted in pieces.
Status sort_intervals_paced(std::vector<Interval>& list, const GenerationControls* controls);

// At most `count` feasible intervals under the strategy; may be empty.
Result<std::vector<Interval>> generate_intervals(WbsIntervalStrategy strategy, std::uint64_t count,
                                                 std::uint64_t seed, std::uint64_t n,
                                                 const ValidatedConstraints& constraints,
                                                 const GenerationControls* controls = nullptr);

}  // namespace wbs

}  // namespace lunor
