// The event-time layer shared by the streaming detectors: observations may
// carry an event timestamp and arrive out of order. The layer keeps the
// watermark (the largest timestamp applied), decides whether an observation
// is late and, by the LateDataPolicy, rejects it, buffers it for later
// (applied in arrival or timestamp order before the next on-time
// observation), or drops it when the buffer or the delay window overflows.
// Buffering, draining, reordering, the window checks and the counters live
// here once; a detector supplies only its own step.
//
// How a detector's update calls it, after its own checks (row width, finite
// value, cancellation, state validation):
//
//   struct CusumSteps {
//     using Summary = CusumStepSummary;  // has `bool alert` and `double p_change`
//     CusumDetector& d;
//     const ExecutionContext& ctx;
//     // One observation through the statistic and the alert gate. `source`
//     // says whether it is the caller's observation or a drained buffered
//     // one (run the cancellation and budget checks that go with each).
//     // Must leave the state unchanged when it fails; must not touch the
//     // watermark (the layer raises it after a successful apply).
//     Result<Summary> apply(double x, event_time::ApplySource source);
//     // The unchanged state's summary, alert false (a buffered or dropped
//     // observation is answered with it).
//     Result<Summary> current_summary();
//     // The step result; `reason` is the text to report, or none (then the
//     // detector's own alert text when summary.alert is set).
//     OnlineStepResult materialize(Summary summary, std::optional<std::string> reason);
//   };
//
//   Result<OnlineStepResult> CusumDetector::update(std::span<const double> row,
//                                                  std::optional<std::int64_t> t_ns,
//                                                  const ExecutionContext& ctx) {
//     ... width, finiteness, cancellation, state_.validate() ...
//     CusumSteps steps{*this, ctx};
//     return event_time::step(state_, config_.late_data, kCusumNames, row[0], t_ns, steps);
//   }
//
// The state type needs the members `watermark_ns`, `late_data`,
// `pending_events`, `next_arrival_seq` and `alert_gate` with the types below.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/detectors.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "online/alert_policy.hpp"

namespace lunor {

// What a buffering policy does with a late observation that is too late or
// does not fit.
enum class OverflowPolicy : std::uint8_t { DropOldest, DropNewest, Error };

// "DropOldest", "DropNewest", "Error".
std::string_view overflow_policy_name(OverflowPolicy policy);

struct LateDataPolicy {
  enum class Kind : std::uint8_t {
    // A late observation is an error (the default).
    Reject,
    // Late observations are buffered and applied first-in first-out before
    // the next on-time observation.
    BufferWithinWindow,
    // Late observations are buffered and applied by timestamp (ties by
    // arrival) before the next on-time observation.
    ReorderByTimestamp,
  };

  Kind kind = Kind::Reject;
  // The buffering variants only.
  std::int64_t max_delay_ns = 0;
  std::size_t max_buffer_items = 0;
  OverflowPolicy on_overflow = OverflowPolicy::Error;

  static constexpr LateDataPolicy reject() { return LateDataPolicy{}; }
  static constexpr LateDataPolicy buffer_within_window(std::int64_t max_delay_ns, std::size_t max_buffer_items,
                                                       OverflowPolicy on_overflow) {
    return LateDataPolicy{Kind::BufferWithinWindow, max_delay_ns, max_buffer_items, on_overflow};
  }
  static constexpr LateDataPolicy reorder_by_timestamp(std::int64_t max_delay_ns, std::size_t max_buffer_items,
                                                       OverflowPolicy on_overflow) {
    return LateDataPolicy{Kind::ReorderByTimestamp, max_delay_ns, max_buffer_items, on_overflow};
  }

  bool buffers() const noexcept { return kind != Kind::Reject; }
  bool reorders() const noexcept { return kind == Kind::ReorderByTimestamp; }
  // "Reject", "BufferWithinWindow", "ReorderByTimestamp".
  std::string_view variant_name() const noexcept;

  // Reject always passes; the buffering variants need max_delay_ns > 0, then
  // max_buffer_items > 0 (InvalidInput).
  Status validate() const;

  friend bool operator==(const LateDataPolicy&, const LateDataPolicy&) = default;
};

// Every counter starts at 0 and saturates at the largest u64.
struct LateDataCounters {
  // Observations found late, whatever happened to them next.
  std::uint64_t late_events = 0;
  // Observations put into the pending buffer.
  std::uint64_t buffered_events = 0;
  // Buffered observations applied out of arrival order.
  std::uint64_t reordered_events = 0;
  // Pending observations removed to make room.
  std::uint64_t dropped_oldest = 0;
  // Late observations discarded instead of buffered.
  std::uint64_t dropped_newest = 0;
  // Overflows answered with an error.
  std::uint64_t overflow_errors = 0;

