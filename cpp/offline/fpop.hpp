// FPOP: the detector for the L2 mean cost. It runs exact optimal
// partitioning with the PELT pruning rule over CostL2Mean (it keeps no
// piecewise cost functions), so it returns PELT's segmentation, objective and
// counts for the L2 mean cost; only the texts it writes differ.
#pragma once

#include "core/repro.hpp"
#include "core/results.hpp"
#include "costs/l2.hpp"
#include "offline/partition.hpp"

namespace lunor {

namespace fpop {

inline constexpr partition::RoutineNames kRoutineNames{"run_fpop_penalized", "run_fpop_penalty_path", "FpopConfig"};

using KernelResult = lunor::KernelResult;
using namespace partition::family;

inline constexpr partition::PenalizedRoutine<kRoutineNames> run_fpop_penalized{};
inline constexpr partition::KnownKRoutine<kRoutineNames> run_known_k_search{};
inline constexpr partition::PenaltyPathRoutine<kRoutineNames> run_fpop_penalty_path{};

}  // namespace fpop

// The same fields, meaning and defaults as PeltConfig.
using FpopConfig = partition::PartitionConfig<fpop::kRoutineNames>;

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
