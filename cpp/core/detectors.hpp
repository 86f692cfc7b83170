// What a detector is. Offline detectors turn a validated view into an owned
// result in one call; streaming detectors take one observation at a time and
// can save and restore their whole state. Both are statically dispatched:
// each detector type (for offline methods, each pair of search method and
// cost model) is its own implementation.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/memory_advice.hpp"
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

// Hands out the rows of a view one after another: a C-contiguous float64 row
// in place, any other gathered (float32 widened) into a buffer the reader
// owns, so a batch reads its rows without allocating per row. A row handed
// out stays valid until the next read.
class RowReader {
 public:
  explicit RowReader(const TimeSeriesView& view)
      : view_(view),
        direct_(std::holds_alternative<CContiguous>(view.layout()) && !view.values().is_f32()
                    ? view.values().as_f64().data()
                    : nullptr) {}

  // The values of the whole series, row after row, when rows are read in
  // place; null otherwise.
  const double* direct() const noexcept { return direct_; }

  // Row t < n.
  Status read(std::uint64_t t, std::span<const double>& row) {
    if (direct_ != nullptr) {
      // The view holds n*d cells in this layout, so the product cannot overflow.
      row = std::span<const double>(direct_ + t * view_.d(), view_.d());
      return {};
    }
    LUNOR_TRY(read_step_f64(view_, t, buffer_));
    row = std::span<const double>(buffer_);
    return {};
  }

 private:
  const TimeSeriesView& view_;
  const double* direct_;
  std::vector<double> buffer_;
};

// A detector that can take a run of one-value rows without event times in
// one call: `update_values` must do exactly what `update` of each value in
// turn would do (stopping at the first error, the values before it applied),
// appending the results to `out`.
template <class D>
concept OnlineValueRuns = requires(D& detector, std::span<const double> xs, const ExecutionContext& ctx,
                                   std::vector<OnlineStepResult>& out) {
  { detector.update_values(xs, ctx, out) } -> std::same_as<Status>;
};

// Runs rows begin..end-1 (end <= n) of the view through `update`, in row
// order, appending each step result to `out`. Before each row the
// cancellation token is checked, and the environment's interrupt poll (see
// InterruptPoll), paced by a StepClock so that rows of a cheap detector do
// not each pay for a clock reading; the rows themselves run without the poll,
// so an interruption falls between rows. The first error is returned
// unchanged; rows already applied stay applied and their results are in
// `out` (a batch is not atomic).
template <OnlineDetector D>
Status update_rows(D& detector, const TimeSeriesView& view, std::uint64_t begin, std::uint64_t end,
                   const ExecutionContext& ctx, std::vector<OnlineStepResult>& out) {
  ExecutionContext row_ctx = ctx;
  row_ctx.interrupt = nullptr;
  StepClock clock;
  const auto between_rows = [&]() -> Status {
    if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return LunorError::cancelled();
    if (ctx.interrupt != nullptr && clock.step_done() != StepClock::Due::Nothing && ctx.interrupt->interrupted()) {
      return LunorError::cancelled();
    }
    return {};
  };
  RowReader rows(view);
  const bool stamped = !std::holds_alternative<TimeIndexNone>(view.time());
  if constexpr (OnlineValueRuns<D>) {
    if (rows.direct() != nullptr && view.d() == 1 && !stamped) {
      // Blocks of rows: the detector's own per-value checks still see the
      // token before every row.
      constexpr std::uint64_t kBlock = 256;
      for (std::uint64_t t = begin, count = 0; t < end; t += count) {
        count = std::min(kBlock, end - t);
        LUNOR_TRY(between_rows());
        LUNOR_TRY(detector.update_values(std::span<const double>(rows.direct() + t, count), row_ctx, out));
      }
      return {};
    }
  }
  std::span<const double> row;
  std::optional<std::int64_t> t_ns;
  for (std::uint64_t t = begin; t < end; ++t) {
    LUNOR_TRY(between_rows());
    LUNOR_TRY(rows.read(t, row));
    if (stamped) {
      LUNOR_ASSIGN(t_ns, row_timestamp(view.time(), t));
    }
    Result<OnlineStepResult> step = detector.update(row, t_ns, row_ctx);
    if (!step.ok()) return std::move(step).error();
    out.push_back(std::move(step).value());
  }
  return {};
}

// Every row of the view through update_rows, the results collected in row
// order. The first error is returned unchanged and the results gathered so
// far are dropped; rows already applied stay applied.
template <OnlineDetector D>
Result<std::vector<OnlineStepResult>> update_many(D& detector, const TimeSeriesView& view,
                                                  const ExecutionContext& ctx) {
  std::vector<OnlineStepResult> results;
  memory::reserve_for_one_write(results, view.n());
  LUNOR_TRY(update_rows(detector, view, 0, view.n(), ctx, results));
  return results;
}

}  // namespace lunor
