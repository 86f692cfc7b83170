/*
 * Implements the CUSUM and Page-Hinkley state checks and update rules and the shared
 * BaselineDetector over them. create validates the configuration. update checks the live state
 * once after construction, reset or load_state, then hands the value to the event-time layer,
 * which calls back through Steps::apply into advance. advance applies the Rules statistic, bumps
 * t, scales the statistic to p_change, asks the alert gate and updates steps_since_alert.
 * update_values runs that step inline when the state is checked, nothing is pending and no cost
 * budget is set, and otherwise goes through update per value.
 */
#include "online/baseline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

// Results per latency measurement; LatencySampler divides the elapsed time by it.
constexpr std::uint64_t kSamplePeriod = 256;

// Counters stop at the largest value instead of wrapping to 0.
std::uint64_t saturating_increment(std::uint64_t v) { return checked::saturating_add<std::uint64_t>(v, 1); }

// The three checks every state ends with: the gate against t, then the
// pending events.
Status validate_common(std::string_view name, std::uint64_t t, std::uint64_t steps_since_alert,
                       const AlertGateState& gate, const std::optional<std::int64_t>& watermark_ns,
                       const std::vector<PendingEvent>& pending) {
  // Every step adds one to both counters and an alert only lowers steps_since_alert, so it can
  // never pass t.
  if (steps_since_alert > t) {
    return LunorError::invalid_input(
        text::format("{} state.steps_since_alert={} cannot exceed t={}", name, steps_since_alert, t));
  }
  LUNOR_TRY(gate.validate(t));
  // The event-time layer buffers an event only behind a watermark, so buffered events without one
  // cannot come from its steps.
  if (!pending.empty() && !watermark_ns.has_value()) {
    return LunorError::invalid_input(text::format("{} pending_events requires watermark_ns", name));
  }
  if (!event_time::pending_all_finite(pending)) {
    return LunorError::invalid_input(text::format("{} pending event contains non-finite observation", name));
  }
  return {};
}

// Every applied observation adds one to t and to steps_since_alert, and an
// alert restarts steps_since_alert at 0 on the step it records, so after an
// alert the two differ by exactly the steps up to it. (Without a recorded
// alert only steps_since_alert <= t holds: a JSON payload without a gate
// reads with a fresh one.) Once t has saturated steps_since_alert may catch
// up with it.
Status check_steps_since_alert(std::string_view name, std::uint64_t t, std::uint64_t steps_since_alert,
                               const AlertGateState& gate) {
  if (!gate.last_alert_t.has_value()) return {};
  // check_state runs validate first, which ensures last_alert_t < t, so this cannot wrap. Example:
  // t=10, last_alert_t=6: steps 7, 8 and 9 follow the alert, giving 10 - 1 - 6 = 3.
  const std::uint64_t expected = t - 1 - *gate.last_alert_t;
  // Once t sticks at its maximum, steps_since_alert keeps counting up to its own maximum, so it
  // may run ahead of expected.
  const bool saturated = t == std::numeric_limits<std::uint64_t>::max() && steps_since_alert >= expected;
  if (steps_since_alert == expected || saturated) return {};
  return LunorError::invalid_input(
      text::format("{} state.steps_since_alert={} must be {}, the steps after alert_gate.last_alert_t={} (t={})", name,
                   steps_since_alert, expected, *gate.last_alert_t, t));
}

}  // namespace

CusumState CusumState::fresh(const AlertPolicy& policy) {
  CusumState s;
  s.alert_gate = AlertGateState::fresh(policy);
  return s;
}

Status CusumState::validate() const {
  // apply clamps the score at 0, so a negative stored score cannot come from its steps.
  if (!std::isfinite(score) || score < 0.0) {
    return LunorError::invalid_input(text::format("CUSUM state.score must be finite and >= 0; got {}", score));
  }
  return validate_common("CUSUM", t, steps_since_alert, alert_gate, watermark_ns, pending_events);
}

