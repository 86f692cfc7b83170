#include "core/constraints.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace lunor {

using text::format;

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
  if (c.max_cache_bytes && c.memory_budget_bytes && *c.max_cache_bytes > *c.memory_budget_bytes) {
    return LunorError::invalid_input(
        format("constraints.max_cache_bytes must be <= constraints.memory_budget_bytes; got max_cache_bytes={}, "
               "memory_budget_bytes={}",
               *c.max_cache_bytes, *c.memory_budget_bytes));
  }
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

Result<ValidatedConstraints> validate_constraints(const Constraints& c, std::uint64_t n) {
  if (n == 0) return LunorError::invalid_input("constraints validation requires n >= 1; got n=0");
  LUNOR_TRY(validate_constraints_config(c));
  if (c.candidate_splits) LUNOR_TRY(validate_candidate_splits_sorted_unique_in_range(*c.candidate_splits, n));

  const std::uint64_t jump = c.jump;
  const std::uint64_t min_len = c.min_segment_len;
  auto admissible = [&](std::uint64_t p) {
    const std::uint64_t tail = p > n ? 0 : n - p;
    return p >= min_len && tail >= min_len;
  };
  ValidatedConstraints v;
  if (!c.candidate_splits) {
    // p < n <= UINT64_MAX, so p + jump cannot overflow before the loop ends
    // unless jump itself is huge; guard the step anyway.
    v.effective_candidates.reserve(n / jump);
    for (std::uint64_t p = jump; p < n; ) {
      if (admissible(p)) v.effective_candidates.push_back(p);
      std::uint64_t next = 0;
      if (__builtin_add_overflow(p, jump, &next)) break;
      p = next;
    }
  } else {
    for (std::uint64_t p : *c.candidate_splits) {
      if (p % jump == 0 && admissible(p)) v.effective_candidates.push_back(p);
    }
  }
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
