// The alert gate shared by the streaming detectors: a per-step change score
// becomes an alert when it reaches the threshold, and the gate then stays
// quiet until the score has clearly fallen back (hysteresis), enough steps
// have passed since the last alert (cooldown) and enough steps have been seen
// since the start (minimum run length).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "core/json.hpp"

namespace lunor {

struct AlertPolicy {
  // Score at or above which an alert may fire; finite, in [0, 1].
  double threshold = 0.5;
  // Re-arm only below threshold - hysteresis; finite, in [0, threshold].
  double hysteresis = 0.0;
  // Minimum distance in step indices between two alerts.
  std::uint64_t cooldown_steps = 0;
  // No alert before this many steps have been seen.
  std::uint64_t min_run_length = 0;

  // BOCPD's default: threshold 0.5, the rest 0.
  static constexpr AlertPolicy bocpd_default() { return AlertPolicy{0.5, 0.0, 0, 0}; }
  // CUSUM's and Page-Hinkley's default: threshold 1.0, the rest 0.
  static constexpr AlertPolicy baseline_default() { return AlertPolicy{1.0, 0.0, 0, 0}; }

  // InvalidInput naming the first offending field (threshold, then hysteresis).
  Status validate() const;

  friend bool operator==(const AlertPolicy&, const AlertPolicy&) = default;
};

struct AlertGateState {
  AlertPolicy policy{};
  // Whether the next qualifying score may fire.
  bool armed = true;
  // Step index of the last alert; absent before the first.
  std::optional<std::uint64_t> last_alert_t;

  // A new gate: armed, no alert yet.
  static AlertGateState fresh(const AlertPolicy& policy) { return AlertGateState{policy, true, std::nullopt}; }

  // The policy checks, then last_alert_t < t, where t is the number of steps
  // the owning state has applied.
  Status validate(std::uint64_t t) const;

  // What the gate's own steps keep: only an alert disarms it, and no alert
  // fires before min_run_length steps. Loaders check it beside validate.
  Status check_history() const;

  // Decides step t with score p and updates the gate: re-arms first (a score
  // below threshold - hysteresis), then fires when armed, p >= threshold, past
  // the cooldown and t + 1 >= min_run_length. Firing disarms the gate and
  // records t. Never fails; a NaN score never fires.
  bool maybe_emit(std::uint64_t t, double p);

  friend bool operator==(const AlertGateState&, const AlertGateState&) = default;
};

// The names a streaming detector goes by in the texts the shared layers write.
struct OnlineDetectorNames {
  // Message prefix: "BOCPD", "CUSUM", "Page-Hinkley".
  std::string_view label;
  // Name in alert texts: "bocpd", "cusum", "page_hinkley".
  std::string_view alert_name;
};
inline constexpr OnlineDetectorNames kBocpdNames{"BOCPD", "bocpd"};
inline constexpr OnlineDetectorNames kCusumNames{"CUSUM", "cusum"};
inline constexpr OnlineDetectorNames kPageHinkleyNames{"Page-Hinkley", "page_hinkley"};

// "{alert_name} p_change {:.6} >= threshold {:.6}": the reason of a step that
// alerted, with the step's score and the gate policy's threshold.
std::string alert_reason_text(std::string_view alert_name, double p_change, double threshold);

}  // namespace lunor

namespace lunor::json {

// Object form {"threshold","hysteresis","cooldown_steps","min_run_length"},
// or the four values positionally; all four required.
template <>
struct Record<AlertPolicy> {
  static constexpr std::string_view expecting = "struct AlertPolicy";
  static constexpr auto fields = std::make_tuple(field("threshold", &AlertPolicy::threshold),
                                                 field("hysteresis", &AlertPolicy::hysteresis),
                                                 field("cooldown_steps", &AlertPolicy::cooldown_steps),
                                                 field("min_run_length", &AlertPolicy::min_run_length));
};

// Object form {"policy","armed","last_alert_t"} (last_alert_t may be missing
// or null), or the three values positionally (last_alert_t present there).
template <>
struct Record<AlertGateState> {
  static constexpr std::string_view expecting = "struct AlertGateState";
  static constexpr auto fields = std::make_tuple(field("policy", &AlertGateState::policy),
                                                 field("armed", &AlertGateState::armed),
                                                 field("last_alert_t", &AlertGateState::last_alert_t));
};

}  // namespace lunor::json
