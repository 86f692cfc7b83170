#include "costs/l1.hpp"

namespace lunor {

namespace {
constexpr std::string_view kTypeName = "CostL1Median";
}  // namespace

Status CostL1Median::validate(const TimeSeriesView& view) const { return costs::validate_common(kTypeName, view); }

Result<L1MedianCache> CostL1Median::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  LUNOR_TRY(costs::plan_cache(kTypeName, "L1MedianCache", costs::planned_cells_bytes(n, d), n, d, policy));
  L1MedianCache cache;
  cache.n = n;
  cache.d = d;
  cache.cells.reserve(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      LUNOR_ASSIGN(const double x, costs::read_cell(view, t, j));
      cache.cells.push_back(x);
    }
  }
  return cache;
}

}  // namespace lunor
