// Two baseline streaming detectors beside BOCPD: a one-sided (upward) CUSUM
// and the Page-Hinkley test. Each divides its statistic by its threshold,
// clamps the quotient to [0, 1] as p_change, offers that to the alert gate in
// its state and answers one OnlineStepResult per call. Late observations go
// through the shared event-time layer.
//
// The two detectors share everything but the statistic: BaselineDetector<Rules>
// holds the common update path and each Rules type its statistic, its state
// record and its messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/detectors.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/json.hpp"
#include "online/alert_policy.hpp"
#include "online/event_time.hpp"

namespace lunor {

struct CusumConfig {
  // Slack subtracted from every excess; finite and >= 0.
  double drift = 0.0;
  // Divisor turning the score into p_change; finite and > 0.
  double threshold = 0.0;
  // In-control mean; finite.
  double target_mean = 0.0;
  AlertPolicy alert;
  LateDataPolicy late_data;
};

struct PageHinkleyConfig {
  // Tolerance subtracted from every deviation; finite and >= 0.
  double delta = 0.0;
  // Divisor turning the statistic into p_change; finite and > 0.
  double threshold = 0.0;
  // Running mean of a fresh state; finite.
  double initial_mean = 0.0;
  AlertPolicy alert;
  LateDataPolicy late_data;
};

struct CusumState {
  // Observations applied so far.
  std::uint64_t t = 0;
  // Largest event time among the observations applied with one.
  std::optional<std::int64_t> watermark_ns;
  LateDataCounters late_data;
  // Finite and >= 0.
  double score = 0.0;
  // Applied observations since the last alert; 0 on the alerting step.
  std::uint64_t steps_since_alert = 0;
  // Buffered late observations, in arrival order.
  std::vector<PendingEvent> pending_events;
  std::uint64_t next_arrival_seq = 0;
  AlertGateState alert_gate = AlertGateState::fresh(AlertPolicy::baseline_default());

  // The state of a detector that has seen nothing, under `policy`.
  static CusumState fresh(const AlertPolicy& policy);
  // InvalidInput with the first broken rule.
  Status validate() const;

  friend bool operator==(const CusumState&, const CusumState&) = default;
};

struct PageHinkleyState {
  std::uint64_t t = 0;
  std::optional<std::int64_t> watermark_ns;
  LateDataCounters late_data;
  // Observations in the running mean; always equal to t.
  std::uint64_t n = 0;
  double running_mean = 0.0;
  // Sum of (observation - running mean after it - delta).
  double cumulative_sum = 0.0;
  // Smallest value cumulative_sum has had, its starting 0 included.
  double cumulative_min = 0.0;
  std::uint64_t steps_since_alert = 0;
  std::vector<PendingEvent> pending_events;
  std::uint64_t next_arrival_seq = 0;
  AlertGateState alert_gate = AlertGateState::fresh(AlertPolicy::baseline_default());

  static PageHinkleyState fresh(const AlertPolicy& policy, double initial_mean);
  Status validate() const;

  friend bool operator==(const PageHinkleyState&, const PageHinkleyState&) = default;
};

namespace baseline_detail {

struct CusumRules {
  using Config = CusumConfig;
  using State = CusumState;
  static constexpr OnlineDetectorNames kNames = kCusumNames;

  // The checks of the statistic's own settings, before the shared ones.
  static Status validate_config(const Config& config);
  static State fresh(const Config& config) { return CusumState::fresh(config.alert); }
  // Applies finite x to the statistic fields and returns the statistic;
  // on failure nothing has changed.
  static Result<double> apply(State& state, const Config& config, double x);
  // The statistic of the unchanged state.
  static double statistic(const State& state) { return state.score; }
  // What the detector's own steps keep beyond State::validate: the score and
  // steps_since_alert agree with t and the gate's last alert.
  static Status check_history(const State& state);
};

struct PageHinkleyRules {
  using Config = PageHinkleyConfig;
  using State = PageHinkleyState;
  static constexpr OnlineDetectorNames kNames = kPageHinkleyNames;

  static Status validate_config(const Config& config);
  static State fresh(const Config& config) { return PageHinkleyState::fresh(config.alert, config.initial_mean); }
  static Result<double> apply(State& state, const Config& config, double x);
  static double statistic(const State& state);
  // The sums and steps_since_alert agree with t and the gate's last alert;
  // cumulative_min never rises above its starting 0; the statistic is finite.
  static Status check_history(const State& state);
};

}  // namespace baseline_detail

// A streaming detector over one statistic (OnlineDetector).
template <class Rules>
class BaselineDetector {
 public:
  using Config = typename Rules::Config;
  using State = typename Rules::State;

  // InvalidInput with the first broken setting; no detector then.
  static Result<BaselineDetector> create(const Config& config);

  // One observation (a row of exactly one value) with an optional event time.
  Result<OnlineStepResult> update(std::span<const double> row, std::optional<std::int64_t> t_ns,
                                  const ExecutionContext& ctx);
  // One-value rows without event times, each exactly as `update` takes it,
  // the results appended to `out`; the first error ends the run, the values
  // before it applied (OnlineValueRuns). The batch path of update_rows: the
  // common step (a checked state, nothing pending, no budget) runs inline
  // and writes its result in place.
  Status update_values(std::span<const double> xs, const ExecutionContext& ctx, std::vector<OnlineStepResult>& out);
  // A fresh state under the alert policy in force; the configuration stays.
  void reset();
  State save_state() const { return state_; }
  // Takes a copy of `state` and its gate's policy as the alert policy in
  // force. Does not check it: the next update does (check_state).
  void load_state(const State& state);

