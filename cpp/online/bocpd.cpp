#include "online/bocpd.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

LunorError not_finite() { return LunorError::invalid_input("BOCPD observation must be finite for update"); }

// Counts the detector asks about in its steps: every run length up to the
// bound, plus one for the last entry's growth.
std::uint64_t kernel_cache_limit(std::size_t max_run_length) {
  constexpr std::uint64_t kCap = 1u << 20;
  return max_run_length >= kCap ? kCap : max_run_length + 2;
}

// The detector's step operations as the event-time layer calls them.
struct BocpdSteps {
  using Summary = StepSummary;
  BocpdDetector& detector;
  const ExecutionContext& ctx;
  Instant start;

  Result<Summary> apply(double x, event_time::ApplySource) { return detector.apply_observation(x, ctx); }
  Result<Summary> current_summary() { return detector.current_step_summary(); }
  OnlineStepResult materialize(Summary summary, std::optional<std::string> reason) {
    return detector.materialize_step_result(summary, start, std::move(reason));
  }
};

}  // namespace

BocpdState BocpdState::initial(const BocpdConfig& config) {
  BocpdState s;
  s.log_run_probs = {0.0};
  s.run_stats = {config.model.empty_stats()};
  s.alert_gate = AlertGateState::fresh(config.alert);
  return s;
}

Status BocpdState::validate() const {
  if (log_run_probs.empty()) {
    return LunorError::invalid_input("bocpd state requires at least one run-length probability");
  }
  if (log_run_probs.size() != run_stats.size()) {
    return LunorError::invalid_input(text::format("bocpd state length mismatch: log_run_probs={}, run_stats={}",
                                                  log_run_probs.size(), run_stats.size()));
  }
  LUNOR_TRY(alert_gate.validate(t));
  if (!event_time::pending_all_finite(pending_events)) {
    return LunorError::invalid_input("bocpd pending event contains non-finite observation");
  }
  return {};
}

BocpdDetector::BocpdDetector(BocpdConfig config)
    : config_(std::move(config)),
      state_(BocpdState::initial(config_)),
      kernel_(config_.model, kernel_cache_limit(config_.max_run_length)) {}

Result<BocpdDetector> BocpdDetector::create(BocpdConfig config) {
  LUNOR_TRY(config.model.validate_prior());
  if (config.max_run_length < 1) {
    return LunorError::invalid_input("max_run_length must be >= 1 for bounded BOCPD state");
  }
  if (config.log_prob_threshold &&
      !(std::isfinite(*config.log_prob_threshold) && *config.log_prob_threshold <= 0.0)) {
    return LunorError::invalid_input("log_prob_threshold must be finite and <= 0");
  }
  LUNOR_TRY(config.alert.validate());
  LUNOR_TRY(config.late_data.validate());
  return BocpdDetector(std::move(config));
}

Result<OnlineStepResult> BocpdDetector::update(std::span<const double> row, std::optional<std::int64_t> t_ns,
                                               const ExecutionContext& ctx) {
  LUNOR_TRY(ctx.check_cancelled());
  if (row.size() != 1) {
    return LunorError::invalid_input(
        text::format("BOCPD currently supports univariate updates only; got d={} (expected 1)", row.size()));
  }
  const double x = row[0];
  if (!std::isfinite(x)) return not_finite();
  LUNOR_TRY(state_.validate());
  BocpdSteps steps{*this, ctx, MonotonicClock::now()};
  return event_time::step(state_, config_.late_data, kBocpdNames, x, t_ns, steps);
}

void BocpdDetector::reset() { state_ = BocpdState::initial(config_); }

void BocpdDetector::load_state(const BocpdState& state) {
  state_ = state;
  config_.alert = state.alert_gate.policy;
}

Result<StepSummary> BocpdDetector::apply_observation(double x, const ExecutionContext& ctx) {
  LUNOR_TRY(ctx.check_cancelled());
  const std::uint64_t t = state_.t;
  LUNOR_TRY(ctx.check_cost_eval_budget(t == kMaxU64 ? t : t + 1));
  if (!std::isfinite(x)) return not_finite();
  LUNOR_TRY(state_.validate());

  const bocpd::RecursionLimits limits{config_.hazard.per_step(), config_.max_run_length, config_.log_prob_threshold};
  LUNOR_TRY(bocpd::advance_posterior(kernel_, limits, state_.log_run_probs, state_.run_stats, x, next_probs_,
                                     next_stats_));
  // The summary is taken before the commit, so nothing after it can fail.
  LUNOR_ASSIGN(StepSummary summary, bocpd::step_summary_from_log_probs(next_probs_, t));

  state_.t = t == kMaxU64 ? t : t + 1;
  std::swap(state_.log_run_probs, next_probs_);
  std::swap(state_.run_stats, next_stats_);
  summary.alert = state_.alert_gate.maybe_emit(summary.t, summary.p_change);
  return summary;
}

Result<StepSummary> BocpdDetector::current_step_summary() const {
  return bocpd::step_summary_from_log_probs(state_.log_run_probs, state_.t == 0 ? 0 : state_.t - 1);
}

OnlineStepResult BocpdDetector::materialize_step_result(const StepSummary& summary, Instant start,
                                                        std::optional<std::string> reason) const {
  OnlineStepResult r;
  r.t = summary.t;
  r.p_change = summary.p_change;
  r.alert = summary.alert;
  r.run_length_mode = summary.run_length_mode;
  r.run_length_mean = summary.run_length_mean;
  if (reason) {
    r.alert_reason = std::move(reason);
  } else if (summary.alert) {
    r.alert_reason = alert_reason_text(kBocpdNames.alert_name, summary.p_change, state_.alert_gate.policy.threshold);
  }
  const auto elapsed = MonotonicClock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  r.processing_latency_us = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0;
  return r;
}

}  // namespace lunor
