#include "online/bocpd_posterior.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "core/numerics.hpp"

namespace lunor::bocpd {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Orders doubles as IEEE 754 totalOrder does when compared as signed integers.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

Status normalize_log_probs(std::span<double> log_probs) {
  auto failed = [] { return LunorError::numerical_issue("BOCPD normalization failed (non-finite log_sum_exp)"); };
  if (log_probs.empty()) return failed();
  double m = kNegInf;
  for (double v : log_probs) {
    if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) return failed();
    if (v > m) m = v;
  }
  if (m == kNegInf) return failed();
  double sum = 0.0;
  for (double v : log_probs) sum += std::exp(v - m);
  const double log_sum = std::log(sum);
  // Far from 0 (a count of millions that every run finds unlikely), m +
  // ln(sum) keeps too few digits of ln(sum), and the entries would no
  // longer sum to 1 (two equal entries both becoming 0). There the shift is
  // taken in two steps; nearer 0 the one-step form stays, bit for bit.
  constexpr double kWide = 1048576.0;
  const bool wide = !(std::fabs(m) <= kWide);
  const double lse = m + log_sum;
  for (double& v : log_probs) {
    v = wide ? (v - m) - log_sum : v - lse;
    if (std::isnan(v)) {
      return LunorError::numerical_issue("BOCPD normalization produced NaN run-length log probability");
    }
  }
  return {};
}

Result<StepSummary> step_summary_from_log_probs(std::span<const double> log_probs, std::uint64_t t) {
  if (log_probs.empty()) {
    return LunorError::numerical_issue("BOCPD step summary requires at least one run-length state");
  }
  const double p = std::exp(log_probs[0]);
  if (!std::isfinite(p)) {
    return LunorError::numerical_issue("BOCPD p_change became non-finite after normalization");
  }
  StepSummary s;
  s.t = t;
  s.p_change = std::fmin(p, 1.0);
  std::size_t mode = 0;
  std::int64_t best = total_order_key(log_probs[0]);
  double mean = -0.0;
  for (std::size_t r = 0; r < log_probs.size(); ++r) {
    const std::int64_t key = total_order_key(log_probs[r]);
    if (key >= best) {
      best = key;
      mode = r;
    }
    mean += std::exp(log_probs[r]) * static_cast<double>(r);
  }
  s.run_length_mode = mode;
  s.run_length_mean = mean;
  return s;
}

Status advance_posterior(PredictiveKernel& kernel, const RecursionLimits& limits,
                         std::span<const double> log_run_probs, std::span<const ObservationStats> run_stats,
                         double x, std::vector<double>& out_probs, std::vector<ObservationStats>& out_stats) {
  const std::size_t len = log_run_probs.size();
  if (len == 0 || run_stats.size() != len) invariant_failure("run-length posterior without matching statistics");
  const std::size_t cap = limits.max_run_length == std::numeric_limits<std::size_t>::max()
                              ? limits.max_run_length
                              : limits.max_run_length + 1;
  const std::size_t m = std::min(cap, len + 1);
  const ObservationStats empty = kernel.model().empty_stats();

  LUNOR_TRY(kernel.prepare(x));
  LUNOR_ASSIGN(const double lp0, kernel.log_predictive(empty));
  const double hazard = limits.hazard;
  const double h = std::log(hazard);
  const double g = std::log(1.0 - hazard);

  // Every slot is written below: slot j + 1 by run j, slot 0 last.
  out_probs.resize(m);
  out_stats.resize(m);
  double c = kNegInf;
  for (std::size_t j = 0; j < len; ++j) {
    Result<double> scored = kernel.log_predictive(run_stats[j]);
    // A run whose posterior lost its finite scale (its sums grew near the
    // top of the double range) gives every value density 0: it dies here
    // rather than failing this step and every later one.
    if (!scored.ok() && kernel.has_finite_posterior(run_stats[j])) return std::move(scored).error();
    const double pred = scored.ok() ? *scored : kNegInf;
    const double p = log_run_probs[j];
    c = numerics::log_add_exp(c, (p + h) + lp0);
    const double growth = pred + (p + g);
    if (j + 1 < m) {
      out_probs[j + 1] = growth;
      LUNOR_ASSIGN(out_stats[j + 1], kernel.update_stats(run_stats[j]));
    } else {
      double& last = out_probs[m - 1];
      if (last == kNegInf) {
        // Nothing grew into the last slot: it holds the folded run alone.
        LUNOR_ASSIGN(out_stats[m - 1], kernel.update_stats(run_stats[j]));
      }
      last = numerics::log_add_exp(last, growth);
    }
  }
  out_probs[0] = c;
  LUNOR_ASSIGN(out_stats[0], kernel.update_stats(empty));

  std::size_t k = m;
  if (limits.log_prob_threshold) {
    double top = kNegInf;
    for (double v : out_probs) top = v > top ? v : top;
    const double cut = *limits.log_prob_threshold + top;
    while (k >= 2 && cut > out_probs[k - 1]) --k;
  }
  out_probs.resize(k);
  out_stats.resize(k);
  return normalize_log_probs(out_probs);
}

}  // namespace lunor::bocpd
