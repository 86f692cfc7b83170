// The cosine cost: rows scaled to unit length; a segment costs its length
// minus the length of the sum of its unit rows, so only the direction of the
// rows matters. An all-zero row has no direction and counts as a zero vector.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

struct CosineCache : costs::CacheSize {
  // Dimension-major prefix list of the unit rows: entry (j, t) at j*(n+1) + t.
  std::vector<double> unit_prefix;
};

namespace costs {

// Euclidean norm by a running scale, so neither huge nor tiny components
// overflow or underflow a plain sum of squares. `component(k)` yields
// component k of the vector, k = 0 to count-1.
template <class Component>
inline double scaled_norm(std::uint64_t count, Component component) {
  double scale = 0.0;
  double ssq = 1.0;
  bool seen = false;
  for (std::uint64_t k = 0; k < count; ++k) {
    const double x = component(k);
    if (x == 0.0) continue;
    const double a = std::fabs(x);
    seen = true;
    if (a > scale) {
      const double r = scale == 0.0 ? 0.0 : scale / a;
      ssq = ssq * r * r + 1.0;
      scale = a;
    } else {
      // Also taken by a NaN component, which then poisons the norm.
      const double q = a / scale;
      ssq = ssq + q * q;
    }
  }
  return seen ? scale * std::sqrt(ssq) : 0.0;
}

}  // namespace costs

class CostCosine : public costs::ModelShape<CostCosine, CosineCache> {
 public:
  static constexpr costs::ModelNames kNames{"cosine", "CostCosine", "CosineCache"};
  using ModelShape::ModelShape;

  // Every value finite, after the common checks.
  Status validate_values(const TimeSeriesView& view) const;
  Result<CosineCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const CosineCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    const std::uint64_t stride = cache.n + 1;
    const double* prefix = cache.unit_prefix.data();
    const double norm = costs::scaled_norm(cache.d, [&](std::uint64_t j) {
      const double* column = prefix + j * stride;
      return column[end] - column[start];
    });
    const double cost = static_cast<double>(end - start) - norm;
    // A NaN is passed on so the caller reports it instead of taking a broken
    // segment for a free one.
    if (std::isnan(cost)) return cost;
    return cost > 0.0 ? cost : 0.0;
  }

  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    return checked::add<std::uint64_t>(d, 1);
  }
};

static_assert(CostModel<CostCosine>);

}  // namespace lunor
