// The L1 median cost: per dimension, the sum of absolute deviations of the
// segment's values from their median, summed over the dimensions. Medians
// cannot come from prefix sums, so the cache is a plain copy of the series and
// every evaluation selects the median anew.
//
// The selection works on a scratch copy and the deviations are summed over
// the segment's own values in row order: the sum does not depend on the
// order a library's selection leaves behind, and a batch scorer that finds
// the medians another way can reproduce it to the bit.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

struct L1MedianCache : costs::CacheSize {
  // Row-major copy: cell (t, j) at t*d + j.
  std::vector<double> cells;
};

namespace costs {

// IEEE 754 total order of doubles (-0 before +0, equal only on equal bits):
// flipping the magnitude bits of negative values makes the bit patterns
// compare as signed integers in that order.
inline std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_order_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }
// The value of a key (the flip is its own inverse: it keeps the sign bit).
inline double from_total_order_key(std::int64_t key) noexcept {
  return std::bit_cast<double>(total_order_key(std::bit_cast<double>(key)));
}

// The median of an even count: the midpoint of the two middle values.
inline double median_midpoint(double lo, double hi) noexcept { return (hi - lo) * 0.5 + lo; }

// The median of work[0..m), m >= 1, under the total order, by selection (the
// list is partly reordered): the value of rank m/2 for odd m; for even m the
// midpoint (hi - lo)*0.5 + lo of the values of ranks m/2 - 1 and m/2.
inline double select_median(double* work, std::uint64_t m) {
  const std::uint64_t half = m / 2;
  std::nth_element(work, work + half, work + m, total_order_less);
  const double hi = work[half];
  if (m % 2 == 1) return hi;
  // The value of rank m/2 - 1 is the largest of the lower half, which the
  // selection left in front of rank m/2.
  const double lo = *std::max_element(work, work + half, total_order_less);
  return median_midpoint(lo, hi);
}

// Per-thread working list of the median selection: it grows to the longest
// segment seen and is reused, so evaluations do not allocate.
inline std::vector<double>& l1_scratch() {
  thread_local std::vector<double> scratch;
  return scratch;
}

}  // namespace costs

class CostL1Median : public costs::ModelShape<CostL1Median, L1MedianCache>, public costs::ParamsPerDimension<2> {
 public:
  static constexpr costs::ModelNames kNames{"l1_median", "CostL1Median", "L1MedianCache"};
  using ModelShape::ModelShape;

  Result<L1MedianCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const L1MedianCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    const std::uint64_t m = end - start;
    std::vector<double>& scratch = costs::l1_scratch();
    if (scratch.size() < m) scratch.resize(m);
    double* work = scratch.data();
    const double* cells = cache.cells.data();
    const std::uint64_t d = cache.d;
    const bool strict = repro_mode_ == ReproMode::Strict;
    double total = 0.0;
    for (std::uint64_t j = 0; j < d; ++j) {
      const double* column = cells + start * d + j;
      for (std::uint64_t k = 0; k < m; ++k) work[k] = column[k * d];
      const double median = costs::select_median(work, m);
      double sum = 0.0;
      if (strict) {
        double c = 0.0;
        for (std::uint64_t k = 0; k < m; ++k) costs::kahan_add(sum, c, std::fabs(column[k * d] - median));
      } else {
        for (std::uint64_t k = 0; k < m; ++k) sum = sum + std::fabs(column[k * d] - median);
      }
      total = total + sum;
    }
    // A NaN (deviations that overflowed) is passed on so the caller reports
    // it instead of taking a broken segment for a free one.
    if (std::isnan(total)) return total;
    return total > 0.0 ? total : 0.0;
  }
};

static_assert(CostModel<CostL1Median>);

}  // namespace lunor
