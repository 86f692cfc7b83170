// The L2 mean cost: the within-segment sum of squared deviations from the
// segment mean, summed over the dimensions, answered from prefix sums.
#pragma once

#include <cmath>

#include "costs/model.hpp"

namespace lunor {

using L2Cache = costs::SumSquarePrefixes;

class CostL2Mean : public costs::SumSquareModel<CostL2Mean, 2> {
 public:
  static constexpr costs::ModelNames kNames{"l2_mean", "CostL2Mean", "L2Cache"};
  using SumSquareModel::SumSquareModel;

  static double term(double a, double b, double m) { return b - a * a / m; }
  // Rounding may leave a tiny negative total; that becomes +0. A NaN (from
  // squares that overflowed) is passed on so the caller reports it instead
  // of searching on a made-up zero.
  static double finish(double total) {
    if (std::isnan(total)) return total;
    return total > 0.0 ? total : 0.0;
  }
};

static_assert(CostModel<CostL2Mean>);

}  // namespace lunor
