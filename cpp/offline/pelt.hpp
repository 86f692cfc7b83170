// PELT: exact penalized optimal partitioning with pruning over any cost
// model, for a known number of change points, one penalty or a penalty path.
#pragma once

#include "offline/cost_models.hpp"
#include "offline/partition_detect.hpp"

namespace lunor {

namespace pelt {

inline constexpr partition::RoutineNames kRoutineNames{"run_pelt_penalized", "run_pelt_penalty_path", "PeltConfig"};

using namespace partition::family;

// One pass for one beta; `prune` is on for a penalized stopping rule.
inline constexpr partition::PenalizedRoutine<kRoutineNames> run_pelt_penalized{};
inline constexpr partition::KnownKRoutine<kRoutineNames> run_known_k_search{};
inline constexpr partition::PenaltyPathRoutine<kRoutineNames> run_pelt_penalty_path{};

inline constexpr partition::DetectorTexts kDetectorTexts{{"pelt", "PELT", "", "", true}, kRoutineNames};

}  // namespace pelt

using PeltConfig = partition::PartitionConfig<pelt::kRoutineNames>;

// The PELT detector for one cost model. The caller fills both fields.
template <CostModel M>
struct Pelt {
  PeltConfig config;
  M cost_model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
    return partition::detect(config, cost_model, view, ctx, pelt::kDetectorTexts);
  }
};

LUNOR_FOR_EACH_COST_MODEL(extern template struct Pelt)

}  // namespace lunor
