/*
 * Validates the configuration before building FPOP, then runs detection through the shared
 * partition routine with FPOP's own detector texts and routine names.
 */
#include "offline/fpop.hpp"

#include "offline/partition_detect.hpp"

namespace lunor {

namespace {

constexpr partition::DetectorTexts kDetectorTexts{
    {"fpop", "FPOP", "kernel=exact_optimal_partitioning_l2", "", true}, fpop::kRoutineNames};

}  // namespace

Result<Fpop> Fpop::create(FpopConfig config, ReproMode repro_mode) {
  LUNOR_TRY(config.validate());
  return Fpop(std::move(config), repro_mode);
}

Result<OfflineChangePointResult> Fpop::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  return partition::detect(config_, cost_model_, view, ctx, kDetectorTexts);
}

}  // namespace lunor
