#include "costs/l2.hpp"

namespace lunor {

namespace {
constexpr std::string_view kTypeName = "CostL2Mean";
}  // namespace

Status CostL2Mean::validate(const TimeSeriesView& view) const { return costs::validate_common(kTypeName, view); }

Result<L2Cache> CostL2Mean::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  LUNOR_TRY(costs::plan_cache(kTypeName, "L2Cache", costs::planned_prefix_bytes(n, d, 2), n, d, policy));
  L2Cache cache;
  cache.n = n;
  cache.d = d;
  // The planned size fitted, so (n+1)*d does too.
  cache.sum_prefix.reserve((n + 1) * d);
  cache.sq_prefix.reserve((n + 1) * d);
  std::vector<double> column;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(costs::read_column(view, j, column));
    costs::append_prefix_sums(column, repro_mode_, cache.sum_prefix);
    costs::append_prefix_sum_squares(column, repro_mode_, cache.sq_prefix);
  }
  return cache;
}

}  // namespace lunor
