// FPOP: the detector for the L2 mean cost. It runs exact optimal
// partitioning with the PELT pruning rule over CostL2Mean (it keeps no
// piecewise cost functions), so it returns PELT's segmentation, objective and
// counts for the L2 mean cost; only the texts it writes differ.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/repro.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "costs/l2.hpp"
#include "offline/partition.hpp"

namespace lunor {

// The same fields, meaning and defaults as PeltConfig.
struct FpopConfig {
  Stopping stopping = StoppingPenalized{PenaltyBIC{}};
  std::uint64_t params_per_segment = 2;
  std::uint64_t cancel_check_every = 1000;

  Status validate() const;
  std::uint64_t normalized_cancel_check_every() const noexcept {
    return cancel_check_every == 0 ? 1 : cancel_check_every;
  }
};

namespace fpop {

using KernelResult = lunor::KernelResult;
using partition::build_targets;
using partition::checked_counter_increment;
using partition::reconstruct_breakpoints;

Result<ResolvedPenalty> resolve_penalty_beta(const CostL2Mean& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment);
Result<double> evaluate_segment_cost(const CostL2Mean& model, const L2Cache& cache, std::uint64_t start,
                                     std::uint64_t end, const ExecutionContext& ctx, DetectCounters& counters);
Result<KernelResult> run_fpop_penalized(const CostL2Mean& model, const L2Cache& cache, std::uint64_t n,
                                        const ValidatedConstraints& constraints, bool prune, double beta,
                                        std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                        Instant started_at, DetectCounters& counters);
Result<KnownKSearchResult> run_known_k_search(const CostL2Mean& model, const L2Cache& cache, std::uint64_t n,
                                              const ValidatedConstraints& constraints, std::uint64_t k,
                                              std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                              Instant started_at, DetectCounters& counters);
Result<std::vector<KernelResult>> run_fpop_penalty_path(const CostL2Mean& model, const L2Cache& cache,
                                                        std::uint64_t n, const ValidatedConstraints& constraints,
                                                        std::span<const double> betas,
                                                        std::uint64_t cancel_check_every,
                                                        const ExecutionContext& ctx, Instant started_at,
                                                        DetectCounters& counters);

}  // namespace fpop

class Fpop {
 public:
  // Checks the stopping rule, then params_per_segment.
  static Result<Fpop> create(FpopConfig config, ReproMode repro_mode);

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;

  const FpopConfig& config() const noexcept { return config_; }
  const CostL2Mean& cost_model() const noexcept { return cost_model_; }

 private:
  Fpop(FpopConfig config, ReproMode repro_mode) : config_(std::move(config)), cost_model_(repro_mode) {}

  FpopConfig config_;
  CostL2Mean cost_model_;
};

}  // namespace lunor
