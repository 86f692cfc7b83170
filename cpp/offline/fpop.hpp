// FPOP: the detector for the L2 mean cost. It runs exact optimal
// partitioning with the PELT pruning rule over CostL2Mean (it keeps no
// piecewise cost functions), so it returns PELT's segmentation, objective and
// counts for the L2 mean cost; only the texts it writes differ.
#pragma once

#include "core/repro.hpp"
#include "core/results.hpp"
#include "costs/l2.hpp"
#include "offline/partition.hpp"
#include "offline/partition_detect.hpp"
#include "offline/run_frame.hpp"

namespace lunor {

namespace fpop {

inline constexpr partition::RoutineNames kRoutineNames{"run_fpop_penalized", "run_fpop_penalty_path", "FpopConfig"};

inline constexpr RunTexts kTexts{"fpop", "FPOP", "kernel=exact_optimal_partitioning_l2", "", true};
using Search = partition::PartitionSearch<kRoutineNames, kTexts>;

using KernelResult = lunor::KernelResult;
using namespace partition::family;

inline constexpr partition::PenalizedRoutine<kRoutineNames> run_fpop_penalized{};
inline constexpr partition::KnownKRoutine<kRoutineNames> run_known_k_search{};
inline constexpr partition::PenaltyPathRoutine<kRoutineNames> run_fpop_penalty_path{};

}  // namespace fpop

// The same fields, meaning and defaults as PeltConfig.
using FpopConfig = fpop::Search::Config;

class Fpop {
 public:
  // Checks the stopping rule, then params_per_segment.
  static Result<Fpop> create(FpopConfig config, ReproMode repro_mode);

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;

  const FpopConfig& config() const noexcept { return detector_.config; }
  const CostL2Mean& cost_model() const noexcept { return detector_.cost_model; }

 private:
  Fpop(FpopConfig config, ReproMode repro_mode) : detector_{std::move(config), CostL2Mean(repro_mode)} {}

  FramedDetector<fpop::Search, CostL2Mean> detector_;
};

}  // namespace lunor
