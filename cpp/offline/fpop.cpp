#include "offline/fpop.hpp"

namespace lunor {

Result<Fpop> Fpop::create(FpopConfig config, ReproMode repro_mode) {
  LUNOR_TRY(config.validate());
  return Fpop(std::move(config), repro_mode);
}

Result<OfflineChangePointResult> Fpop::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  return detector_.detect(view, ctx);
}

template struct FramedDetector<fpop::Search, CostL2Mean>;

}  // namespace lunor
