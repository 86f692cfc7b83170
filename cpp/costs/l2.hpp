// The L2 mean cost: the within-segment sum of squared deviations from the
// segment mean, summed over the dimensions, answered from prefix sums.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

using L2Cache = costs::SumSquarePrefixes;

class CostL2Mean {
 public:
  using Cache = L2Cache;

  explicit CostL2Mean(ReproMode repro_mode = ReproMode::Balanced) noexcept : repro_mode_(repro_mode) {}

  static constexpr std::string_view name() noexcept { return "l2_mean"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  ReproMode repro_mode() const noexcept { return repro_mode_; }

  Status validate(const TimeSeriesView& view) const;
  Result<L2Cache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const L2Cache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    const double m = static_cast<double>(end - start);
    const std::uint64_t stride = cache.n + 1;
    const double* sums = cache.sum_prefix.data();
    const double* squares = cache.sq_prefix.data();
    double total = 0.0;
    for (std::uint64_t j = 0; j < cache.d; ++j, sums += stride, squares += stride) {
      const double a = sums[end] - sums[start];
      const double b = squares[end] - squares[start];
      total = total + (b - a * a / m);
    }
    // Rounding may leave a tiny negative total; that becomes +0. A NaN (from
    // squares that overflowed) is passed on so the caller reports it instead
    // of searching on a made-up zero.
    if (std::isnan(total)) return total;
    return total > 0.0 ? total : 0.0;
  }

  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    return costs::scaled_effective_params(d, 2);
  }

 private:
  ReproMode repro_mode_;
};

static_assert(CostModel<CostL2Mean>);

}  // namespace lunor
