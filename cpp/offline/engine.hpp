// One offline detection from a detector configuration and a cost kind: the
// entry every caller (the Python binding, the pipeline executor) runs
// detections through. Every (detector, cost model) pair is its own compiled
// instance, chosen from one table.
#pragma once

#include <cstddef>
#include <variant>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/time_series.hpp"
#include "offline/binseg_search.hpp"
#include "offline/cost_models.hpp"
#include "offline/dynp_kernels.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "offline/wbs.hpp"

namespace lunor {

// The configuration of one offline detector; the alternative held names the
// detector: Pelt, BinSeg, Fpop, Wbs, SegNeigh (Dynp).
using OfflineDetectorConfig = std::variant<PeltConfig, BinSegConfig, FpopConfig, WbsConfig, DynpConfig>;
inline constexpr std::size_t kOfflineDetectorCount = std::variant_size_v<OfflineDetectorConfig>;

// Builds the cost model of `cost` from `settings` and runs the configured
// detector over it on `view` under `ctx`. The detector checks its
// configuration first; FPOP with any cost but L2 fails with InvalidInput
// "detector=fpop requires cost=l2" before any check.
Result<OfflineChangePointResult> run_offline_detection(const OfflineDetectorConfig& detector, OfflineCostKind cost,
                                                       const CostSettings& settings, const TimeSeriesView& view,
                                                       const ExecutionContext& ctx);

}  // namespace lunor
