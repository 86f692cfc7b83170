// PELT: exact penalized optimal partitioning with pruning over any cost
// model, for a known number of change points, one penalty or a penalty path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/model.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/partition.hpp"
#include "offline/partition_detect.hpp"

namespace lunor {

struct PeltConfig {
  Stopping stopping = StoppingPenalized{PenaltyBIC{}};
  // Parameters per segment and dimension for BIC and AIC: 2 means the cost
  // model's own count, any other p means d * p; 0 is refused.
  std::uint64_t params_per_segment = 2;
  // Cadence of the cancellation and time-budget checks; 0 acts as 1.
  std::uint64_t cancel_check_every = 1000;

  Status validate() const;
  std::uint64_t normalized_cancel_check_every() const noexcept {
    return cancel_check_every == 0 ? 1 : cancel_check_every;
  }
};

namespace pelt {

inline constexpr partition::RoutineNames kRoutineNames{"run_pelt_penalized", "run_pelt_penalty_path"};

using partition::build_targets;
using partition::checked_counter_increment;
using partition::reconstruct_breakpoints;

template <CostModel M>
Result<ResolvedPenalty> resolve_penalty_beta(const M& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment) {
  return partition::resolve_penalty_beta(model, penalty, n, d, params_per_segment);
}

template <CostModel M>
Result<double> evaluate_segment_cost(const M& model, const typename M::Cache& cache, std::uint64_t start,
                                     std::uint64_t end, const ExecutionContext& ctx, DetectCounters& counters) {
  return partition::evaluate_segment_cost(model, cache, start, end, ctx, counters);
}

// One pass for one beta; `prune` is on for a penalized stopping rule.
template <CostModel M>
Result<KernelResult> run_pelt_penalized(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                        const ValidatedConstraints& constraints, bool prune, double beta,
                                        std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                        Instant started_at, DetectCounters& counters) {
  return partition::run_penalized(model, cache, n, constraints, prune, beta, cancel_check_every, ctx, started_at,
                                  counters, kRoutineNames);
}

// A beta at which the unpruned pass returns exactly k change points.
template <CostModel M>
Result<KnownKSearchResult> run_known_k_search(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                              const ValidatedConstraints& constraints, std::uint64_t k,
                                              std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                              Instant started_at, DetectCounters& counters) {
  return partition::run_known_k(model, cache, n, constraints, k, cancel_check_every, ctx, started_at, counters,
                                kRoutineNames);
}

// Every beta of a path in one sweep, sharing segment costs per target.
template <CostModel M>
Result<std::vector<KernelResult>> run_pelt_penalty_path(const M& model, const typename M::Cache& cache,
                                                        std::uint64_t n, const ValidatedConstraints& constraints,
                                                        std::span<const double> betas,
                                                        std::uint64_t cancel_check_every,
                                                        const ExecutionContext& ctx, Instant started_at,
                                                        DetectCounters& counters) {
  return partition::run_penalty_path(model, cache, n, constraints, betas, cancel_check_every, ctx, started_at,
                                     counters, kRoutineNames);
}

inline constexpr partition::DetectorTexts kDetectorTexts{
    "pelt",
    "PELT",
    "",
    {"offline.pelt.cost_evals", "offline.pelt.candidates_considered", "offline.pelt.candidates_pruned",
     "offline.pelt.runtime_ms"},
    kRoutineNames};

}  // namespace pelt

// The PELT detector for one cost model. The caller fills both fields.
template <CostModel M>
struct Pelt {
  PeltConfig config;
  M cost_model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;
};

template <CostModel M>
Result<OfflineChangePointResult> Pelt<M>::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  LUNOR_TRY(config.validate());
  return partition::detect_run(cost_model, config.stopping, config.params_per_segment,
                               config.normalized_cancel_check_every(), view, ctx, pelt::kDetectorTexts);
}

// One instance per cost model, compiled once in the library.
extern template struct Pelt<CostL2Mean>;
extern template struct Pelt<CostL1Median>;
extern template struct Pelt<CostNormalMeanVar>;
extern template struct Pelt<CostNormalFullCov>;
extern template struct Pelt<CostCosine>;
extern template struct Pelt<CostRank>;
extern template struct Pelt<CostNIGMarginal>;
extern template struct Pelt<CostAR>;

}  // namespace lunor
