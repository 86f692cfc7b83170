/*
 * Implements the out-of-line half of the event-time layer: policy names and validation, the
 * watermark comparisons, the choice of the next pending event, checks of a loaded buffer against
 * its watermark and arrival numbers, and admit_late_event, which settles the fate of one late
 * observation. The step and drain_pending templates call these functions with a Fields view of
 * references into the detector state, so every change made here lands directly in that state.
 * Every counter, next_arrival_seq included, goes through the saturating count helper, so a counter
 * at the largest u64 stays there instead of wrapping.
 */
#include "online/event_time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

void count(std::uint64_t& counter) { counter = checked::saturating_add<std::uint64_t>(counter, 1); }

}  // namespace

std::string_view overflow_policy_name(OverflowPolicy policy) {
  switch (policy) {
    case OverflowPolicy::DropOldest:
      return "DropOldest";
    case OverflowPolicy::DropNewest:
      return "DropNewest";
    case OverflowPolicy::Error:
      return "Error";
  }
  // Reached only for a value outside the three enumerators.
  invariant_failure("unknown overflow policy");
}

std::string_view LateDataPolicy::variant_name() const noexcept {
  switch (kind) {
    case Kind::Reject:
      return "Reject";
    case Kind::BufferWithinWindow:
      return "BufferWithinWindow";
    case Kind::ReorderByTimestamp:
      return "ReorderByTimestamp";
  }
  return "Reject";
}

Status LateDataPolicy::validate() const {
  // Under Reject, max_delay_ns and max_buffer_items are not checked and may hold any value.
  if (!buffers()) return {};
  if (max_delay_ns <= 0) {
    return LunorError::invalid_input(text::format("{}.max_delay_ns must be > 0; got {}", variant_name(), max_delay_ns));
  }
  if (max_buffer_items == 0) {
    return LunorError::invalid_input(text::format("{}.max_buffer_items must be > 0; got 0", variant_name()));
  }
  return {};
}

namespace event_time {

bool is_late(const std::optional<std::int64_t>& watermark_ns, std::int64_t t_ns) noexcept {
  // An event exactly at the watermark is on time, and with no watermark yet nothing is late.
  return watermark_ns.has_value() && t_ns < *watermark_ns;
}

void advance_watermark(std::optional<std::int64_t>& watermark_ns, std::int64_t t_ns) noexcept {
  // The watermark never moves backward, so applying a drained event that is older than the
  // watermark leaves it unchanged.
  if (!watermark_ns.has_value() || t_ns > *watermark_ns) watermark_ns = t_ns;
}

std::size_t oldest_pending_index(std::span<const PendingEvent> pending, bool reorder) {
  if (pending.empty()) invariant_failure("oldest_pending_index of an empty buffer");
  if (!reorder) return 0;
  std::size_t best = 0;
  for (std::size_t i = 1; i < pending.size(); ++i) {
    const PendingEvent& e = pending[i];
    const PendingEvent& b = pending[best];
    // Strict comparisons keep the earlier index on a full tie. Example:
    // [(t=5,seq=3),(t=4,seq=7),(t=4,seq=2)] gives index 2 with reorder and index 0 without.
    if (e.t_ns < b.t_ns || (e.t_ns == b.t_ns && e.arrival_seq < b.arrival_seq)) best = i;
  }
  return best;
}

void enqueue_pending_event(Fields fields, double x, std::int64_t t_ns) {
  // The event takes the current sequence number before the increment, so numbers rise in buffer
  // order until next_arrival_seq saturates; after that, every event gets the largest u64.
  fields.pending_events.push_back(PendingEvent{x, t_ns, fields.next_arrival_seq});
  count(fields.next_arrival_seq);
  count(fields.late_data.buffered_events);
}

bool pending_all_finite(std::span<const PendingEvent> pending) noexcept {
  return std::all_of(pending.begin(), pending.end(), [](const PendingEvent& e) { return std::isfinite(e.x); });
}

std::string drained_alert_reason_text(std::string_view alert_name, std::int64_t t_ns, double p_change,
                                      double threshold) {
  return text::format("alert from drained late event t_ns={}: {}", t_ns,
                      alert_reason_text(alert_name, p_change, threshold));
}

std::optional<std::string> joined_alert_reasons(std::span<const std::string> alerts) {
  if (alerts.empty()) return std::nullopt;
  return text::join(alerts, "; ");
}

LunorError missing_timestamp_error(std::string_view label) {
  return LunorError::invalid_input(text::format(
      "{} update received t_ns=None while pending late events exist; provide timestamps until the pending buffer "
      "drains",
      label));
}

Status check_pending_buffer(std::string_view label, const std::optional<std::int64_t>& watermark_ns,
                            std::span<const PendingEvent> pending, std::uint64_t next_arrival_seq) {
  if (pending.empty()) return {};
  if (!watermark_ns.has_value()) {
    return LunorError::invalid_input(text::format("{} pending_events requires watermark_ns", label));
  }
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const PendingEvent& e = pending[i];
    if (e.t_ns >= *watermark_ns) {
      return LunorError::invalid_input(
          text::format("{} pending_events[{}].t_ns={} must be < watermark_ns={}; only late events are buffered", label,
                       i, e.t_ns, *watermark_ns));
    }
    // Equal or falling arrival numbers are accepted only at the saturated value, which
    // enqueue_pending_event hands out again and again once the counter is stuck there.
    if (i > 0 && e.arrival_seq <= pending[i - 1].arrival_seq && e.arrival_seq != kSaturated) {
      return LunorError::invalid_input(
          text::format("{} pending_events[{}].arrival_seq={} must be > arrival_seq={} of the event before it", label, i,
                       e.arrival_seq, pending[i - 1].arrival_seq));
    }
    // A saturated next_arrival_seq may equal the events' numbers, for the same reason.
    if (e.arrival_seq >= next_arrival_seq && next_arrival_seq != kSaturated) {
      return LunorError::invalid_input(text::format("{} pending_events[{}].arrival_seq={} must be < next_arrival_seq={}",
                                                    label, i, e.arrival_seq, next_arrival_seq));
    }
  }
  return {};
}