PageHinkleyState PageHinkleyState::fresh(const AlertPolicy& policy, double initial_mean) {
  PageHinkleyState s;
  s.running_mean = initial_mean;
  s.alert_gate = AlertGateState::fresh(policy);
  return s;
}

Status PageHinkleyState::validate() const {
  // apply increments n with the same saturation that advance applies to t, so the two stay equal.
  if (n != t) {
    return LunorError::invalid_input(
        text::format("Page-Hinkley state.n={} must equal t={} for incremental updates", n, t));
  }
  if (!std::isfinite(running_mean)) {
    return LunorError::invalid_input("Page-Hinkley state.running_mean must be finite");
  }
  if (!std::isfinite(cumulative_sum)) {
    return LunorError::invalid_input("Page-Hinkley state.cumulative_sum must be finite");
  }
  if (!std::isfinite(cumulative_min)) {
    return LunorError::invalid_input("Page-Hinkley state.cumulative_min must be finite");
  }
  // apply takes the minimum over the new sum as well, so the minimum never exceeds the current
  // sum.
  if (cumulative_min > cumulative_sum) {
    return LunorError::invalid_input(text::format("Page-Hinkley state.cumulative_min={} cannot exceed cumulative_sum={}",
                                                  cumulative_min, cumulative_sum));
  }
  return validate_common("Page-Hinkley", t, steps_since_alert, alert_gate, watermark_ns, pending_events);
}

namespace baseline_detail {

namespace {

// drift/delta, threshold and the mean, in that order.
Status validate_settings(std::string_view name, std::string_view slack_name, double slack, double threshold,
                         std::string_view mean_name, double mean) {
  // Checked in this order so the message names the first bad setting.
  if (!std::isfinite(slack) || slack < 0.0) {
    return LunorError::invalid_input(text::format("{} {} must be finite and >= 0; got {}", name, slack_name, slack));
  }
  if (!std::isfinite(threshold) || threshold <= 0.0) {
    return LunorError::invalid_input(text::format("{} threshold must be finite and > 0; got {}", name, threshold));
  }
  if (!std::isfinite(mean)) {
    return LunorError::invalid_input(text::format("{} {} must be finite; got {}", name, mean_name, mean));
  }
  return {};
}

}  // namespace

Status CusumRules::validate_config(const Config& config) {
  return validate_settings(kNames.label, "drift", config.drift, config.threshold, "target_mean", config.target_mean);
}

Result<double> CusumRules::apply(State& state, const Config& config, double x) {
  // Example: target_mean 0, drift 0.5, score 1, x 2 gives 2.5; x -3 gives -2.5, clamped to 0.
  double s = ((x - config.target_mean) - config.drift) + state.score;
  // The negated test also turns a NaN result into 0, so only an infinite sum reaches the
  // finiteness check.
  if (!(s > 0.0)) s = 0.0;
  // The state is written only after this check, so a failed update leaves the score as it was.
  if (!std::isfinite(s)) return LunorError::numerical_issue("CUSUM score became non-finite during update");
  state.score = s;
  return s;
}

Status CusumRules::check_history(const State& state) {
  // A fresh state starts at score 0 and only apply changes it.
  if (state.t == 0 && state.score != 0.0) {
    return LunorError::invalid_input(
        text::format("CUSUM state.score={} must be 0 before any observation (t=0)", state.score));
  }
  return check_steps_since_alert(kNames.label, state.t, state.steps_since_alert, state.alert_gate);
}

Status PageHinkleyRules::check_history(const State& state) {
  // cumulative_min starts at 0 and only ever takes a minimum, so it cannot be positive.
  if (state.cumulative_min > 0.0) {
    return LunorError::invalid_input(text::format(
        "Page-Hinkley state.cumulative_min={} must be <= 0, the starting value it includes", state.cumulative_min));
  }
  if (state.t == 0 && (state.cumulative_sum != 0.0 || state.cumulative_min != 0.0)) {
    return LunorError::invalid_input(
        text::format("Page-Hinkley state.cumulative_sum={} and cumulative_min={} must be 0 before any observation (t=0)",
                     state.cumulative_sum, state.cumulative_min));
  }
  // The same difference apply checks before storing, so a loaded state cannot report an infinite
  // statistic.
  if (!std::isfinite(state.cumulative_sum - state.cumulative_min)) {
    return LunorError::invalid_input(
        text::format("Page-Hinkley state.cumulative_sum={} minus cumulative_min={} must be finite",
                     state.cumulative_sum, state.cumulative_min));
  }
  return check_steps_since_alert(kNames.label, state.t, state.steps_since_alert, state.alert_gate);
}

Status PageHinkleyRules::validate_config(const Config& config) {
  return validate_settings(kNames.label, "delta", config.delta, config.threshold, "initial_mean", config.initial_mean);
}

Result<double> PageHinkleyRules::apply(State& state, const Config& config, double x) {
  const std::uint64_t n = saturating_increment(state.n);
  // Incremental mean. Example: mean 2, n becoming 3, x 5 gives 2 + 3/3 = 3. On the first
  // observation n is 1, so the mean becomes x up to rounding.
  const double mean = state.running_mean + (x - state.running_mean) / static_cast<double>(n);
  if (!std::isfinite(mean)) {
    return LunorError::numerical_issue("Page-Hinkley running mean became non-finite during update");
  }
  // The deviation is taken from the updated mean.
  const double sum = ((x - mean) + state.cumulative_sum) - config.delta;
  if (!std::isfinite(sum)) {
    return LunorError::numerical_issue("Page-Hinkley cumulative sum became non-finite during update");
  }
  // The minimum includes the new sum, so the statistic is never negative. Example: sums 0, -1, -3,
  // -2 give a minimum of -3 and a statistic of 1.
  const double min = std::min(sum, state.cumulative_min);
  if (!std::isfinite(min)) {
    return LunorError::numerical_issue("Page-Hinkley cumulative minimum became non-finite during update");
  }
  // Two finite sums can still differ by more than the largest double; an
  // infinite statistic would be the strongest change there is, so it is an
  // error like the others rather than a score.
  const double statistic = sum - min;
  if (!std::isfinite(statistic)) {
    return LunorError::numerical_issue("Page-Hinkley statistic became non-finite during update");
  }
  // All four fields are written only after every check has passed, so an error leaves the state
  // untouched.
  state.n = n;
  state.running_mean = mean;
  state.cumulative_sum = sum;
  state.cumulative_min = min;
  return statistic > 0.0 ? statistic : 0.0;
}

double PageHinkleyRules::statistic(const State& state) {
  // Matches what apply returned for the step that produced this state, without changing anything.
  const double statistic = state.cumulative_sum - state.cumulative_min;
  return statistic > 0.0 ? statistic : 0.0;
}

}  // namespace baseline_detail