  // Whether `state` can run under this detector: its own rules, what the
  // detector's steps keep (the history of the statistic, the gate and the
  // buffer), and no pending events under the Reject policy, which never
  // drains them. Loaders call it before load_state; the first update after a
  // load or reset runs it on the live state.
  Status check_state(const State& state) const;

  const Config& config() const noexcept { return config_; }
  const State& state() const noexcept { return state_; }

 private:
  struct Summary {
    std::uint64_t t = 0;
    double statistic = 0.0;
    double p_change = 0.0;
    std::uint64_t steps_since_alert = 0;
    bool alert = false;
  };

  // Mean wall time per result over the last 256 results, measured once every
  // 256 results so the clock stays off the per-observation path.
  class LatencySampler {
   public:
    void restart();
    std::uint64_t next();

   private:
    Instant mark_{};
    std::uint64_t cached_us_ = 1;
    std::uint32_t count_ = 0;
  };

  // The detector's side of the shared event-time layer.
  struct Steps {
    using Summary = BaselineDetector::Summary;
    BaselineDetector& detector;
    const ExecutionContext& ctx;
    // The budget check (and, for a drained event, the cancellation check
    // first), then the observation.
    Result<Summary> apply(double x, event_time::ApplySource source);
    Result<Summary> current_summary() { return detector.current_step_summary(); }
    // The summary by reference: a copy of it on the stack, read back
    // straight after being written, stalled every step.
    OnlineStepResult materialize(const Summary& summary, std::optional<std::string> reason) {
      return detector.materialize_step_result(summary, std::move(reason));
    }
  };

  explicit BaselineDetector(const Config& config);

  // "{label} observation must be finite for update".
  static LunorError not_finite_error();
  double p_change_of(double statistic) const;
  // The statistic, t and the gate; the layer moves the watermark.
  Result<Summary> apply_observation(double x);
  // The same into `summary`: read back from a returned Result through
  // memory, the summary stalled the batch path at every step.
  Status advance(double x, Summary& summary);
  Summary current_step_summary() const;
  OnlineStepResult materialize_step_result(const Summary& summary, std::optional<std::string> reason);
  void fill_step_result(const Summary& summary, std::optional<std::string> reason, OnlineStepResult& r);

  Config config_;
  State state_;
  bool state_checked_ = false;
  LatencySampler latency_;
};

using CusumDetector = BaselineDetector<baseline_detail::CusumRules>;
using PageHinkleyDetector = BaselineDetector<baseline_detail::PageHinkleyRules>;

extern template class BaselineDetector<baseline_detail::CusumRules>;
extern template class BaselineDetector<baseline_detail::PageHinkleyRules>;

static_assert(OnlineDetector<CusumDetector>);
static_assert(OnlineDetector<PageHinkleyDetector>);
static_assert(OnlineValueRuns<CusumDetector>);
static_assert(OnlineValueRuns<PageHinkleyDetector>);

}  // namespace lunor

namespace lunor::json {

namespace baseline_detail {
// A state read without a gate gets the baselines' default policy, armed.
inline AlertGateState default_gate() { return AlertGateState::fresh(AlertPolicy::baseline_default()); }
}  // namespace baseline_detail

template <>
struct Record<CusumState> {
  static constexpr std::string_view expecting = "struct CusumState";
  static constexpr auto fields = std::make_tuple(
      field("t", &CusumState::t), field("watermark_ns", &CusumState::watermark_ns),
      field("late_data", &CusumState::late_data, +[] { return LateDataCounters{}; }),
      field("score", &CusumState::score), field("steps_since_alert", &CusumState::steps_since_alert),
      field("pending_events", &CusumState::pending_events, +[] { return std::vector<PendingEvent>{}; }),
      field("next_arrival_seq", &CusumState::next_arrival_seq, +[] { return std::uint64_t{0}; }),
      field("alert_gate", &CusumState::alert_gate, &baseline_detail::default_gate));
};

template <>
struct Record<PageHinkleyState> {
  static constexpr std::string_view expecting = "struct PageHinkleyState";
  static constexpr auto fields = std::make_tuple(
      field("t", &PageHinkleyState::t), field("watermark_ns", &PageHinkleyState::watermark_ns),
      field("late_data", &PageHinkleyState::late_data, +[] { return LateDataCounters{}; }),
      field("n", &PageHinkleyState::n), field("running_mean", &PageHinkleyState::running_mean),
      field("cumulative_sum", &PageHinkleyState::cumulative_sum),
      field("cumulative_min", &PageHinkleyState::cumulative_min),
      field("steps_since_alert", &PageHinkleyState::steps_since_alert),
      field("pending_events", &PageHinkleyState::pending_events, +[] { return std::vector<PendingEvent>{}; }),
      field("next_arrival_seq", &PageHinkleyState::next_arrival_seq, +[] { return std::uint64_t{0}; }),
      field("alert_gate", &PageHinkleyState::alert_gate, &baseline_detail::default_gate));
};

}  // namespace lunor::json
