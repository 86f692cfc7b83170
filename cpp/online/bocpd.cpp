#include "online/bocpd.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/checked.hpp"
#include "core/numerics.hpp"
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

// The models' names, as the stored statistics spell them.
constexpr const auto& kModelNames = json::Codec<ObservationStats>::kVariants;

std::uint64_t count_of(const ObservationStats& stats) {
  return std::visit([](const auto& s) -> std::uint64_t { return s.n; }, stats);
}

// A posterior over at most max_run_length + 1 run lengths, and never more
// than t + 1: each observation adds at most one.
Status check_run_lengths(const BocpdState& s, std::size_t max_run_length) {
  const std::size_t len = s.log_run_probs.size();
  const std::size_t cap = max_run_length == std::numeric_limits<std::size_t>::max() ? max_run_length
                                                                                    : max_run_length + 1;
  if (len > cap) {
    return LunorError::invalid_input(text::format(
        "bocpd state holds {} run lengths; max_run_length={} keeps at most {}", len, max_run_length, cap));
  }
  if (s.t < kMaxU64 && len > s.t + 1) {
    return LunorError::invalid_input(
        text::format("bocpd state holds {} run lengths after t={} observations; at most t + 1 can exist", len, s.t));
  }
  return {};
}

// How far the log-sum-exp of a state the detector normalised may stray from
// 0: its entries carry the rounding of the shift, at most half a unit in the
// last place of 2^20 (about 1.2e-10; beyond that the normalisation shifts in
// two steps), and the sum over the entries adds a few units per entry.
double normalisation_tolerance(std::size_t len) {
  return 1e-9 + 8.0 * static_cast<double>(len) * std::numeric_limits<double>::epsilon();
}

// Log probabilities (at most 0, never NaN; -inf is probability 0) whose
// log-sum-exp is 0. Run length 0 always has some: every step gives a change
// the hazard's share of the mass.
Status check_log_run_probs(std::span<const double> log_probs) {
  for (std::size_t r = 0; r < log_probs.size(); ++r) {
    const double v = log_probs[r];
    if (std::isnan(v) || v > 0.0) {
      return LunorError::invalid_input(
          text::format("bocpd state.log_run_probs[{}]={} is not a log probability (must be <= 0)", r, v));
    }
  }
  if (!std::isfinite(log_probs[0])) {
    return LunorError::invalid_input(
        text::format("bocpd state.log_run_probs[0]={} must be finite; every step gives run length 0 some mass",
                     log_probs[0]));
  }
  const double top = *std::max_element(log_probs.begin(), log_probs.end());
  double sum = 0.0;
  double correction = 0.0;
  for (double v : log_probs) numerics::neumaier_add(sum, correction, std::exp(v - top));
  const double lse = top + std::log(sum + correction);
  const double tolerance = normalisation_tolerance(log_probs.size());
  if (!(std::fabs(lse) <= tolerance)) {
    return LunorError::invalid_input(
        text::format("bocpd state.log_run_probs must sum to probability 1; their log-sum-exp is {}", lse));
  }
  return {};
}

// Gaussian sums a run of n observations can hold: finite, a sum of squares
// >= 0, and sum^2 / n <= sum_sq (Cauchy-Schwarz), with room for the
// rounding of n additions.
Status check_gaussian_sums(std::size_t r, const GaussianStats& g) {
  if (!std::isfinite(g.sum)) {
    return LunorError::invalid_input(text::format("bocpd state.run_stats[{}].Gaussian.sum={} must be finite", r, g.sum));
  }
  if (!std::isfinite(g.sum_sq) || g.sum_sq < 0.0) {
    return LunorError::invalid_input(
        text::format("bocpd state.run_stats[{}].Gaussian.sum_sq={} must be finite and >= 0", r, g.sum_sq));
  }
  if (g.n == 0) return {};
  const double n = static_cast<double>(g.n);
  const double slack = 4.0 * (n + 2.0);
  const double limit = g.sum_sq * (1.0 + slack * std::numeric_limits<double>::epsilon()) +
                       slack * std::numeric_limits<double>::denorm_min();
  if ((g.sum / n) * g.sum > limit) {
    return LunorError::invalid_input(
        text::format("bocpd state.run_stats[{}].Gaussian.sum={} cannot come from n={} observations whose squares "
                     "sum to sum_sq={}",
                     r, g.sum, g.n, g.sum_sq));
  }
  return {};
}

