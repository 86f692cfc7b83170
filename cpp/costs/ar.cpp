/*
 * Builds the CostAR cache from a view. Order 1 gets three dimension-major prefix lists: sums,
 * squares and products of each row with the one before. Higher orders get a dimension-major copy
 * of the series, which segment_cost reads for its Yule-Walker fits. Each column is read once, in
 * dimension order, and appended.
 */
#include "costs/ar.hpp"

namespace lunor {

Status CostAR::validate_settings() const {
  if (order_ == 0) return LunorError::invalid_input("CostAR requires order >= 1; got order=0");
  return {};
}

Result<ARCache> CostAR::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  LUNOR_TRY(validate_settings());
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  // Order 1 plans three prefix lists of (n+1)*d doubles each, and higher orders plan n*d plain
  // cells.
  const auto planned = order_ == 1 ? costs::planned_prefix_bytes(n, d, 3) : costs::planned_cells_bytes(n, d);
  LUNOR_ASSIGN(ARCache cache, planned_cache(view, policy, planned));
  // The planned size fitted, so the list lengths do too.
  if (order_ == 1) {
    cache.sum_prefix.reserve((n + 1) * d);
    cache.sq_prefix.reserve((n + 1) * d);
    cache.lag_prefix.reserve((n + 1) * d);
  } else {
    cache.series.emplace();
    cache.series->reserve(n * d);
  }
  std::vector<double> column;
  std::vector<double> lags;
  PassPoll poll;
  // Dimensions are taken in order j = 0..d-1, so each append lands at offset j*(n+1) in the prefix
  // lists or j*n in the series.
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(costs::read_column(view, j, column));
    if (order_ == 1) {
      LUNOR_TRY(costs::append_prefix_sums(column, repro_mode_, cache.sum_prefix));
      LUNOR_TRY(costs::append_prefix_sum_squares(column, repro_mode_, cache.sq_prefix));
      // Products of each row with its predecessor; row 0 has none.
      lags.clear();
      LUNOR_TRY(grow_in_pieces(lags, n, poll, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first == 0 ? 1 : first; t < last; ++t) lags[t] = column[t] * column[t - 1];
      }));
      LUNOR_TRY(costs::append_prefix_sums(lags, repro_mode_, cache.lag_prefix));
    } else {
      // Appends the column piece by piece after the earlier dimensions, keeping the series
      // dimension-major.
      LUNOR_TRY(run_in_pieces(n, poll, [&](std::uint64_t first, std::uint64_t last) {
        cache.series->insert(cache.series->end(), column.begin() + static_cast<std::ptrdiff_t>(first),
                             column.begin() + static_cast<std::ptrdiff_t>(last));
      }));
    }
  }
  return cache;
}

}  // namespace lunor
