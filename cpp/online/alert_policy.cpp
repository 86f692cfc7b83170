/*
 * Checks an alert policy's bounds and a gate's stored history, and makes the per-step gate
 * decision. maybe_emit first re-arms on a low score. It then fires only when the gate is armed,
 * the score is at or above the threshold, the cooldown has passed and the minimum run length is
 * reached, and records the alerting step.
 */
#include "online/alert_policy.hpp"

#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

Status AlertPolicy::validate() const {
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0) {
    return LunorError::invalid_input(
        text::format("alert policy threshold must be finite and in [0,1]; got {}", threshold));
  }
  // Keeping hysteresis <= threshold keeps the re-arm level threshold - hysteresis within [0,
  // threshold].
  if (!std::isfinite(hysteresis) || hysteresis < 0.0 || hysteresis > threshold) {
    return LunorError::invalid_input(text::format(
        "alert policy hysteresis must be finite and in [0, threshold]; got {} with threshold {}", hysteresis,
        threshold));
  }
  return {};
}

Status AlertGateState::validate(std::uint64_t t) const {
  LUNOR_TRY(policy.validate());
  if (last_alert_t.has_value() && *last_alert_t >= t) {
    return LunorError::invalid_input(text::format("alert gate last_alert_t={} must be < t={}", *last_alert_t, t));
  }
  return {};
}

Status AlertGateState::check_history() const {
  if (!last_alert_t.has_value()) {
    if (!armed) {
      return LunorError::invalid_input("alert gate armed=false requires last_alert_t; only an alert disarms the gate");
    }
    return {};
  }
  // With min_run_length 10 the earliest alert is at t=9 (9 + 1 >= 10), so a stored last_alert_t of
  // 8 cannot come from maybe_emit; saturating keeps the maximum from wrapping to 0.
  if (checked::saturating_add<std::uint64_t>(*last_alert_t, 1) < policy.min_run_length) {
    return LunorError::invalid_input(
        text::format("alert gate last_alert_t={} comes before min_run_length={} allows an alert", *last_alert_t,
                     policy.min_run_length));
  }
  return {};
}

bool AlertGateState::maybe_emit(std::uint64_t t, double p) {
  // Re-arming comes before the firing test. Its bound threshold - hysteresis never exceeds
  // threshold, so one score cannot both re-arm and fire. A NaN fails both comparisons and returns
  // false below.
  if (p < policy.threshold - policy.hysteresis) armed = true;
  if (!armed || !(p >= policy.threshold)) return false;
  if (last_alert_t.has_value()) {
    // Example: last alert 10, cooldown 5: t=14 gives 4 and stays quiet, t=15 fires; a t not after
    // the last alert counts as 0.
    const std::uint64_t since = t > *last_alert_t ? t - *last_alert_t : 0;
    if (since < policy.cooldown_steps) return false;
  }
  // t is a zero-based step index, so t + 1 steps have been seen.
  if (checked::saturating_add<std::uint64_t>(t, 1) < policy.min_run_length) return false;
  armed = false;
  last_alert_t = t;
  return true;
}

std::string alert_reason_text(std::string_view alert_name, double p_change, double threshold) {
  return text::format("{} p_change {} >= threshold {}", alert_name, text::fixed6(p_change), text::fixed6(threshold));
}

}  // namespace lunor