// ---------------------------------------------------------------------------
// The shared detector

template <class Rules>
void BaselineDetector<Rules>::LatencySampler::restart() {
  // Results before the first measurement report the starting 1 µs.
  mark_ = MonotonicClock::now();
  cached_us_ = 1;
  count_ = 0;
}

template <class Rules>
std::uint64_t BaselineDetector<Rules>::LatencySampler::next() {
  if (count_ < std::numeric_limits<std::uint32_t>::max()) ++count_;
  if (count_ >= kSamplePeriod) {
    const Instant now = MonotonicClock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_).count();
    // Average nanoseconds per result over the last 256 results.
    const std::uint64_t per_step_ns = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) / kSamplePeriod : 0;
    // Rounds up to whole microseconds, at least 1. Example: 300000 ns / 256 = 1171 ns, which
    // becomes 1 + 1 = 2 µs.
    cached_us_ = std::max<std::uint64_t>(1, per_step_ns / 1000 + (per_step_ns % 1000 != 0 ? 1 : 0));
    mark_ = now;
    count_ = 0;
  }
  return cached_us_;
}

template <class Rules>
BaselineDetector<Rules>::BaselineDetector(const Config& config) : config_(config), state_(Rules::fresh(config)) {
  latency_.restart();
}

template <class Rules>
Result<BaselineDetector<Rules>> BaselineDetector<Rules>::create(const Config& config) {
  // The statistic's own settings, then the alert policy, then the late-data policy; the first
  // failure is returned.
  LUNOR_TRY(Rules::validate_config(config));
  LUNOR_TRY(config.alert.validate());
  LUNOR_TRY(config.late_data.validate());
  return BaselineDetector(config);
}

