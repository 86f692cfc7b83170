/*
 * Out-of-line halves of the counter helpers: the overflow error a checked increment returns, and
 * the cancellation-then-budget check.
 */
#include "offline/run_counters.hpp"

#include "core/text.hpp"

namespace lunor {

LunorError counter_overflow_error(std::string_view name) {
  return LunorError::resource_limit(text::format("{} counter overflow", name));
}

Status run_runtime_checks(std::uint64_t iteration, const ExecutionContext& ctx, Instant started,
                          bool& budget_exceeded) {
  LUNOR_TRY(ctx.check_cancelled_every(iteration, 1));
  LUNOR_ASSIGN(const bool exceeded, ctx.check_time_budget(started));
  // Only ever sets the flag, so an earlier overrun stays recorded.
  if (exceeded) budget_exceeded = true;
  return {};
}

}  // namespace lunor