  friend bool operator==(const LateDataCounters&, const LateDataCounters&) = default;
};

// One buffered late observation.
struct PendingEvent {
  double x = 0.0;
  std::int64_t t_ns = 0;
  // Orders events with equal timestamps: the buffer's next_arrival_seq when
  // the event was buffered.
  std::uint64_t arrival_seq = 0;

  friend bool operator==(const PendingEvent&, const PendingEvent&) = default;
};

namespace event_time {

// Whether the detector's step applies the caller's observation or a buffered
// one being drained.
enum class ApplySource : std::uint8_t { Incoming, Drained };

// The members of a detector state the layer reads and writes.
template <class S>
concept State = requires(S& s) {
  { s.watermark_ns } -> std::same_as<std::optional<std::int64_t>&>;
  { s.late_data } -> std::same_as<LateDataCounters&>;
  { s.pending_events } -> std::same_as<std::vector<PendingEvent>&>;
  { s.next_arrival_seq } -> std::same_as<std::uint64_t&>;
  { s.alert_gate } -> std::same_as<AlertGateState&>;
};

// A detector's step operations (see the example at the top of this file).
template <class Ops>
concept Steps = requires(Ops& ops, double x, ApplySource source, typename Ops::Summary summary,
                         std::optional<std::string> reason) {
  typename Ops::Summary;
  { summary.alert } -> std::same_as<bool&>;
  { summary.p_change } -> std::convertible_to<double>;
  { ops.apply(x, source) } -> std::same_as<Result<typename Ops::Summary>>;
  { ops.current_summary() } -> std::same_as<Result<typename Ops::Summary>>;
  { ops.materialize(std::move(summary), std::move(reason)) } -> std::same_as<OnlineStepResult>;
};

// The layer's view of a state's buffer, watermark and counters.
struct Fields {
  std::optional<std::int64_t>& watermark_ns;
  LateDataCounters& late_data;
  std::vector<PendingEvent>& pending_events;
  std::uint64_t& next_arrival_seq;
};

template <State S>
Fields fields_of(S& state) {
  return Fields{state.watermark_ns, state.late_data, state.pending_events, state.next_arrival_seq};
}

// Late: a timestamp strictly below a present watermark.
bool is_late(const std::optional<std::int64_t>& watermark_ns, std::int64_t t_ns) noexcept;

// The watermark becomes the larger of itself and t_ns (t_ns when absent).
void advance_watermark(std::optional<std::int64_t>& watermark_ns, std::int64_t t_ns) noexcept;

// The event to take next: the first in the list, or with `reorder` the first
// with the smallest (t_ns, arrival_seq). The list must not be empty.
std::size_t oldest_pending_index(std::span<const PendingEvent> pending, bool reorder);

// Appends (x, t_ns, next_arrival_seq) and counts it; both counters saturate.
void enqueue_pending_event(Fields fields, double x, std::int64_t t_ns);

// Whether every pending observation is finite (the states refuse others).
bool pending_all_finite(std::span<const PendingEvent> pending) noexcept;

// "{label} update received t_ns=None while pending late events exist; ...".
LunorError missing_timestamp_error(std::string_view label);

// What the layer keeps true of a buffer: events exist only behind a
// watermark, each strictly behind it (only late events are buffered), and
// their arrival numbers rise in buffer order below next_arrival_seq (a
// saturated next_arrival_seq may equal them). `label` starts the message.
Status check_pending_buffer(std::string_view label, const std::optional<std::int64_t>& watermark_ns,
                            std::span<const PendingEvent> pending, std::uint64_t next_arrival_seq);

// Refuses buffered events under a policy that never drains them: every
// update without an event time would fail for good.
Status check_pending_policy(std::string_view label, std::size_t pending, const LateDataPolicy& policy);

// A late observation (is_late holds) under `policy`: counts it, then rejects
// it (Reject, or an Error overflow), or buffers or drops it and returns the
// reason text the step result carries.
Result<std::string> admit_late_event(Fields fields, const LateDataPolicy& policy, double x, std::int64_t t_ns);

// The reason of an alert the gate raised for a drained late event, carried by
// the result of the observation that drained it: that result's own p_change
// is the observation's, so the text names the event and the score that fired.
// "alert from drained late event t_ns={}: {alert_reason_text}".
std::string drained_alert_reason_text(std::string_view alert_name, std::int64_t t_ns, double p_change,
                                      double threshold);

// Applies every buffered event (in arrival order, or by timestamp with
// `reorder`) through the detector's step. Appends to `alerts` the reason text
// of every alert the gate raised for a drained event, in the order raised.
// When a drained event fails, it goes back to the position it was taken from
// and the error is returned; events drained before it stay applied.
template <State S, Steps Ops>
Status drain_pending(S& state, bool reorder, OnlineDetectorNames names, Ops& ops, std::vector<std::string>& alerts) {
  std::vector<PendingEvent>& pending = state.pending_events;
  while (!pending.empty()) {
    const std::size_t index = oldest_pending_index(pending, reorder);
    const PendingEvent event = pending[index];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    if (index != 0) {
      state.late_data.reordered_events = checked::saturating_add<std::uint64_t>(state.late_data.reordered_events, 1);
    }
    Result<typename Ops::Summary> applied = ops.apply(event.x, ApplySource::Drained);
    if (!applied.ok()) {
      const std::size_t back = std::min(index, pending.size());
      pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(back), event);
      return std::move(applied).error();
    }
    advance_watermark(state.watermark_ns, event.t_ns);
    if (applied->alert) {
      alerts.push_back(drained_alert_reason_text(names.alert_name, event.t_ns, applied->p_change,
                                                 state.alert_gate.policy.threshold));
    }
  }
  return {};
}

// The reason of a step that raised `alerts` (drained events' first, the
// observation's own last): each named, joined by "; ". A single alert keeps
// its own text; none gives no reason.
std::optional<std::string> joined_alert_reasons(std::span<const std::string> alerts);

// One streaming step for observation x with optional event time t_ns.
//   - No timestamp: refused while events are pending, else applied.
//   - Late under Reject: counted and refused.
//   - Late under a buffering policy: buffered or dropped, answered from the
//     unchanged detector with the reason text.
//   - On time: under a buffering policy the buffer is drained first; then x
//     is applied and the watermark raised. The result names every alert the
//     call raised: those of drained events, then x's own.
template <State S, Steps Ops>
Result<OnlineStepResult> step(S& state, const LateDataPolicy& policy, OnlineDetectorNames names, double x,
                              std::optional<std::int64_t> t_ns, Ops& ops) {
  if (!t_ns.has_value()) {
    if (!state.pending_events.empty()) return missing_timestamp_error(names.label);
    LUNOR_ASSIGN(typename Ops::Summary summary, ops.apply(x, ApplySource::Incoming));
    return ops.materialize(std::move(summary), std::nullopt);
  }
  if (is_late(state.watermark_ns, *t_ns)) {
    LUNOR_ASSIGN(std::string reason, admit_late_event(fields_of(state), policy, x, *t_ns));
    LUNOR_ASSIGN(typename Ops::Summary current, ops.current_summary());
    return ops.materialize(std::move(current), std::move(reason));
  }
  std::vector<std::string> alerts;
  if (policy.buffers()) {
    LUNOR_TRY(drain_pending(state, policy.reorders(), names, ops, alerts));
  }
  LUNOR_ASSIGN(typename Ops::Summary summary, ops.apply(x, ApplySource::Incoming));
  advance_watermark(state.watermark_ns, *t_ns);
  if (summary.alert) {
    alerts.push_back(alert_reason_text(names.alert_name, summary.p_change, state.alert_gate.policy.threshold));
  }
  summary.alert = !alerts.empty();
  return ops.materialize(std::move(summary), joined_alert_reasons(alerts));
}

}  // namespace event_time
}  // namespace lunor

namespace lunor::json {

// Object form with the six counters by name, or the six values positionally;
// all six required.
template <>
struct Record<LateDataCounters> {
  static constexpr std::string_view expecting = "struct LateDataCounters";
  static constexpr auto fields = std::make_tuple(field("late_events", &LateDataCounters::late_events),
                                                 field("buffered_events", &LateDataCounters::buffered_events),
                                                 field("reordered_events", &LateDataCounters::reordered_events),
                                                 field("dropped_oldest", &LateDataCounters::dropped_oldest),
                                                 field("dropped_newest", &LateDataCounters::dropped_newest),
                                                 field("overflow_errors", &LateDataCounters::overflow_errors));
};

// Object form {"x","t_ns","arrival_seq"}, or the three values positionally;
// all three required.
template <>
struct Record<PendingEvent> {
  static constexpr std::string_view expecting = "struct PendingEvent";
  static constexpr auto fields = std::make_tuple(field("x", &PendingEvent::x), field("t_ns", &PendingEvent::t_ns),
                                                 field("arrival_seq", &PendingEvent::arrival_seq));
};

}  // namespace lunor::json
