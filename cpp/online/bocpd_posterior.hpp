// The run-length posterior of BOCPD: one step of the bounded recursion, tail
// pruning, normalisation and the per-step summary. Pure functions over the
// probability and statistics vectors; the detector owns and commits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "online/bocpd_model.hpp"

namespace lunor {

// What one step reports about the posterior.
struct StepSummary {
  // 0-based index of the observation the summary describes.
  std::uint64_t t = 0;
  double p_change = 0.0;
  std::uint64_t run_length_mode = 0;
  double run_length_mean = 0.0;
  bool alert = false;
  friend bool operator==(const StepSummary&, const StepSummary&) = default;
};

namespace bocpd {

// Shifts log probabilities so their log-sum-exp is 0. Fails on an empty
// sequence, a NaN, a +inf, or nothing but -inf.
Status normalize_log_probs(std::span<double> log_probs);

// p_change = P(run length 0), the most probable run length (the highest
// index among equal largest entries, in IEEE total order) and the mean run
// length of normalised log probabilities. `alert` stays false.
Result<StepSummary> step_summary_from_log_probs(std::span<const double> log_probs, std::uint64_t t);

// Shape of the recursion.
struct RecursionLimits {
  double hazard = 0.005;
  // Entries beyond run length max_run_length are folded into it.
  std::size_t max_run_length = 2000;
  // Trailing entries more than this far below the largest are dropped.
  std::optional<double> log_prob_threshold = -35.0;
};

// One step of the recursion with observation x, from `log_run_probs` and
// `run_stats` (same length, at least 1) into `out_probs` and `out_stats`
// (overwritten; their capacity is reused). The inputs are never changed, so
// a failure leaves the caller's posterior as it was.
//
// The mass of the longest run, once it would pass max_run_length, stays at
// max_run_length ("that long or longer") with the statistics of the run that
// grew into it; folding it into run length 0 instead would read a long
// stationary run as a change.
Status advance_posterior(PredictiveKernel& kernel, const RecursionLimits& limits,
                         std::span<const double> log_run_probs, std::span<const ObservationStats> run_stats,
                         double x, std::vector<double>& out_probs, std::vector<ObservationStats>& out_stats);

}  // namespace bocpd
}  // namespace lunor
