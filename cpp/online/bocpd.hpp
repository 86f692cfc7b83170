// Bayesian online change-point detection: a posterior over the current run
// length (observations since the last change), updated per observation by the
// bounded run-length recursion, reported per step as the probability that a
// change has just happened, the most probable and the mean run length, and an
// alert decision through the shared alert gate. Late observations go through
// the shared event-time layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/detectors.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/json.hpp"
#include "online/alert_policy.hpp"
#include "online/bocpd_model.hpp"
#include "online/bocpd_posterior.hpp"
#include "online/event_time.hpp"

namespace lunor {

struct BocpdConfig {
  HazardSpec hazard{};
  ObservationModel model{};
  // Run lengths beyond this are kept together in the last entry.
  std::size_t max_run_length = 2000;
  // Trailing run lengths this far below the most probable one are dropped.
  std::optional<double> log_prob_threshold = -35.0;
  AlertPolicy alert = AlertPolicy::bocpd_default();
  LateDataPolicy late_data = LateDataPolicy::reject();

  friend bool operator==(const BocpdConfig&, const BocpdConfig&) = default;
};

// Everything the detector knows between two observations.
struct BocpdState {
  // Observations applied so far (saturating).
  std::uint64_t t = 0;
  // Largest event time among the applied observations that carried one.
  std::optional<std::int64_t> watermark_ns;
  LateDataCounters late_data;
  // Entry r: ln P(current run length = r).
  std::vector<double> log_run_probs;
  // Entry r: statistics of the newest min(r + 1, t) observations.
  std::vector<ObservationStats> run_stats;
  // Buffered late observations, in the order they were buffered.
  std::vector<PendingEvent> pending_events;
  std::uint64_t next_arrival_seq = 0;
  AlertGateState alert_gate = AlertGateState::fresh(AlertPolicy::bocpd_default());

  // The state of a detector that has seen nothing: run length 0 with
  // certainty, the model's empty statistics, an armed gate with the
  // configuration's policy.
  static BocpdState initial(const BocpdConfig& config);

  // The consistency checks run before every applied observation: at least
  // one run length, equal list lengths, the gate against t, finite pending
  // observations. Values of the posterior are not looked at.
  Status validate() const;

  friend bool operator==(const BocpdState&, const BocpdState&) = default;
};

class BocpdDetector {
 public:
  using State = BocpdState;

  // Checks the prior, max_run_length >= 1, the threshold, the alert policy
  // and the late-data policy, in this order.
  static Result<BocpdDetector> create(BocpdConfig config);

  // Cancellation, a row of exactly one finite value and a consistent state
  // are checked first; then the event-time layer applies, buffers, drops or
  // refuses the observation.
  Result<OnlineStepResult> update(std::span<const double> row, std::optional<std::int64_t> t_ns,
                                  const ExecutionContext& ctx);
  void reset();
  BocpdState save_state() const { return state_; }
  // Replaces the state (unchecked; the next update checks it) and adopts the
  // alert policy it carries.
  void load_state(const BocpdState& state);

  // Whether `state` can run under this detector: validate(), then what the
  // detector's own steps keep (a normalised posterior no longer than
  // max_run_length + 1 and t + 1, statistics of the configured model that
  // agree with t and their run length, pending observations the model can
  // apply, the gate's and the buffer's history), and no pending events under
  // the Reject
  // policy, which never drains them. Loaders call it before load_state; the
  // first update after a load or reset runs it on the live state.
  Status check_state(const BocpdState& state) const;

  const BocpdConfig& config() const noexcept { return config_; }
  const BocpdState& state() const noexcept { return state_; }

  // One accepted observation through the recursion and the alert gate. On
  // failure the state is exactly as before.
  Result<StepSummary> apply_observation(double x, const ExecutionContext& ctx);
  // The summary of the unchanged posterior, for an observation that was
  // buffered or dropped; the gate is not consulted.
  Result<StepSummary> current_step_summary() const;
  OnlineStepResult materialize_step_result(const StepSummary& summary, Instant start,
                                           std::optional<std::string> reason) const;

 private:
  explicit BocpdDetector(BocpdConfig config);

  BocpdConfig config_;
  BocpdState state_;
  // Whether state_ has passed check_state since the last load or reset;
  // the detector's own steps keep it passing.
  bool state_checked_ = false;
  bocpd::PredictiveKernel kernel_;
  // The next posterior is built here and swapped in on success, so a step
  // reuses the buffers of the one before.
  std::vector<double> next_probs_;
  std::vector<ObservationStats> next_stats_;
};

}  // namespace lunor

namespace lunor::json {

// Object form with the eight members in field order, or the values
// positionally; t, log_run_probs and run_stats are required, the others
// default (no watermark, zero counters, no pending events, an armed gate
// with BOCPD's default policy).
template <>
struct Record<BocpdState> {
  static LateDataCounters no_counters() { return {}; }
  static std::vector<PendingEvent> no_events() { return {}; }
  static std::uint64_t zero() { return 0; }
  static AlertGateState default_gate() { return AlertGateState::fresh(AlertPolicy::bocpd_default()); }

  static constexpr std::string_view expecting = "struct BocpdState";
  static constexpr auto fields = std::make_tuple(
      field("t", &BocpdState::t), field("watermark_ns", &BocpdState::watermark_ns),
      field("late_data", &BocpdState::late_data, &no_counters), field("log_run_probs", &BocpdState::log_run_probs),
      field("run_stats", &BocpdState::run_stats), field("pending_events", &BocpdState::pending_events, &no_events),
      field("next_arrival_seq", &BocpdState::next_arrival_seq, &zero),
      field("alert_gate", &BocpdState::alert_gate, &default_gate));
};

}  // namespace lunor::json
