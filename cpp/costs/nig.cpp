/*
 * Checks the normal-inverse-gamma prior and builds the cache that segment_cost reads. The cache
 * holds prefix counts, sums and sums of squares for each dimension, stacked one dimension after
 * another, plus a copy of the prior. validate reports only the first bad field. precompute plans
 * the cache before it reserves any memory.
 */
#include "costs/nig.hpp"

#include "core/text.hpp"

namespace lunor {

namespace {

// A NaN fails both tests, so it is rejected just like zero or a negative value.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

Status NIGPrior::validate() const {
  using text::format;
  if (!std::isfinite(mu0)) return LunorError::invalid_input(format("NIG prior mu0 must be finite; got {}", mu0));
  if (!finite_positive(kappa0)) {
    return LunorError::invalid_input(format("NIG prior kappa0 must be finite and > 0; got {}", kappa0));
  }
  if (!finite_positive(alpha0)) {
    return LunorError::invalid_input(format("NIG prior alpha0 must be finite and > 0; got {}", alpha0));
  }
  if (!finite_positive(beta0)) {
    return LunorError::invalid_input(format("NIG prior beta0 must be finite and > 0; got {}", beta0));
  }
  return {};
}

Result<NIGCache> CostNIGMarginal::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  LUNOR_ASSIGN(NIGCache cache, planned_cache(view, policy, costs::planned_prefix_bytes(view.n(), view.d(), 3)));
  const std::uint64_t n = cache.n;
  const std::uint64_t d = cache.d;
  // The planned size fitted, so (n+1)*d does too.
  cache.count_prefix.reserve((n + 1) * d);
  cache.sum_prefix.reserve((n + 1) * d);
  cache.sq_prefix.reserve((n + 1) * d);
  std::vector<double> column;
  PassPoll poll;
  for (std::uint64_t j = 0; j < d; ++j) {
    // No cell may be missing, so every prefix of t rows counts t cells.
    LUNOR_TRY(run_in_pieces(n + 1, poll, [&](std::uint64_t first, std::uint64_t last) {
      // For example, n = 3 pushes 0, 1, 2, 3 for this dimension.
      for (std::uint64_t t = first; t < last; ++t) cache.count_prefix.push_back(t);
    }));
    LUNOR_TRY(costs::read_column(view, j, column));
    LUNOR_TRY(costs::append_prefix_sums(column, repro_mode_, cache.sum_prefix));
    LUNOR_TRY(costs::append_prefix_sum_squares(column, repro_mode_, cache.sq_prefix));
  }
  // segment_cost takes the prior from the cache, not from the model.
  cache.prior = prior_;
  return cache;
}

}  // namespace lunor
