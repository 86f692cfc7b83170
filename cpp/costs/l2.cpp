/*
 * Routes CostL2Mean's checks and cache building to the shared costs helpers, both given kTypeName;
 * validate_common puts that name in its error messages.
 */
#include "costs/l2.hpp"

namespace lunor {

namespace {
constexpr std::string_view kTypeName = "CostL2Mean";
}  // namespace

Status CostL2Mean::validate(const TimeSeriesView& view) const { return costs::validate_common(kTypeName, view); }

Result<L2Cache> CostL2Mean::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  return costs::build_sum_square_prefixes(view, policy, kTypeName, "L2Cache", repro_mode_);
}

}  // namespace lunor
