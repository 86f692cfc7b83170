// The costs scored from deviations about a segment mean (L2, normal
// mean-variance, normal full covariance, rank) do not change when a constant
// is added to a dimension, and neither may their numbers: far from zero a
// cost taken from raw prefix sums is the difference of two huge sums.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "costs/l2.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using testing_views::OwnedView;

namespace {

// All segment costs of a view, in (start, end) order.
using AllCosts = std::function<std::vector<double>(const TimeSeriesView&)>;

template <class M>
AllCosts all_costs(M model) {
  return [model](const TimeSeriesView& view) {
    auto cache = model.precompute(view, CachePolicyFull{});
    if (!cache.ok()) throw std::runtime_error(cache.error().display());
    std::vector<double> out;
    for (std::uint64_t s = 0; s < view.n(); ++s) {
      for (std::uint64_t e = s + 1; e <= view.n(); ++e) out.push_back(model.segment_cost(*cache, s, e));
    }
    return out;
  };
}

struct Model {
  const char* name;
  AllCosts costs;
};

std::vector<Model> models() {
  return {{"l2", all_costs(CostL2Mean())},
          {"normal_mean_var", all_costs(CostNormalMeanVar())},
          {"normal_full_cov", all_costs(CostNormalFullCov())},
          {"rank", all_costs(CostRank())},
          {"l2 strict", all_costs(CostL2Mean(ReproMode::Strict))},
          {"normal_full_cov strict", all_costs(CostNormalFullCov(ReproMode::Strict))}};
}

// Rows of (d = 2) values: a noisy step in each dimension, on a grid of
// quarters when `grid`, so that adding an integer keeps every value exact.
std::vector<double> step_series(std::uint64_t n, bool grid, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> out(n * 2);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < 2; ++j) {
      double x = (t >= n / 2 ? 5.0 : 0.0) * static_cast<double>(j + 1) + noise(rng);
      // + 0.0 turns -0 into +0: the rank cost tells them apart, a shift does not.
      if (grid) x = std::round(4.0 * x) / 4.0 + 0.0;
      out[t * 2 + j] = x;
    }
  }
  return out;
}

std::vector<double> shifted(std::vector<double> xs, double by0, double by1) {
  for (std::size_t k = 0; k < xs.size(); ++k) xs[k] += (k % 2 == 0) ? by0 : by1;
  return xs;
}

TEST(ShiftedSeries, ExactShiftsLeaveEveryCostUnchanged) {
  // Values on a grid plus integers stay exact, and so does their median:
  // the shifted series has the same cache, so the very same costs.
  constexpr std::uint64_t n = 40;
  const std::vector<double> base = step_series(n, true, 3);
  struct Shift {
    double by0;
    double by1;
  };
  for (const Shift shift : {Shift{1e8, 1e8}, Shift{1e6, -3e7}, Shift{-2.5e9, 0.0}}) {
    const OwnedView plain(base, n, 2);
    const OwnedView moved(shifted(base, shift.by0, shift.by1), n, 2);
    for (const Model& model : models()) {
      SCOPED_TRACE(std::string(model.name) + " shift " + std::to_string(shift.by0) + ", " +
                   std::to_string(shift.by1));
      EXPECT_EQ(model.costs(moved.view), model.costs(plain.view));
    }
  }
}

TEST(ShiftedSeries, CostsFarFromZeroKeepTheirDigits) {
  // Unit noise around 1e8: from raw prefix sums (about 1e18 for the squares)
  // a segment cost of a few units has no correct digit left. Adding 1e8
  // rounds the values themselves (to about 1e-8), which the log-determinant
  // of a near-singular short segment feels in its fifth digit.
  constexpr std::uint64_t n = 60;
  const std::vector<double> base = step_series(n, false, 5);
  const OwnedView plain(base, n, 2);
  const OwnedView moved(shifted(base, 1e8, 1e8), n, 2);
  for (const Model& model : models()) {
    SCOPED_TRACE(model.name);
    const std::vector<double> want = model.costs(plain.view);
    const std::vector<double> got = model.costs(moved.view);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_NEAR(got[k], want[k], 1e-4 * (std::fabs(want[k]) + 1.0)) << "segment " << k;
    }
  }
}

}  // namespace
