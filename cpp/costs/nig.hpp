// The normal-inverse-gamma marginal cost: each dimension of a segment is
// normal with mean and variance drawn from a conjugate prior; the segment
// costs the negative log marginal likelihood (mean and variance integrated
// out), summed over the dimensions. The prior's pseudo-observations keep it
// finite for very short and constant segments.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

struct NIGPrior {
  double mu0 = 0.0;     // prior mean
  double kappa0 = 0.0;  // prior strength of the mean, in pseudo-observations
  double alpha0 = 0.0;  // shape of the inverse-gamma prior on the variance
  double beta0 = 0.0;   // scale of the inverse-gamma prior on the variance

  // mu0 finite; kappa0, alpha0 and beta0 finite and > 0, checked in that order.
  Status validate() const;

  friend bool operator==(const NIGPrior&, const NIGPrior&) = default;
};

// ln Γ(x) for x > 0: -ln x for tiny x, reflection below 0.5, otherwise the
// Lanczos approximation with g = 7 and nine coefficients.
inline double ln_gamma(double x) {
  if (x < 1e-8) return -std::log(x);
  if (x < 0.5) {
    // ln π - ln|sin(πx)| - ln Γ(1-x)
    return (1.1447298858494002 - std::log(std::fabs(std::sin(3.141592653589793 * x)))) - ln_gamma(1.0 - x);
  }
  constexpr double c[9] = {
      0.9999999999998099,    676.5203681218851,     -1259.1392167224028,
      771.3234287776531,     -176.6150291621406,    12.507343278686905,
      -0.13857109526572012,  9.984369578019572e-06, 1.5056327351493116e-07,
  };
  const double a = x - 1.0;
  double b = c[1] / (1.0 + a) + c[0];
  for (int i = 2; i <= 8; ++i) b = b + c[i] / (static_cast<double>(i) + a);
  const double t = (7.0 + a) + 0.5;
  // 0.9189385332046727 is ln √(2π).
  return ((std::log(t) * (a + 0.5) + 0.9189385332046727) - t) + std::log(b);
}

struct NIGCache : costs::CacheSize {
  // Dimension-major prefix lists: entry (j, t) at j*(n+1) + t.
  std::vector<std::uint64_t> count_prefix;
  std::vector<double> sum_prefix;
  std::vector<double> sq_prefix;
  NIGPrior prior;
};

class CostNIGMarginal : public costs::ModelShape<CostNIGMarginal, NIGCache>, public costs::ParamsPerDimension<3> {
 public:
  static constexpr costs::ModelNames kNames{"nig_marginal", "CostNIGMarginal", "NIGCache"};

  explicit CostNIGMarginal(NIGPrior prior, ReproMode repro_mode = ReproMode::Balanced) noexcept
      : ModelShape(repro_mode), prior_(prior) {}

  const NIGPrior& prior() const noexcept { return prior_; }
  // The prior, before the common checks.
  Status validate_settings() const { return prior_.validate(); }
  Result<NIGCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const NIGCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    // Floor and ceiling of the posterior scale keep its logarithm finite.
    constexpr double kFloor = 2.2250738585072014e-308;  // 2^-1022
    constexpr double kCeiling = std::numeric_limits<double>::max();
    constexpr double kNegLn2Pi = -1.8378770664093453;
    const NIGPrior& p = cache.prior;
    // The prior's own terms, the same for every dimension.
    const double ln_gamma_alpha0 = ln_gamma(p.alpha0);
    const double ln_beta0 = std::log(p.beta0);
    const double ln_kappa0 = std::log(p.kappa0);
    const std::uint64_t stride = cache.n + 1;
    const std::uint64_t* counts = cache.count_prefix.data();
    const double* sums = cache.sum_prefix.data();
    const double* squares = cache.sq_prefix.data();
    double total = 0.0;
    for (std::uint64_t j = 0; j < cache.d; ++j, counts += stride, sums += stride, squares += stride) {
      const double m = static_cast<double>(counts[end] - counts[start]);
      const double s = sums[end] - sums[start];
      const double q = squares[end] - squares[start];
      // Rounding may push the centred sum of squares slightly below 0; a NaN
      // (squares that overflowed) is kept so the cost is reported as broken.
      double ss = q - s * s / m;
      if (!std::isnan(ss)) {
        if (!(ss > 0.0)) ss = 0.0;
        if (ss == std::numeric_limits<double>::infinity()) ss = kCeiling;
      }
      const double delta = s / m - p.mu0;
      const double kappa_n = p.kappa0 + m;
      const double alpha_n = p.alpha0 + m * 0.5;
      double beta_n = (ss * 0.5 + p.beta0) + p.kappa0 * m * delta * delta / (kappa_n + kappa_n);
      if (!std::isnan(beta_n)) {
        if (beta_n <= kFloor) beta_n = kFloor;
        if (beta_n == std::numeric_limits<double>::infinity()) beta_n = kCeiling;
      }
      double ell = ((ln_gamma(alpha_n) - ln_gamma_alpha0) + p.alpha0 * ln_beta0) - alpha_n * std::log(beta_n);
      ell = (ln_kappa0 - std::log(kappa_n)) * 0.5 + ell;
      ell = (m * 0.5) * kNegLn2Pi + ell;
      total = total + ell;
    }
    return -total;
  }

 private:
  NIGPrior prior_;
};

static_assert(CostModel<CostNIGMarginal>);

}  // namespace lunor