// Entry r holds the statistics of the newest min(r + 1, t) observations (the
// empty statistics while t is 0). The last entry of a full posterior stands
// for "max_run_length or longer" and may hold more, up to t.
Status check_run_stats(const BocpdState& s, const BocpdConfig& config) {
  const std::size_t model = config.model.v.index();
  const std::size_t len = s.run_stats.size();
  const bool full = len == config.max_run_length + 1;
  for (std::size_t r = 0; r < len; ++r) {
    const ObservationStats& stats = s.run_stats[r];
    if (stats.index() != model) {
      return LunorError::invalid_input(
          text::format("bocpd state.run_stats[{}] holds {} statistics; the detector's observation model is {}", r,
                       kModelNames[stats.index()], kModelNames[model]));
    }
    const std::uint64_t n = count_of(stats);
    const std::uint64_t expected = std::min<std::uint64_t>(r + 1, s.t);
    if (full && r + 1 == len && r > 0) {
      if (n < expected || n > s.t) {
        return LunorError::invalid_input(
            text::format("bocpd state.run_stats[{}].n={} must be between {} and t={} for the longest run kept", r, n,
                         expected, s.t));
      }
    } else if (n != expected) {
      return LunorError::invalid_input(text::format(
          "bocpd state.run_stats[{}].n={} must be {}, the observations of run length {} after t={}", r, n, expected, r,
          s.t));
    }
    if (n == 0 && stats != config.model.empty_stats()) {
      return LunorError::invalid_input(
          text::format("bocpd state.run_stats[{}] with n=0 must hold the empty statistics", r));
    }
    if (const auto* g = std::get_if<GaussianStats>(&stats)) LUNOR_TRY(check_gaussian_sums(r, *g));
    if (const auto* b = std::get_if<BernoulliStats>(&stats); b != nullptr && b->ones > b->n) {
      return LunorError::invalid_input(
          text::format("bocpd state.run_stats[{}].Bernoulli.ones={} cannot exceed n={}", r, b->ones, b->n));
    }
  }
  return {};
}

// A buffered observation the model refuses even on a run of its own (not a
// count, not 0 or 1, a square past the largest double) could never be
// applied: draining would fail on it, put it back and fail again for good.
Status check_pending_observations(const BocpdState& s, const ObservationModel& model) {
  const ObservationStats empty = model.empty_stats();
  for (std::size_t i = 0; i < s.pending_events.size(); ++i) {
    const Result<ObservationStats> applied = model.update_stats(empty, s.pending_events[i].x);
    if (!applied.ok()) {
      return LunorError::invalid_input(text::format("bocpd pending_events[{}].x cannot be applied: {}", i,
                                                    applied.error().message()));
    }
  }
  return {};
}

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
  if (!state_checked_) {
    LUNOR_TRY(check_state(state_));
    state_checked_ = true;
  }
  // An observation to be buffered must be one the model can apply: once in
  // the buffer, a refused one would fail every drain after it.
  if (t_ns.has_value() && config_.late_data.buffers() && event_time::is_late(state_.watermark_ns, *t_ns)) {
    LUNOR_TRY(config_.model.update_stats(config_.model.empty_stats(), x));
  }
  BocpdSteps steps{*this, ctx, MonotonicClock::now()};
  return event_time::step(state_, config_.late_data, kBocpdNames, x, t_ns, steps);
}

void BocpdDetector::reset() {
  state_ = BocpdState::initial(config_);
  // The policy may have come from a loaded state that was never checked.
  state_checked_ = false;
}

void BocpdDetector::load_state(const BocpdState& state) {
  state_ = state;
  config_.alert = state.alert_gate.policy;
  state_checked_ = false;
}

Status BocpdDetector::check_state(const BocpdState& state) const {
  LUNOR_TRY(state.validate());
  LUNOR_TRY(state.alert_gate.check_history());
  LUNOR_TRY(event_time::check_pending_buffer("bocpd", state.watermark_ns, state.pending_events,
                                             state.next_arrival_seq));
  LUNOR_TRY(check_pending_observations(state, config_.model));
  LUNOR_TRY(check_run_lengths(state, config_.max_run_length));
  LUNOR_TRY(check_log_run_probs(state.log_run_probs));
  LUNOR_TRY(check_run_stats(state, config_));
  return event_time::check_pending_policy(kBocpdNames.label, state.pending_events.size(), config_.late_data);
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
