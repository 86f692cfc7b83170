// The work counters of one offline detection and the checks that pace a
// search: the one checked increment every counter goes through, and the
// cancellation and time-budget checks made every `every` iterations.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/error.hpp"
#include "core/execution_context.hpp"

namespace lunor {

// The work of one detect call, summed over every search pass it makes. Each
// detector reports the counters that mean something for its search.
struct RunCounters {
  std::uint64_t cost_evals = 0;
  std::uint64_t candidates_considered = 0;
  std::uint64_t candidates_pruned = 0;
  std::uint64_t intervals_considered = 0;
  // A time or cost-evaluation budget was exceeded under SoftDegrade.
  bool budget_exceeded = false;
};

using DetectCounters = RunCounters;

// A configured check cadence; 0 acts as 1.
constexpr std::uint64_t normalized_check_every(std::uint64_t every) noexcept { return every == 0 ? 1 : every; }

LunorError counter_overflow_error(std::string_view name);

// Adds 1, or fails with "{name} counter overflow" leaving the counter as it was.
[[gnu::always_inline]] inline Status checked_counter_increment(std::uint64_t& counter, std::string_view name) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) [[unlikely]] return counter_overflow_error(name);
  ++counter;
  return {};
}

// Cancellation, then the time budget; an overrun under SoftDegrade sets the flag.
Status run_runtime_checks(std::uint64_t iteration, const ExecutionContext& ctx, Instant started,
                          bool& budget_exceeded);

// The same checks on every `every`-th iteration only (`every` 0 acts as 1).
inline Status check_runtime_controls(std::uint64_t iteration, std::uint64_t every, const ExecutionContext& ctx,
                                     Instant started, RunCounters& counters) {
  if (iteration % normalized_check_every(every) != 0) [[likely]] return {};
  return run_runtime_checks(iteration, ctx, started, counters.budget_exceeded);
}

}  // namespace lunor