template <class Rules>
void BaselineDetector<Rules>::reset() {
  // Uses config_.alert, which a load_state may have replaced with the loaded gate's policy.
  state_ = Rules::fresh(config_);
  // The policy may have come from a loaded state that was never checked.
  state_checked_ = false;
  latency_.restart();
}

template <class Rules>
void BaselineDetector<Rules>::load_state(const State& state) {
  state_ = state;
  // The loaded gate's policy becomes the one in force, so a later reset keeps it.
  config_.alert = state.alert_gate.policy;
  state_checked_ = false;
  latency_.restart();
}

template <class Rules>
Status BaselineDetector<Rules>::check_state(const State& state) const {
  // The state's own fields come first, then its history, the gate's history and the buffer.
  LUNOR_TRY(state.validate());
  LUNOR_TRY(Rules::check_history(state));
  LUNOR_TRY(state.alert_gate.check_history());
  LUNOR_TRY(event_time::check_pending_buffer(Rules::kNames.label, state.watermark_ns, state.pending_events,
                                             state.next_arrival_seq));
  // Under Reject nothing is ever buffered and nothing drains, so such events
  // would never be applied and every update without an event time would fail.
  return event_time::check_pending_policy(Rules::kNames.label, state.pending_events.size(), config_.late_data);
}

template <class Rules>
double BaselineDetector<Rules>::p_change_of(double statistic) const {
  // Example: threshold 4 and statistic 3 give 0.75; statistic 10 gives 2.5, clamped to 1.
  const double p = statistic / config_.threshold;
  return std::clamp(p, 0.0, 1.0);
}

template <class Rules>
LunorError BaselineDetector<Rules>::not_finite_error() {
  return LunorError::invalid_input(text::format("{} observation must be finite for update", Rules::kNames.label));
}

template <class Rules>
Status BaselineDetector<Rules>::advance(double x, Summary& summary) {
  if (!std::isfinite(x)) return not_finite_error();
  // apply changes nothing on failure, and t moves only after it succeeds, so an error leaves the
  // whole state as it was.
  LUNOR_ASSIGN(const double statistic, Rules::apply(state_, config_, x));
  state_.t = saturating_increment(state_.t);
  const double p = p_change_of(statistic);
  // Zero-based index of this observation; once t saturates it repeats the last index.
  const std::uint64_t step = state_.t - 1;
  const bool fired = state_.alert_gate.maybe_emit(step, p);
  // 0 on the alerting step, which is the count check_steps_since_alert expects.
  state_.steps_since_alert = fired ? 0 : saturating_increment(state_.steps_since_alert);
  summary = Summary{step, statistic, p, state_.steps_since_alert, fired};
  return {};
}

template <class Rules>
auto BaselineDetector<Rules>::apply_observation(double x) -> Result<Summary> {
  Summary summary;
  LUNOR_TRY(advance(x, summary));
  return summary;
}

template <class Rules>
auto BaselineDetector<Rules>::Steps::apply(double x, event_time::ApplySource source) -> Result<Summary> {
  // update checks cancellation once for the incoming value; each drained event applied in the same
  // call checks again.
  if (source == event_time::ApplySource::Drained) LUNOR_TRY(ctx.check_cancelled());
  if (ctx.constraints != nullptr && ctx.constraints->max_cost_evals.has_value()) {
    // The budget is checked against the count of observations this step would reach.
    LUNOR_TRY(ctx.check_cost_eval_budget(saturating_increment(detector.state_.t)));
  }
  return detector.apply_observation(x);
}

template <class Rules>
auto BaselineDetector<Rules>::current_step_summary() const -> Summary {
  const double statistic = Rules::statistic(state_);
  // The guard keeps t=0 from wrapping; a summary of the unchanged state never reports an alert.
  return Summary{state_.t == 0 ? 0 : state_.t - 1, statistic, p_change_of(statistic), state_.steps_since_alert,
                 false};
}

