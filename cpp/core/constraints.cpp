/*
 * Checks a Constraints record and turns it into ValidatedConstraints for a series of n rows.
 * validate_constraints rejects n = 0 first. It then checks the settings that need no n: positive
 * lengths and budgets, cache policy fields and candidate-split order. Next it checks any candidate
 * splits against n, and only then builds the admissible split positions. Without explicit splits
 * these are the multiples of jump that leave at least min_segment_len rows on each side, kept as a
 * grid description or as a full list. Explicit splits are filtered by the same rule, and listings
 * are built piecewise through run_in_pieces with a PassPoll.
 */
#include "core/constraints.hpp"

#include <cmath>
#include <limits>

#include "core/execution_context.hpp"
#include "core/text.hpp"

namespace lunor {

using text::format;

// Checks that every split lies in (0, bound) and is larger than the one before, reporting the
// first index that fails; an empty list passes.
Status validate_candidate_splits_sorted_unique_in_range(const std::vector<std::uint64_t>& splits,
                                                        std::uint64_t bound) {
  for (std::size_t i = 0; i < splits.size(); ++i) {
    const std::uint64_t p = splits[i];
    if (p == 0 || p >= bound) {
      return LunorError::invalid_input(
          format("constraints.candidate_splits[{}] must satisfy 0 < split < n; got split={}, n={}", i, p, bound));
    }
    if (i > 0 && p <= splits[i - 1]) {
      return LunorError::invalid_input(
          format("constraints.candidate_splits must be strictly increasing and unique: index {} has {}, previous {}",
                 i, p, splits[i - 1]));
    }
  }
  return {};
}

Status validate_constraints_config(const Constraints& c) {
  if (c.min_segment_len == 0) return LunorError::invalid_input("constraints.min_segment_len must be >= 1; got 0");
  if (c.jump == 0) return LunorError::invalid_input("constraints.jump must be >= 1; got 0");
  if (c.time_budget_ms == 0u) {
    return LunorError::invalid_input("constraints.time_budget_ms must be > 0 when provided; got 0");
  }
  if (c.max_cost_evals == 0u) {
    return LunorError::invalid_input("constraints.max_cost_evals must be > 0 when provided; got 0");
  }
  // max_cache_bytes and memory_budget_bytes are optionals, so comparing with 0u fails only a
  // provided zero and an absent limit passes.
  if (c.memory_budget_bytes == 0u) {
    return LunorError::invalid_input("constraints.memory_budget_bytes must be > 0 when provided; got 0");
  }
  if (c.max_cache_bytes == 0u) {
    return LunorError::invalid_input("constraints.max_cache_bytes must be > 0 when provided; got 0");
  }
  if (const auto* b = std::get_if<CachePolicyBudgeted>(&c.cache_policy)) {
    if (b->max_bytes == 0) {
      return LunorError::invalid_input("constraints.cache_policy.Budgeted.max_bytes must be > 0; got 0");
    }
  } else if (const auto* a = std::get_if<CachePolicyApproximate>(&c.cache_policy)) {
    if (a->max_bytes == 0) {
      return LunorError::invalid_input("constraints.cache_policy.Approximate.max_bytes must be > 0; got 0");
    }
    if (!std::isfinite(a->error_tolerance) || !(a->error_tolerance > 0.0)) {
      return LunorError::invalid_input(format(
          "constraints.cache_policy.Approximate.error_tolerance must be finite and > 0.0; got {}", a->error_tolerance));
    }
  }
  // Compared only when both limits are given.
  if (c.max_cache_bytes && c.memory_budget_bytes && *c.max_cache_bytes > *c.memory_budget_bytes) {
    return LunorError::invalid_input(
        format("constraints.max_cache_bytes must be <= constraints.memory_budget_bytes; got max_cache_bytes={}, "
               "memory_budget_bytes={}",
               *c.max_cache_bytes, *c.memory_budget_bytes));
  }
  // Without n, the splits are checked against their own maximum plus one, so this pass tests only
  // order, uniqueness and zero; the maximum is refused where m + 1 would wrap to 0.
  if (c.candidate_splits && !c.candidate_splits->empty()) {
    std::uint64_t m = 0;
    for (std::uint64_t p : *c.candidate_splits) m = p > m ? p : m;
    if (m == std::numeric_limits<std::uint64_t>::max()) {
      return LunorError::invalid_input("constraints.candidate_splits overflow");
    }
    LUNOR_TRY(validate_candidate_splits_sorted_unique_in_range(*c.candidate_splits, m + 1));
  }
  return {};
}

CandidateGrid admissible_jump_grid(std::uint64_t n, std::uint64_t jump, std::uint64_t min_segment_len) {
  // Multiples p of jump with min_len <= p and n - p >= min_len (which keeps
  // 0 < p < n, as min_len >= 1).
  CandidateGrid grid;
  grid.step = jump;
  // Requires n >= 2 * min_len, written so that neither subtraction can wrap; otherwise the grid
  // comes back with only step set.
  if (n < min_segment_len || n - min_segment_len < min_segment_len) return grid;
  // Ceiling and floor division give the lowest and highest multipliers: n = 10, jump = 3, min_len
  // = 2 gives 1 and 2, so positions 3 and 6, while 9 would leave one row.
  const std::uint64_t lowest = min_segment_len / jump + (min_segment_len % jump != 0 ? 1 : 0);
  const std::uint64_t highest = (n - min_segment_len) / jump;
  if (lowest > highest) return grid;
  grid.first = lowest * jump;  // <= highest * jump <= n - min_len: no overflow
  grid.count = highest - lowest + 1;
  return grid;
}

Result<ValidatedConstraints> validate_constraints(const Constraints& c, std::uint64_t n, GridListing listing) {
  if (n == 0) return LunorError::invalid_input("constraints validation requires n >= 1; got n=0");
  LUNOR_TRY(validate_constraints_config(c));
  // The range check against the real n happens here, after the checks that need no n.
  if (c.candidate_splits) LUNOR_TRY(validate_candidate_splits_sorted_unique_in_range(*c.candidate_splits, n));

  const std::uint64_t jump = c.jump;
  const std::uint64_t min_len = c.min_segment_len;
  ValidatedConstraints v;
  // A listing as long as the series asks the installed poll as it goes.
  PassPoll poll;
  if (!c.candidate_splits) {
    const CandidateGrid grid = admissible_jump_grid(n, jump, min_len);
    // Described keeps only first, step and count; any other listing expands the grid into
    // effective_candidates.
    if (listing == GridListing::Described) {
      v.candidate_grid = grid;
    } else {
      v.effective_candidates.reserve(grid.count);
      LUNOR_TRY(run_in_pieces(grid.count, poll, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t i = first; i < last; ++i) v.effective_candidates.push_back(grid.at(i));
      }));
    }
  } else {
    const std::vector<std::uint64_t>& splits = *c.candidate_splits;
    LUNOR_TRY(run_in_pieces(splits.size(), poll, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i) {
        const std::uint64_t p = splits[i];
        const std::uint64_t tail = p > n ? 0 : n - p;
        // Explicit splits that miss the jump grid or sit within min_len of either end are dropped
        // without an error, and the survivors keep their increasing order.
        if (p % jump == 0 && p >= min_len && tail >= min_len) v.effective_candidates.push_back(p);
      }
    }));
  }
  // Limits and policies are copied unchanged; n, min_len and jump are stored beside the candidates
  // they produced.
  v.max_change_points = c.max_change_points;
  v.max_depth = c.max_depth;
  v.time_budget_ms = c.time_budget_ms;
  v.max_cost_evals = c.max_cost_evals;
  v.memory_budget_bytes = c.memory_budget_bytes;
  v.max_cache_bytes = c.max_cache_bytes;
  v.cache_policy = c.cache_policy;
  v.degradation_plan = c.degradation_plan;
  v.n = n;
  v.min_segment_len = min_len;
  v.jump = jump;
  v.allow_algorithm_fallback = c.allow_algorithm_fallback;
  return v;
}

}  // namespace lunor
