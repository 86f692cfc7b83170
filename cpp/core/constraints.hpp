// What a segmentation may look like and how much work a run may do.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace lunor {

struct CachePolicyFull {
  friend bool operator==(const CachePolicyFull&, const CachePolicyFull&) = default;
};
struct CachePolicyBudgeted {
  std::uint64_t max_bytes = 0;
  friend bool operator==(const CachePolicyBudgeted&, const CachePolicyBudgeted&) = default;
};
struct CachePolicyApproximate {
  std::uint64_t max_bytes = 0;
  double error_tolerance = 0.0;
  friend bool operator==(const CachePolicyApproximate&, const CachePolicyApproximate&) = default;
};
using CachePolicy = std::variant<CachePolicyFull, CachePolicyBudgeted, CachePolicyApproximate>;

struct DegradationSwitchCachePolicy {
  CachePolicy policy;
  friend bool operator==(const DegradationSwitchCachePolicy&, const DegradationSwitchCachePolicy&) = default;
};
struct DegradationIncreaseJump {
  std::uint64_t factor = 0;
  std::uint64_t max_jump = 0;
  friend bool operator==(const DegradationIncreaseJump&, const DegradationIncreaseJump&) = default;
};
struct DegradationDisableUncertaintyBands {
  friend bool operator==(const DegradationDisableUncertaintyBands&,
                         const DegradationDisableUncertaintyBands&) = default;
};
// Carried along unchanged; no detector acts on it.
using DegradationStep =
    std::variant<DegradationSwitchCachePolicy, DegradationIncreaseJump, DegradationDisableUncertaintyBands>;

struct Constraints {
  std::optional<std::uint64_t> max_change_points;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> time_budget_ms;
  std::optional<std::uint64_t> max_cost_evals;
  std::optional<std::uint64_t> memory_budget_bytes;
  std::optional<std::uint64_t> max_cache_bytes;
  CachePolicy cache_policy = CachePolicyFull{};
  std::vector<DegradationStep> degradation_plan;
  // None means the jump grid; an empty list means no admissible split.
  std::optional<std::vector<std::uint64_t>> candidate_splits;
  std::uint64_t min_segment_len = 2;
  std::uint64_t jump = 1;
  bool allow_algorithm_fallback = false;
};

// The jump grid's admissible positions first, first + step, ... (count of
// them), described instead of listed.
struct CandidateGrid {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
  std::uint64_t at(std::uint64_t i) const { return first + i * step; }
  friend bool operator==(const CandidateGrid&, const CandidateGrid&) = default;
};

// Whether validation lists the jump grid's positions or only describes them
// (for searches that read the positions in place; explicit splits are always
// listed).
enum class GridListing { Listed, Described };

struct ValidatedConstraints {
  std::optional<std::uint64_t> max_change_points;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> time_budget_ms;
  std::optional<std::uint64_t> max_cost_evals;
  std::optional<std::uint64_t> memory_budget_bytes;
  std::optional<std::uint64_t> max_cache_bytes;
  CachePolicy cache_policy = CachePolicyFull{};
  // Strictly increasing split positions p with 0 < p < n. Empty when the
  // jump grid was only described: `candidate_grid` then holds them.
  std::vector<std::uint64_t> effective_candidates;
  std::optional<CandidateGrid> candidate_grid;
  std::vector<DegradationStep> degradation_plan;
  std::uint64_t n = 0;
  std::uint64_t min_segment_len = 2;
  std::uint64_t jump = 1;
  bool allow_algorithm_fallback = false;
};

// Checks that do not depend on the series length.
Status validate_constraints_config(const Constraints& c);
// Length-free checks, then the splits against n, then the effective candidates.
Result<ValidatedConstraints> validate_constraints(const Constraints& c, std::uint64_t n,
                                                 GridListing listing = GridListing::Listed);
// The admissible positions of the jump grid over n points.
CandidateGrid admissible_jump_grid(std::uint64_t n, std::uint64_t jump, std::uint64_t min_segment_len);
Status validate_candidate_splits_sorted_unique_in_range(const std::vector<std::uint64_t>& splits,
                                                        std::uint64_t bound);

}  // namespace lunor
