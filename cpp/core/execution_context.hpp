// The per-run companion of every detector call: budgets, cancellation,
// progress and telemetry. It owns nothing; every reference outlives the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/repro.hpp"

namespace lunor {

enum class BudgetMode : std::uint8_t { HardFail, SoftDegrade };

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(float fraction) = 0;
};

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(std::string_view key, double value) = 0;
};

// A shared flag that another thread may set; reads take no lock.
class CancelToken {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

struct ExecutionContext {
  ProgressSink* progress = nullptr;
  TelemetrySink* telemetry = nullptr;
  const CancelToken* cancel = nullptr;
  const Constraints* constraints = nullptr;
  ReproMode repro_mode = ReproMode::Balanced;
  BudgetMode budget_mode = BudgetMode::HardFail;

  ExecutionContext(const Constraints& c, ReproMode repro, BudgetMode budget)
      : constraints(&c), repro_mode(repro), budget_mode(budget) {}

  void record_scalar(std::string_view key, double value) const;
  Status check_cancelled() const;
  void report_progress(float fraction) const;
  // true when the budget is exceeded under SoftDegrade.
  Result<bool> check_time_budget(Instant start) const;
  Status check_cancelled_every(std::uint64_t iteration, std::uint64_t period) const;
  Result<bool> check_cost_eval_budget(std::uint64_t used) const;
};

// Whole milliseconds elapsed since `start`, rounded down, never overflowing.
std::uint64_t elapsed_ms_since(Instant start, Instant now);

inline constexpr const char* kSoftDegradeWarning =
    "budget exceeded under SoftDegrade mode; run continued without algorithm fallback";

}  // namespace lunor