template <class Rules>
OnlineStepResult BaselineDetector<Rules>::materialize_step_result(const Summary& summary,
                                                                  std::optional<std::string> reason) {
  OnlineStepResult r;
  fill_step_result(summary, std::move(reason), r);
  return r;
}

template <class Rules>
void BaselineDetector<Rules>::fill_step_result(const Summary& summary, std::optional<std::string> reason,
                                               OnlineStepResult& r) {
  r.t = summary.t;
  r.p_change = summary.p_change;
  r.alert = summary.alert;
  // A reason passed in by the layer takes precedence; otherwise an alerting step gets the standard
  // text with the gate's threshold.
  if (reason.has_value()) {
    r.alert_reason = std::move(reason);
  } else if (summary.alert) {
    r.alert_reason =
        alert_reason_text(Rules::kNames.alert_name, summary.p_change, state_.alert_gate.policy.threshold);
  }
  // Both run-length fields report steps since the last alert; the mean is the same count as a
  // double.
  r.run_length_mode = summary.steps_since_alert;
  r.run_length_mean = static_cast<double>(summary.steps_since_alert);
  // One latency sample per produced result.
  r.processing_latency_us = latency_.next();
}

template <class Rules>
Result<OnlineStepResult> BaselineDetector<Rules>::update(std::span<const double> row,
                                                         std::optional<std::int64_t> t_ns,
                                                         const ExecutionContext& ctx) {
  // Only single-value rows are supported; anything else is rejected before any state is touched.
  if (row.size() != 1) {
    return LunorError::invalid_input(text::format("{} currently supports univariate updates only; got d={} (expected 1)",
                                                  Rules::kNames.label, row.size()));
  }
  const double x = row[0];
  // Finiteness is checked before cancellation and before the state check, so that error takes
  // precedence.
  if (!std::isfinite(x)) return not_finite_error();
  LUNOR_TRY(ctx.check_cancelled());
  // Every step keeps a checked state within the rules (finite statistics,
  // steps_since_alert <= t, last_alert_t < t, events buffered only behind a
  // watermark and only under a buffering policy), so the check runs on the
  // first update after construction, reset or load_state and is remembered
  // until the next of those.
  if (!state_checked_) {
    LUNOR_TRY(check_state(state_));
    state_checked_ = true;
  }
  Steps steps{*this, ctx};
  return event_time::step(state_, config_.late_data, Rules::kNames, x, t_ns, steps);
}

template <class Rules>
Status BaselineDetector<Rules>::update_values(std::span<const double> xs, const ExecutionContext& ctx,
                                              std::vector<OnlineStepResult>& out) {
  const bool budgeted = ctx.constraints != nullptr && ctx.constraints->max_cost_evals.has_value();
  for (const double& x : xs) {
    // An unchecked state needs update's check_state, a budget needs per-step checks, and pending
    // events may need draining. After the first such call state_checked_ is set, so later values
    // can take the inline path.
    if (!state_checked_ || budgeted || !state_.pending_events.empty()) {
      Result<OnlineStepResult> step = update(std::span<const double>(&x, 1), std::nullopt, ctx);
      if (!step.ok()) return std::move(step).error();
      out.push_back(std::move(step).value());
      continue;
    }
    // What update and the event-time layer do in this case, in their order.
    if (!std::isfinite(x)) return not_finite_error();
    LUNOR_TRY(ctx.check_cancelled());
    Summary summary;
    LUNOR_TRY(advance(x, summary));
    // emplace_back default-constructs the result in place and fill_step_result writes every
    // reported field.
    fill_step_result(summary, std::nullopt, out.emplace_back());
  }
  return {};
}

// The member definitions live here, so both detectors are instantiated explicitly to match the
// extern declarations.
template class BaselineDetector<baseline_detail::CusumRules>;
template class BaselineDetector<baseline_detail::PageHinkleyRules>;

}  // namespace lunor
