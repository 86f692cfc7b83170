// What a detector is. Offline detectors turn a validated view into an owned
// result in one call; streaming detectors take one observation at a time and
// can save and restore their whole state. Both are statically dispatched:
// each detector type (for offline methods, each pair of search method and
// cost model) is its own implementation.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/time_series.hpp"

namespace lunor {

struct OfflineChangePointResult;

// One step of a streaming detector.
struct OnlineStepResult {
  // Zero-based index of the latest observation applied (0 before the first).
  std::uint64_t t = 0;
  // Change score of this step, in [0, 1].
  double p_change = 0.0;
  bool alert = false;
  // Why the alert gate fired, or a note on late data.
  std::optional<std::string> alert_reason;
  std::uint64_t run_length_mode = 0;
  double run_length_mean = 0.0;
  // Whole microseconds on the monotonic clock, when the detector measured it.
  std::optional<std::uint64_t> processing_latency_us;

  friend bool operator==(const OnlineStepResult&, const OnlineStepResult&) = default;
};

// An offline search method returning R: `detect` reads the detector (its
// configuration and cost model), keeps nothing of the call and may be called
// again with another view and context.
template <class D, class R>
concept OfflineDetectorOf = requires(const D& detector, const TimeSeriesView& view, const ExecutionContext& ctx) {
  { detector.detect(view, ctx) } -> std::same_as<Result<R>>;
};

template <class D>
concept OfflineDetector = OfflineDetectorOf<D, OfflineChangePointResult>;

// A streaming detector with its serialisable state type. `update` takes one
// row (one value per dimension) and an optional event time in nanoseconds;
// `reset` returns to the initial state keeping the configuration; `load_state`
// replaces the state with a copy and cannot fail (the detector checks its
// state's consistency at the start of every update).
template <class D>
concept OnlineDetector = requires(D& detector, const D& cdetector, std::span<const double> row,
                                  std::optional<std::int64_t> t_ns, const ExecutionContext& ctx,
                                  const typename D::State& state) {
  typename D::State;
  { detector.update(row, t_ns, ctx) } -> std::same_as<Result<OnlineStepResult>>;
  { detector.reset() } -> std::same_as<void>;
  { cdetector.save_state() } -> std::same_as<typename D::State>;
  { detector.load_state(state) } -> std::same_as<void>;
};

// Row t (t < n) as d doubles in dimension order, F32 widened.
Result<std::vector<double>> extract_step_f64(const TimeSeriesView& view, std::uint64_t t);
// The same into `row` (replacing its contents), so a loop over the rows can
// reuse one buffer instead of allocating per row.
Status read_step_f64(const TimeSeriesView& view, std::uint64_t t, std::vector<double>& row);

// t0_ns + t*dt_ns in signed 64-bit, each step checked.
Result<std::int64_t> uniform_timestamp(std::uint64_t t, std::int64_t t0_ns, std::int64_t dt_ns);

// The event time of row t under the view's time index (none without one).
Result<std::optional<std::int64_t>> row_timestamp(const TimeIndex& time, std::uint64_t t);

// Runs every row of the view through `update`, in row order, checking for
// cancellation before each. The first error is returned unchanged and the
// results gathered so far are dropped; rows already applied stay applied (a
// batch is not atomic).
template <OnlineDetector D>
Result<std::vector<OnlineStepResult>> update_many(D& detector, const TimeSeriesView& view,
                                                  const ExecutionContext& ctx) {
  std::vector<OnlineStepResult> results;
  results.reserve(view.n());
  std::vector<double> row;
  for (std::uint64_t t = 0; t < view.n(); ++t) {
    LUNOR_TRY(ctx.check_cancelled_every(t, 1));
    LUNOR_TRY(read_step_f64(view, t, row));
    LUNOR_ASSIGN(const std::optional<std::int64_t> t_ns, row_timestamp(view.time(), t));
    LUNOR_ASSIGN(OnlineStepResult step, detector.update(std::span<const double>(row), t_ns, ctx));
    results.push_back(std::move(step));
  }
  return results;
}

}  // namespace lunor