Status check_pending_policy(std::string_view label, std::size_t pending, const LateDataPolicy& policy) {
  if (pending == 0 || policy.buffers()) return {};
  return LunorError::invalid_input(
      text::format("{} state holds {} pending late events, which late_data policy Reject never applies; "
                   "load it into a detector with a buffering late_data policy",
                   label, pending));
}

Result<std::string> admit_late_event(Fields fields, const LateDataPolicy& policy, double x, std::int64_t t_ns) {
  LateDataCounters& counters = fields.late_data;
  // Callers pass only late observations, where the watermark is present; the fallback to t_ns
  // would give a delay of 0.
  const std::int64_t watermark = fields.watermark_ns.value_or(t_ns);
  // Counted before the policy is consulted, so an observation that Reject refuses still raises
  // late_events.
  count(counters.late_events);
  if (!policy.buffers()) {
    return LunorError::invalid_input(
        text::format("late event rejected by policy=Reject: t_ns={}, watermark_ns={}", t_ns, watermark));
  }

  std::int64_t delay = 0;
  // watermark − t_ns can overflow, e.g. a watermark of 0 and t_ns = INT64_MIN; the delay then
  // saturates to the largest int64, which exceeds any smaller max_delay_ns.
  if (__builtin_sub_overflow(watermark, t_ns, &delay)) delay = std::numeric_limits<std::int64_t>::max();
  std::string overflow;
  // Example: watermark 100, t_ns 40 and max_delay_ns 50 give a delay of 60, so the event overflows
  // the window whatever room the buffer has.
  if (delay > policy.max_delay_ns) {
    overflow = text::format("delay exceeded window (delay_ns={}, max_delay_ns={})", delay, policy.max_delay_ns);
  } else if (fields.pending_events.size() < policy.max_buffer_items) {
    enqueue_pending_event(fields, x, t_ns);
    return std::string("late data buffered; detector state unchanged");
  } else {
    overflow = text::format("buffer capacity exceeded (max_buffer_items={})", policy.max_buffer_items);
  }

  const std::string_view overflow_name = overflow_policy_name(policy.on_overflow);
  switch (policy.on_overflow) {
    case OverflowPolicy::Error:
      // The observation is neither buffered nor counted as dropped; only overflow_errors records
      // it, and the caller gets the error.
      count(counters.overflow_errors);
      return LunorError::invalid_input(
          text::format("late-data overflow (policy={}, overflow={}): {}", policy.variant_name(), overflow_name, overflow));
    case OverflowPolicy::DropNewest:
      break;
    case OverflowPolicy::DropOldest:
      // Removes one event, chosen by the same rule drain_pending uses (by timestamp under
      // reorder), and then buffers the new observation if that leaves room; an empty buffer has
      // nothing to remove.
      if (!fields.pending_events.empty()) {
        const std::size_t index = oldest_pending_index(fields.pending_events, policy.reorders());
        fields.pending_events.erase(fields.pending_events.begin() + static_cast<std::ptrdiff_t>(index));
        count(counters.dropped_oldest);
      }
      if (fields.pending_events.size() < policy.max_buffer_items) {
        enqueue_pending_event(fields, x, t_ns);
        return text::format("late data buffered after dropping oldest ({}, overflow={})", overflow, overflow_name);
      }
      // Reached when one removal still leaves max_buffer_items or more events pending; the new
      // observation is then dropped, as under DropNewest.
      break;
  }
  count(counters.dropped_newest);
  return text::format("late data dropped ({}, overflow={})", overflow, overflow_name);
}

}  // namespace event_time
}  // namespace lunor
