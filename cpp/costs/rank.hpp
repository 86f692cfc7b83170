// The rank cost: every value is replaced by its average rank within its whole
// dimension (stored less the middle rank (n + 1) / 2), and segments are scored
// like the L2 mean cost on those ranks, so a shift in location is found
// whatever the marginal distribution.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

// Prefix sums of the centred ranks and their squares.
using RankCache = costs::SumSquarePrefixes;

class CostRank {
 public:
  using Cache = RankCache;

  explicit CostRank(ReproMode repro_mode = ReproMode::Balanced) noexcept : repro_mode_(repro_mode) {}

  static constexpr std::string_view name() noexcept { return "rank"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  ReproMode repro_mode() const noexcept { return repro_mode_; }

  Status validate(const TimeSeriesView& view) const;
  Result<RankCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const RankCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    const double m = static_cast<double>(end - start);
    const std::uint64_t stride = cache.n + 1;
    const double* sums = cache.sum_prefix.data();
    const double* squares = cache.sq_prefix.data();
    double total = 0.0;
    for (std::uint64_t j = 0; j < cache.d; ++j, sums += stride, squares += stride) {
      const double a = sums[end] - sums[start];
      const double b = squares[end] - squares[start];
      double term = b - a * a / m;
      // Each dimension is clamped on its own: ranks are bounded, so a term
      // at or below 0 is rounding, not a broken segment.
      if (!(term > 0.0)) term = 0.0;
      total = total + term;
    }
    return total > 0.0 ? total : 0.0;
  }

  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    return costs::scaled_effective_params(d, 2);
  }

 private:
  ReproMode repro_mode_;
};

static_assert(CostModel<CostRank>);

}  // namespace lunor
