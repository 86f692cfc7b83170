/*
 * Implements the runtime checks of a detector run: overflow-free elapsed milliseconds, per-thread
 * installation of an interrupt poll and a time source, the StepClock's adaptive stride, and the
 * cancellation and budget checks. Each scoped installer saves the thread's previous pointer and
 * restores it when destroyed, so nested scopes unwind in reverse order. A budget check answers
 * false when it is unconfigured or within its limit. When exceeded, it answers true under
 * SoftDegrade and a resource-limit error under HardFail.
 */
#include "core/execution_context.hpp"

#include <cmath>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

// Splits the count into whole seconds and leftover nanoseconds so that no multiplication of the
// full count can overflow. For example, 2,345,678,901 ns gives 2 s and 345,678,901 ns, so the
// result is 2000 + 345 = 2345 ms. A `now` at or before `start` gives 0.
std::uint64_t elapsed_ms_since(Instant start, Instant now) {
  if (now <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub_ns = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return checked::saturating_add<std::uint64_t>(
      secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000, sub_ns / 1'000'000);
}

void ExecutionContext::record_scalar(std::string_view key, double value) const {
  if (telemetry != nullptr) telemetry->record(key, value);
}

namespace {
// Null means no poll is installed; each thread has its own pointer.
thread_local InterruptPoll* installed_poll = nullptr;
}  // namespace

ScopedInterruptPoll::ScopedInterruptPoll(InterruptPoll& poll) noexcept : previous_(installed_poll) {
  installed_poll = &poll;
}

ScopedInterruptPoll::~ScopedInterruptPoll() { installed_poll = previous_; }

InterruptPoll* current_interrupt_poll() noexcept { return installed_poll; }

namespace {
thread_local TimeSource* installed_time = nullptr;
}  // namespace

ScopedTimeSource::ScopedTimeSource(TimeSource& source) noexcept : previous_(installed_time) {
  installed_time = &source;
}

ScopedTimeSource::~ScopedTimeSource() { installed_time = previous_; }

Instant step_clock_now() noexcept {
  TimeSource* source = installed_time;
  return source == nullptr ? MonotonicClock::now() : source->now();
}

StepClock::Due StepClock::read() noexcept {
  using std::chrono::milliseconds;
  // The stride is capped at 2^20 units, so a run of cheap steps still reads the clock now and
  // then.
  constexpr std::uint64_t kMaxStride = std::uint64_t{1} << 20;
  const Instant now = step_clock_now();
  const auto elapsed = now - last_;
  last_ = now;
  const std::uint64_t steps = steps_;
  steps_ = 0;
  // Every step takes at least one unit off the countdown, so steps <=
  // kMaxStride and the product cannot overflow.
  const bool slow = elapsed > milliseconds(1) * static_cast<std::int64_t>(steps);
  // Example: 100 steps over 150 ms exceed 100 ms, so the stride drops to 1 and the next step reads
  // again. 100 steps in 0.5 ms double the stride. Between 1 ms in total and 1 ms per step, the
  // stride stays as it was.
  if (slow) {
    stride_ = 1;
  } else if (elapsed < milliseconds(1)) {
    stride_ = stride_ < kMaxStride ? stride_ * 2 : kMaxStride;
  }
  // The countdown restarts from the new stride, so the next reading comes after about `stride_`
  // units of weight.
  countdown_ = stride_;
  return slow ? Due::Checks : Due::Poll;
}

Status ExecutionContext::check_cancelled() const {
  if (cancel != nullptr && cancel->is_cancelled()) return LunorError::cancelled();
  if (interrupt != nullptr && interrupt->interrupted()) return LunorError::cancelled();
  return {};
}

Result<bool> ExecutionContext::run_due_checks(StepClock::Due due, Instant start) const {
  if (due == StepClock::Due::Poll) {
    if (interrupt != nullptr && interrupt->interrupted()) return LunorError::cancelled();
  } else {
    LUNOR_TRY(check_cancelled());
  }
  // The clock was just read, so the budget costs one subtraction here; without
  // it, steps just under a millisecond each could run far past the budget.
  return check_time_budget(start);
}

void ExecutionContext::report_progress(float fraction) const {
  // Non-finite fractions are dropped; others are clamped to [0, 1], so for example 1.3 is reported
  // as 1.0.
  if (!std::isfinite(fraction)) return;
  if (progress == nullptr) return;
  if (fraction < 0.0f) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;
  progress->report(fraction);
}

Result<bool> ExecutionContext::check_time_budget(Instant start) const {
  if (constraints == nullptr || !constraints->time_budget_ms) return false;
  // Uses the monotonic clock rather than step_clock_now, so an installed test time source never
  // moves the budget.
  const std::uint64_t elapsed = elapsed_ms_since(start, MonotonicClock::now());
  const std::uint64_t limit = *constraints->time_budget_ms;
  // Elapsed exactly equal to the limit still counts as within budget.
  if (elapsed <= limit) return false;
  if (budget_mode == BudgetMode::SoftDegrade) return true;
  return LunorError::resource_limit(text::format(
      "constraints.time_budget_ms exceeded: elapsed_ms={}, limit_ms={}, budget_mode=HardFail", elapsed, limit));
}

Status ExecutionContext::check_cancelled_every(std::uint64_t iteration, std::uint64_t period) const {
  // A zero period counts as 1, so every iteration checks; iteration 0 always checks.
  if (period == 0) period = 1;
  if (iteration % period == 0) return check_cancelled();
  return {};
}

Result<bool> ExecutionContext::check_cost_eval_budget(std::uint64_t used) const {
  if (constraints == nullptr || !constraints->max_cost_evals) return false;
  const std::uint64_t limit = *constraints->max_cost_evals;
  // Usage equal to the limit is still within budget.
  if (used <= limit) return false;
  if (budget_mode == BudgetMode::SoftDegrade) return true;
  return LunorError::resource_limit(
      text::format("constraints.max_cost_evals exceeded: used={}, limit={}, budget_mode=HardFail", used, limit));
}

}  // namespace lunor
