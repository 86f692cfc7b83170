// The rank cost: every value is replaced by its average rank within its whole
// dimension (stored less the middle rank (n + 1) / 2), and segments are scored
// like the L2 mean cost on those ranks, so a shift in location is found
// whatever the marginal distribution.
#pragma once

#include <span>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

// Prefix sums of the centred ranks and their squares.
using RankCache = costs::SumSquarePrefixes;

namespace costs {
// 1-based ranks of `column` less their middle value (n + 1) / 2; ties (equal
// bit patterns under the total order, so -0 and +0 differ) share the mean of
// the ranks they occupy. Ranking a long column takes seconds, so every pass
// of it, the sort included, asks the thread's installed interrupt poll as a
// search would (about every millisecond) and a pending interrupt ends it
// with Cancelled.
Result<std::vector<double>> centred_average_ranks(std::span<const double> column);
}  // namespace costs

class CostRank : public costs::SumSquareModel<CostRank, 2> {
 public:
  static constexpr costs::ModelNames kNames{"rank", "CostRank", "RankCache"};
  using SumSquareModel::SumSquareModel;

  static Result<std::vector<double>> summed_values(std::vector<double>& column,
                                                  std::vector<std::uint64_t>& /*scratch*/) {
    return costs::centred_average_ranks(column);
  }
  // Each dimension is clamped on its own: ranks are bounded, so a term at or
  // below 0 is rounding, not a broken segment.
  static double term(double a, double b, double m) {
    const double centred = b - a * a / m;
    return centred > 0.0 ? centred : 0.0;
  }
  static double finish(double total) { return total > 0.0 ? total : 0.0; }
};

static_assert(CostModel<CostRank>);

}  // namespace lunor
