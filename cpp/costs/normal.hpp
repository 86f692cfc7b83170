// Normal likelihood costs. The mean-variance cost treats each dimension as
// its own normal distribution (segment length times the log of the segment's
// variance, summed over the dimensions); the full-covariance cost uses one
// multivariate normal per segment (segment length times the log-determinant
// of a regularised covariance) and so also sees changes in correlation.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

namespace costs {
// Floor for variances, pivots, ridges and jitter: 10^6 times the spacing of
// doubles at 1.
inline constexpr double kVarianceFloor = 1e6 * DBL_EPSILON;
static_assert(kVarianceFloor == 2.220446049250313e-10);
// Ceiling for variances (and, negated, floor for covariances).
inline constexpr double kVarianceCeiling = std::numeric_limits<double>::max();

// The log-likelihood term m * ln(v) of a variance v that is not NaN, with v
// kept within [kVarianceFloor, kVarianceCeiling].
inline double log_variance_term(double v, double m) {
  if (v <= kVarianceFloor) {
    v = kVarianceFloor;
  } else if (v == HUGE_VAL) {
    v = kVarianceCeiling;
  }
  return std::log(v) * m;
}
}  // namespace costs

// ---- mean and variance per dimension ----------------------------------------

using NormalCache = costs::SumSquarePrefixes;

class CostNormalMeanVar : public costs::SumSquareModel<CostNormalMeanVar, 3> {
 public:
  static constexpr costs::ModelNames kNames{"normal_mean_var", "CostNormalMeanVar", "NormalCache"};
  using SumSquareModel::SumSquareModel;

  // A NaN variance comes from overflowed sums: it is the answer rather than
  // floored, or the search would favour the broken segment.
  static double term(double a, double b, double m) {
    const double v = b / m - (a / m) * (a / m);
    return std::isnan(v) ? v : costs::log_variance_term(v, m);
  }
  static double finish(double total) { return total; }
};

static_assert(CostModel<CostNormalMeanVar>);

// ---- full covariance ----------------------------------------------------------

struct NormalFullCovCache : costs::CacheSize {
  // Dimension-major prefix sums: entry (j, t) at j*(n+1) + t.
  std::vector<double> sum_prefix;
  // Prefix sums of the products x(t, a)*x(t, b) for the pairs a <= b,
  // numbered row by row through the upper triangle; pair p's block starts
  // at p*(n+1).
  std::vector<double> cross_prefix;
};

// The regularised log-determinant of the symmetric d x d row-major matrix
// `cov`, which is overwritten; `scratch` is a second d x d matrix of working
// space. Each Cholesky attempt adds a jitter to the diagonal of the scaled
// matrix, ten times larger after every failure; after eight failures the
// ridge alone gives the value. A NaN ridge or entry yields NaN.
double regularized_logdet_with_scratch(std::span<double> cov, std::span<double> scratch, std::uint64_t d,
                                       double ridge);

namespace costs {
// The cost of [start, end) for d > 1 on the calling thread's workspace.
double full_cov_multivariate_cost(const NormalFullCovCache& cache, std::uint64_t start, std::uint64_t end);
// Entries held by the calling thread's workspace (it grows, never shrinks).
std::size_t full_cov_workspace_size() noexcept;
}  // namespace costs

class CostNormalFullCov : public costs::ModelShape<CostNormalFullCov, NormalFullCovCache> {
 public:
  static constexpr costs::ModelNames kNames{"normal_full_cov", "CostNormalFullCov", "NormalFullCovCache"};
  using ModelShape::ModelShape;

  std::uint64_t penalty_params_per_segment() const noexcept { return 3; }
  // d + d(d+1)/2 + 1, absent when a step does not fit.
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept;

  Result<NormalFullCovCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const NormalFullCovCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment_exact_text(start, end, cache.n);
    if (cache.d != 1) return costs::full_cov_multivariate_cost(cache, start, end);
    // One dimension: exactly the mean-variance rule.
    const double m = static_cast<double>(end - start);
    const double mu = (cache.sum_prefix[end] - cache.sum_prefix[start]) / m;
    const double c = cache.cross_prefix[end] - cache.cross_prefix[start];
    const double v = c / m - mu * mu;
    return std::isnan(v) ? v : costs::log_variance_term(v, m);
  }
};

static_assert(CostModel<CostNormalFullCov>);

}  // namespace lunor
