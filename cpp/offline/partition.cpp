/*
 * Turns the constraints' target list into a vector, walks a predecessor table back into ascending
 * breakpoints, and builds the errors that the partitioning passes and the known-k search return.
 * Each builder formats the failing quantities into its message, so an error names the target, the
 * start and the values involved. Invalid-input errors mark a bad request or a broken table;
 * numerical-issue errors mark a non-finite result.
 */
#include "offline/partition.hpp"

#include <algorithm>

namespace lunor::partition {

using text::format;

// TargetList appends n after the candidates unless the last one already is n; for example, a grid
// with first 2, step 2, count 3 and n = 10 gives 2, 4, 6, 10.
std::vector<std::uint64_t> build_targets(const ValidatedConstraints& constraints, std::uint64_t n) {
  const TargetList list(constraints, n);
  std::vector<std::uint64_t> targets;
  targets.reserve(list.size());
  for (std::uint64_t i = 0; i < list.size(); ++i) targets.push_back(list[i]);
  return targets;
}

// Needs an entry in predecessor for every position the walk reaches, starting at t_end. Each
// predecessor must lie strictly below its target, and that strict descent is also what ends the
// loop.
Result<Backtrack> reconstruct_breakpoints(std::uint64_t t_end, std::span<const std::uint64_t> predecessor) {
  Backtrack out;
  out.breakpoints.push_back(t_end);
  std::uint64_t t = t_end;
  if (t_end != 0) {
    for (;;) {
      const std::uint64_t p = predecessor[t];
      if (p == kNone) {
        return LunorError::invalid_input(format("invalid DP backtrack state: missing predecessor at t={}", t));
      }
      if (p >= t) {
        return LunorError::invalid_input(
            format("invalid DP backtrack state: predecessor tau={} is not < t={}", p, t));
      }
      // Position 0 starts every path and is never itself a breakpoint; with pred[10] = 6, pred[6]
      // = 3 and pred[3] = 0, the walk pushes 10, 6, 3.
      if (p == 0) break;
      out.breakpoints.push_back(p);
      t = p;
    }
  }
  // Reversed into ascending order, 3, 6, 10, so the list ends with t_end; a t_end of 0 leaves the
  // single breakpoint 0.
  std::reverse(out.breakpoints.begin(), out.breakpoints.end());
  // The list always holds t_end, so the change count is one less and never underflows: 2 in the
  // example.
  out.change_count = out.breakpoints.size() - 1;
  return out;
}

// ---- messages --------------------------------------------------------------------------------

LunorError non_finite_segment_cost(std::uint64_t start, std::uint64_t end, double cost) {
  return LunorError::numerical_issue(format("non-finite segment cost at [{}, {}): {}", start, end, cost));
}

LunorError invalid_beta(std::string_view routine, double beta) {
  return LunorError::invalid_input(format("{} requires finite beta > 0; got {}", routine, beta));
}

// The score is F(tau) plus the segment cost before beta is added; the objective error below also
// carries beta and the sum that includes it.
LunorError non_finite_score(std::uint64_t t, std::uint64_t tau, double f_tau, double cost, double score) {
  return LunorError::numerical_issue(
      format("non-finite score without penalty at t={}, tau={}: F(tau)={}, segment_cost={}, score_no_penalty={}", t,
             tau, f_tau, cost, score));
}

LunorError non_finite_objective(std::uint64_t t, std::uint64_t tau, double f_tau, double cost, double beta,
                                double candidate) {
  return LunorError::numerical_issue(
      format("non-finite objective at t={}, tau={}: F(tau)={}, segment_cost={}, beta={}, candidate={}", t, tau, f_tau,
             cost, beta, candidate));
}

LunorError no_feasible_segmentation(std::uint64_t t) {
  return LunorError::invalid_input(
      format("no feasible segmentation under constraints at t={}; check min_segment_len, candidate_splits/jump, and "
             "max_change_points",
             t));
}

LunorError path_requires_beta(std::string_view routine) {
  return LunorError::invalid_input(format("{} requires at least one beta", routine));
}

// index is the position of the rejected beta in the caller's list.
LunorError path_invalid_beta(std::string_view routine, std::size_t index, double beta) {
  return LunorError::invalid_input(format("{} beta[{}] must be finite and > 0; got {}", routine, index, beta));
}

LunorError path_non_finite_score(std::uint64_t t, std::uint64_t tau, std::size_t path_idx, double f_tau, double cost,
                                 double score) {
  return LunorError::numerical_issue(
      format("non-finite score without penalty at t={}, tau={}, path_idx={}: F(tau)={}, segment_cost={}, "
             "score_no_penalty={}",
             t, tau, path_idx, f_tau, cost, score));
}

LunorError path_non_finite_objective(std::uint64_t t, std::uint64_t tau, std::size_t path_idx, double f_tau,
                                     double cost, double beta, double candidate) {
  return LunorError::numerical_issue(
      format("non-finite objective at t={}, tau={}, path_idx={}: F(tau)={}, segment_cost={}, beta={}, candidate={}", t,
             tau, path_idx, f_tau, cost, beta, candidate));
}

LunorError path_no_feasible_segmentation(std::uint64_t t, std::size_t path_idx, double beta) {
  return LunorError::invalid_input(
      format("no feasible segmentation under constraints at t={} for penalty_path[{}] (beta={}); check "
             "min_segment_len, candidate_splits/jump, and max_change_points",
             t, path_idx, beta));
}

LunorError known_k_exceeds_max(std::uint64_t k, std::uint64_t max_change_points) {
  return LunorError::invalid_input(format("KnownK={} exceeds constraints.max_change_points={}", k, max_change_points));
}

// Raised when the first and smallest beta already gives fewer than k changes; the search only
// raises beta from there, so it cannot reach k.
LunorError known_k_first_probe_short(std::uint64_t k, double beta, std::uint64_t changes) {
  return LunorError::invalid_input(
      format("KnownK exact solution unreachable: requested k={}, but smallest tested penalty beta={} produced only {} "
             "changes",
             k, beta, changes));
}

LunorError known_k_bracket_overflow(std::uint64_t k) {
  return LunorError::invalid_input(
      format("KnownK exact solution unreachable: penalty bracketing overflowed while searching for k={}", k));
}

LunorError known_k_failed_to_bracket(std::uint64_t k, std::uint64_t allowance) {
  return LunorError::invalid_input(format(
      "KnownK exact solution unreachable: failed to bracket requested k={} within {} penalty doublings", k, allowance));
}

// Reports both ends of the last bracket: the lower beta gave more than k changes and the higher
// one gave fewer.
LunorError known_k_bracket_failure(std::uint64_t k, double lo, std::uint64_t lo_changes, double hi,
                                   std::uint64_t hi_changes) {
  return LunorError::invalid_input(
      format("KnownK exact solution unreachable: requested k={}, bracketed counts were low_beta={} -> {} changes and "
             "high_beta={} -> {} changes",
             k, lo, lo_changes, hi, hi_changes));
}

}  // namespace lunor::partition
