/*
 * Holds the untemplated steps of the dynp sweep and the answers read from a finished sweep. Before
 * allocating, run_dynp_sweep lists the endpoints, sizes its state with
 * estimate_dynp_sweep_state_bytes and holds that size against the memory budget. During the loop,
 * IterationPacer decides which iterations reach the run controls. Afterwards,
 * reconstruct_breakpoints_for_segment_count walks the backpointer table for one segment count, and
 * select_penalized_kernel picks the count with the least penalized objective and backtracks it.
 */
#include "offline/dynp_kernels.hpp"

#include <algorithm>

namespace lunor::dynp {

Result<std::vector<std::uint64_t>> build_endpoints(const ValidatedConstraints& vc, std::uint64_t n,
                                                   const std::function<Status(std::uint64_t)>& after_piece) {
  const std::vector<std::uint64_t>& candidates = vc.effective_candidates;
  std::vector<std::uint64_t> endpoints;
  endpoints.reserve(candidates.size() + 2);
  // Endpoint 0 starts every covering; the sweep seeds previous[0] with 0 for it.
  endpoints.push_back(0);
  LUNOR_TRY(run_in_pieces(
      candidates.size(), kPassPiece,
      [&](std::uint64_t first, std::uint64_t last) {
        endpoints.insert(endpoints.end(), candidates.begin() + static_cast<std::ptrdiff_t>(first),
                         candidates.begin() + static_cast<std::ptrdiff_t>(last));
      },
      after_piece));
  // n is added unless the last candidate already is n, so it appears once: candidates {3, 7} with
  // n = 10 give {0, 3, 7, 10}, and no candidates give {0, 10}.
  if (endpoints.back() != n) endpoints.push_back(n);
  return endpoints;
}

std::uint64_t max_change_points_to_search(const ValidatedConstraints& vc) {
  const std::uint64_t candidate_count = vc.effective_candidates.size();
  // With 50 candidates, max_change_points = 5 gives 5 and max_change_points = 80 gives 50.
  if (vc.max_change_points && *vc.max_change_points < candidate_count) return *vc.max_change_points;
  return candidate_count;
}

Result<std::uint64_t> estimate_dynp_sweep_state_bytes(std::uint64_t endpoint_count, std::uint64_t segment_limit) {
  using checked::add_or;
  using checked::mul_or;
  const std::uint64_t m = endpoint_count;
  // rows is segment_limit + 1 because the table and the objectives keep row 0. With m = 4 and
  // segment_limit = 2 this gives 96 backpointer bytes, 24 objective bytes, 64 bytes for the
  // previous and current DP rows and 32 for the endpoints, 216 in all.
  LUNOR_ASSIGN(const std::uint64_t rows,
               add_or<std::uint64_t>(segment_limit, 1, "dynp backpointer row count overflow"));
  LUNOR_ASSIGN(const std::uint64_t cells, mul_or<std::uint64_t>(rows, m, "dynp backpointer cell count overflow"));
  LUNOR_ASSIGN(const std::uint64_t backpointer_bytes,
               mul_or<std::uint64_t>(8, cells, "dynp backpointer bytes overflow"));
  LUNOR_ASSIGN(const std::uint64_t objective_bytes, mul_or<std::uint64_t>(8, rows, "dynp objective bytes overflow"));
  LUNOR_ASSIGN(const std::uint64_t dp_entries, mul_or<std::uint64_t>(2, m, "dynp dp entry count overflow"));
  LUNOR_ASSIGN(const std::uint64_t dp_bytes, mul_or<std::uint64_t>(8, dp_entries, "dynp dp bytes overflow"));
  // 8*m is at most dp_bytes, which fitted.
  const std::uint64_t endpoint_bytes = 8 * m;
  LUNOR_ASSIGN(std::uint64_t total,
               add_or<std::uint64_t>(backpointer_bytes, objective_bytes, "dynp state bytes overflow"));
  LUNOR_ASSIGN(total, add_or<std::uint64_t>(total, dp_bytes, "dynp state bytes overflow"));
  LUNOR_ASSIGN(total, add_or<std::uint64_t>(total, endpoint_bytes, "dynp state bytes overflow"));
  return total;
}

Status enforce_memory_budget(const ValidatedConstraints& vc, std::uint64_t required_bytes) {
  // With no budget set any size passes here, and a real allocation failure is reported through
  // state_allocation_failed instead.
  if (vc.memory_budget_bytes && required_bytes > *vc.memory_budget_bytes) {
    return LunorError::resource_limit(text::format(
        "constraints.memory_budget_bytes exceeded for dynp state: required_bytes={}, limit_bytes={}; increase "
        "constraints.memory_budget_bytes, reduce constraints.max_change_points, or increase constraints.jump",
        required_bytes, *vc.memory_budget_bytes));
  }
  return {};
}

LunorError state_allocation_failed(std::uint64_t required_bytes) {
  return LunorError::resource_limit(text::format(
      "dynp state allocation failed: required_bytes={}; set constraints.memory_budget_bytes, reduce "
      "constraints.max_change_points, or increase constraints.jump",
      required_bytes));
}

void IterationPacer::arm() noexcept {
  // Next multiple of every above the counter, minus one; the largest value
  // when no multiple is left, so the overflow is still caught.
  const std::uint64_t next_multiple_index = iteration_ / every_ + 1;
  std::uint64_t next_multiple = 0;
  if (__builtin_mul_overflow(next_multiple_index, every_, &next_multiple)) {
    // At the maximum, step() goes slow and checked_counter_increment reports the overflow.
    slow_from_ = std::numeric_limits<std::uint64_t>::max();
  } else {
    slow_from_ = next_multiple - 1;
  }
}

Status IterationPacer::step_slow(const ExecutionContext& ctx, Instant start, DynpRunCounters& counters) {
  // Incrementing first means the run controls see the value that reached the multiple of every.
  LUNOR_TRY(checked_counter_increment(iteration_, "iteration"));
  LUNOR_TRY(check_runtime_controls(iteration_, every_, ctx, start, counters));
  arm();
  return {};
}

// Each backpointer names the endpoint where the last segment of the best covering up to endpoint i
// starts. The walk therefore goes from row segment_count at the last endpoint down to row 2,
// collecting one split per row. For ends {0, 3, 7, 9, 12} and segment_count 3, at(3, 4) = 2 gives
// 7 and at(2, 2) = 1 gives 3, so the result is {3, 7, 12}. Row 1 is never read, since its segment
// starts at 0.
Result<std::vector<std::uint64_t>> reconstruct_breakpoints_for_segment_count(const DynpSweepResult& sweep,
                                                                            std::uint64_t segment_count,
                                                                            std::uint64_t n) {
  const DynpBackpointers& bp = sweep.backpointers;
  // Row 0 holds no covering, and counts beyond the table were not swept.
  if (segment_count < 1 || segment_count >= bp.rows()) {
    return LunorError::invalid_input(text::format("invalid segment_count={} for backtracking", segment_count));
  }
  const std::vector<std::uint64_t>& ends = sweep.endpoints;
  if (ends.empty() || ends.back() != n) {
    return LunorError::invalid_input(text::format("invalid dynp endpoint state: expected terminal endpoint n={}", n));
  }
  if (segment_count == 1) return std::vector<std::uint64_t>{n};
  const std::uint64_t m = ends.size();
  if (bp.row_len() != m) {
    invariant_failure(text::format("dynp backpointer rows hold {} entries for {} endpoints", bp.row_len(), m));
  }
  std::vector<std::uint64_t> splits;
  splits.reserve(static_cast<std::size_t>(segment_count));  // s - 1 splits, then n
  std::uint64_t c = segment_count;
  std::uint64_t i = m - 1;
  for (;;) {
    const std::uint64_t j = bp.at(c, i);
    if (j == DynpBackpointers::kNone) {
      return LunorError::invalid_input(
          text::format("backtracking failed at segment_count={}, endpoint={}", c, ends[i]));
    }
    if (j >= m) invariant_failure(text::format("dynp backpointer {} outside {} endpoints", j, m));
    const std::uint64_t split = ends[j];
    // A split at 0 or n would leave an empty first or last segment.
    if (split == 0 || split >= n) {
      return LunorError::invalid_input(text::format("invalid split during backtracking at split={}", split));
    }
    splits.push_back(split);
    if (c == 2) break;
    i = j;
    --c;
  }
  std::reverse(splits.begin(), splits.end());
  splits.push_back(n);
  return splits;
}

Result<PenalizedSelection> select_penalized_kernel(const DynpSweepResult& sweep, std::uint64_t n,
                                                   std::string_view label, double beta) {
  // Zero, negative and infinite penalties are rejected before any count is scored.
  if (!std::isfinite(beta) || !(beta > 0.0)) {
    return LunorError::invalid_input(text::format("{} requires finite beta > 0.0; got {}", label, beta));
  }
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t best_k = 0;
  double best_objective = 0.0;
  // s = 0 is skipped because its objective is +inf; s segments mean s - 1 change points.
  for (std::uint64_t s = 1; s < sweep.objectives.size(); ++s) {
    const double objective = sweep.objectives[static_cast<std::size_t>(s)];
    if (!std::isfinite(objective)) continue;
    const std::uint64_t k = s - 1;
    // Objectives 100, 60 and 55 for 1, 2 and 3 segments with beta = 10 score 100, 70 and 75, so k
    // = 1 is kept.
    const double f = static_cast<double>(k) * beta + objective;
    if (!std::isfinite(f)) {
      return LunorError::numerical_issue(text::format("{} produced non-finite objective for k={}: objective={}, beta={}",
                                                      label, k, objective, beta));
    }
    // k ascends, so an exact tie keeps the earlier (fewer change points).
    if (!found || f < best) {
      found = true;
      best = f;
      best_k = k;
      best_objective = objective;
    }
  }
  if (!found) {
    return LunorError::invalid_input(text::format("{} found no feasible segmentation under current constraints", label));
  }
  // The best count needs best_k + 1 segments; a backtracking error comes back as invalid input
  // under the caller's label.
  auto breakpoints = reconstruct_breakpoints_for_segment_count(sweep, best_k + 1, n);
  if (!breakpoints.ok()) {
    return LunorError::invalid_input(text::format("{} backtracking failed: {}", label, breakpoints.error().display()));
  }
  return PenalizedSelection{std::move(breakpoints).value(), best_objective, best_k, best};
}

}  // namespace lunor::dynp
