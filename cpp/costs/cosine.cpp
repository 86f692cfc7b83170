#include "costs/cosine.hpp"

#include "core/text.hpp"

namespace lunor {

Status CostCosine::validate_values(const TimeSeriesView& view) const {
  PassPoll poll;
  return run_rows_in_pieces(view.n(), view.d(), poll, [&](std::uint64_t first, std::uint64_t last) -> Status {
    for (std::uint64_t t = first; t < last; ++t) {
      for (std::uint64_t j = 0; j < view.d(); ++j) {
        LUNOR_ASSIGN(const double x, costs::read_cell(view, t, j));
        if (!std::isfinite(x)) {
          return LunorError::invalid_input(
              text::format("CostCosine requires finite values; got value={} at t={}, dim={}", x, t, j));
        }
      }
    }
    return {};
  });
}

Result<CosineCache> CostCosine::precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
  LUNOR_ASSIGN(CosineCache cache, planned_cache(view, policy, costs::planned_prefix_bytes(view.n(), view.d(), 1)));
  const std::uint64_t n = cache.n;
  const std::uint64_t d = cache.d;
  const std::uint64_t stride = n + 1;
  // The planned size fitted, so (n+1)*d does too; entries (j, 0) stay 0.
  PassPoll poll;
  LUNOR_TRY(grow_in_pieces(cache.unit_prefix, stride * d, poll, [](std::uint64_t, std::uint64_t) {}));
  std::vector<double> row;
  std::vector<double> sums(d, 0.0);
  std::vector<double> compensations(d, 0.0);
  const bool strict = repro_mode_ == ReproMode::Strict;
  LUNOR_TRY(run_rows_in_pieces(n, d, poll, [&](std::uint64_t first_row, std::uint64_t last_row) -> Status {
    for (std::uint64_t r = first_row; r < last_row; ++r) {
      LUNOR_TRY(costs::read_row(view, r, row));
      double norm = costs::scaled_norm(d, [&](std::uint64_t j) { return row[j]; });
      // All-zero rows, and rows longer than the largest finite double, have no
      // usable direction and become zero rows.
      double inv = (norm > 0.0 && std::isfinite(norm)) ? 1.0 / norm : 0.0;
      if (std::isinf(inv)) {
        // A row of subnormal length has a direction, but the reciprocal of its
        // length overflows and would poison every later prefix entry. Scaling
        // by a power of two is exact, so the row gets the unit row of its
        // scaled copy.
        for (double& x : row) x = x * 0x1p512;
        norm = costs::scaled_norm(d, [&](std::uint64_t j) { return row[j]; });
        inv = 1.0 / norm;
      }
      for (std::uint64_t j = 0; j < d; ++j) {
        const double u = row[j] * inv;
        if (strict) {
          costs::kahan_add(sums[j], compensations[j], u);
        } else {
          sums[j] = u + sums[j];
        }
        cache.unit_prefix[j * stride + r + 1] = sums[j];
      }
    }
    return {};
  }));
  return cache;
}

}  // namespace lunor
