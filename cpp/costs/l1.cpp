/*
 * Copies the series into a row-major cache, with cell (t, j) at t*d + j, reading each cell through
 * read_cell so that any layout works. segment_cost then selects its medians from this copy.
 */
#include "costs/l1.hpp"

namespace lunor {

Result<L1MedianCache> CostL1Median::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  LUNOR_ASSIGN(L1MedianCache cache, planned_cache(view, policy, costs::planned_cells_bytes(view.n(), view.d())));
  const std::uint64_t n = cache.n;
  const std::uint64_t d = cache.d;
  cache.cells.reserve(n * d);
  PassPoll poll;
  // Rows in order keep push_back row-major.
  LUNOR_TRY(run_rows_in_pieces(n, d, poll, [&](std::uint64_t first, std::uint64_t last) -> Status {
    for (std::uint64_t t = first; t < last; ++t) {
      for (std::uint64_t j = 0; j < d; ++j) {
        LUNOR_ASSIGN(const double x, costs::read_cell(view, t, j));
        cache.cells.push_back(x);
      }
    }
    return {};
  }));
  return cache;
}

}  // namespace lunor
