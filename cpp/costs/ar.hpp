// The autoregressive cost: per dimension and segment, an autoregressive model
// of fixed order p with an intercept; the segment costs the number of
// predicted values times the log of the residual variance, summed over the
// dimensions. Order 1 is an exact least-squares fit read from prefix sums;
// higher orders keep the series and solve the Yule-Walker equations by the
// Levinson-Durbin recursion for every segment.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "costs/model.hpp"

namespace lunor {

struct ARCache : costs::CacheSize {
  // Order 1 only, dimension-major prefix lists: entry (j, t) at j*(n+1) + t.
  std::vector<double> sum_prefix;
  std::vector<double> sq_prefix;
  // Entry (j, t) is x(1,j)x(0,j) + ... + x(t-1,j)x(t-2,j).
  std::vector<double> lag_prefix;
  // Orders above 1 only, dimension-major: cell (t, j) at j*n + t.
  std::optional<std::vector<double>> series;
};

namespace costs {

// Working lists of the order-p fit (autocovariances and coefficients), kept
// per thread and reused so evaluations do not allocate.
struct ArScratch {
  std::vector<double> r;
  std::vector<double> phi;
};
inline ArScratch& ar_scratch() {
  thread_local ArScratch scratch;
  return scratch;
}

}  // namespace costs

class CostAR : public costs::ModelShape<CostAR, ARCache> {
 public:
  static constexpr costs::ModelNames kNames{"ar", "CostAR", "ARCache"};

  explicit CostAR(std::uint64_t order, ReproMode repro_mode = ReproMode::Balanced) noexcept
      : ModelShape(repro_mode), order_(order) {}

  std::uint64_t order() const noexcept { return order_; }
  // The order, before the common checks.
  Status validate_settings() const;
  Result<ARCache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;

  double segment_cost(const ARCache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    const std::uint64_t m = end - start;
    const std::uint64_t p = order_;
    // Too few rows to predict anything beyond the fitted parameters.
    if (m <= checked::saturating_add<std::uint64_t>(p, 1)) return 0.0;
    return p == 1 ? order_one_cost(cache, start, end) : yule_walker_cost(cache, start, end);
  }

  std::uint64_t penalty_params_per_segment() const noexcept { return checked::saturating_add<std::uint64_t>(order_, 2); }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    return costs::scaled_effective_params(d, penalty_params_per_segment());
  }

 private:
  // Residual variances are kept within [kVarianceFloor, largest double] so
  // every logarithm stays finite.
  static constexpr double kVarianceFloor = 2.220446049250313e-10;
  static constexpr double kVarianceCeiling = std::numeric_limits<double>::max();
  // Below this relative size a lagged variance or prediction error is zero.
  static constexpr double kRelativeZero = 7.105427357601002e-15;  // 2^-47

  static double clamp_variance(double v) {
    if (std::isnan(v) || v <= kVarianceFloor) return kVarianceFloor;
    if (v == std::numeric_limits<double>::infinity()) return kVarianceCeiling;
    return v;
  }

  // Least squares on the m-1 consecutive pairs (x(t-1), x(t)), each with its
  // own mean.
  static double order_one_cost(const ARCache& cache, std::uint64_t start, std::uint64_t end) {
    if (cache.sum_prefix.size() != (cache.n + 1) * cache.d) [[unlikely]] {
      invariant_failure("CostAR cache missing prefix sums for order=1");
    }
    const double h = static_cast<double>(end - start - 1);
    const std::uint64_t stride = cache.n + 1;
    const double* sums = cache.sum_prefix.data();
    const double* squares = cache.sq_prefix.data();
    const double* lags = cache.lag_prefix.data();
    double total = 0.0;
    for (std::uint64_t j = 0; j < cache.d; ++j, sums += stride, squares += stride, lags += stride) {
      const double sy = sums[end] - sums[start + 1];
      const double syy0 = squares[end] - squares[start + 1];
      const double sx = sums[end - 1] - sums[start];
      const double sxx0 = squares[end - 1] - squares[start];
      const double sx_sq_over_h = sx * sx / h;
      const double sxx = sxx0 - sx_sq_over_h;
      double syy = syy0 - sy * sy / h;
      if (!(syy > 0.0)) syy = 0.0;
      const double scale = std::fmax(std::fabs(sxx0), std::fabs(sx_sq_over_h));
      double rss = syy;
      if (sxx > std::fmax(scale, 1.0) * kRelativeZero || std::isnan(sxx)) {
        const double sxy = (lags[end] - lags[start + 1]) - sy * sx / h;
        rss = syy - sxy * sxy / sxx;
        if (!(rss > 0.0)) rss = 0.0;
      }
      // Otherwise the lagged values are constant to working precision and
      // explain nothing: the residual is the whole centred sum of squares.
      const double v = clamp_variance(rss / h);
      total = total + std::log(v) * h;
    }
    return total;
  }

  double yule_walker_cost(const ARCache& cache, std::uint64_t start, std::uint64_t end) const {
    if (!cache.series) [[unlikely]] invariant_failure("CostAR cache missing per-dimension series for order>1");
    const std::uint64_t m = end - start;
    const std::uint64_t p = order_;  // 1 < p < m - 1 here
    const double md = static_cast<double>(m);
    const double w = static_cast<double>(m - p);
    costs::ArScratch& scratch = costs::ar_scratch();
    if (scratch.r.size() < p + 1) scratch.r.resize(p + 1);
    if (scratch.phi.size() < p) scratch.phi.resize(p);
    double* r = scratch.r.data();
    double* phi = scratch.phi.data();
    double total = 0.0;
    for (std::uint64_t j = 0; j < cache.d; ++j) {
      const double* y = cache.series->data() + j * cache.n + start;
      double mean = 0.0;
      for (std::uint64_t t = 0; t < m; ++t) mean = mean + y[t];
      mean = mean / md;
      for (std::uint64_t k = 0; k <= p; ++k) {
        double acc = 0.0;
        for (std::uint64_t t = p; t < m; ++t) acc = acc + (y[t - k] - mean) * (y[t] - mean);
        r[k] = acc / w;
      }
      levinson_durbin(r, phi, p);
      double phi_sum = 0.0;
      for (std::uint64_t q = 0; q < p; ++q) phi_sum = phi_sum + phi[q];
      const double intercept = mean * (1.0 - phi_sum);
      double rss = 0.0;
      for (std::uint64_t t = p; t < m; ++t) {
        double prediction = intercept;
        for (std::uint64_t q = 0; q < p; ++q) prediction = prediction + phi[q] * y[t - 1 - q];
        const double residual = y[t] - prediction;
        rss = rss + residual * residual;
      }
      const double v = clamp_variance(rss / w);
      total = total + std::log(v) * w;
    }
    return total;
  }

  // Coefficients phi[0..p) from the autocovariances r[0..p]. A recursion that
  // meets a non-finite reflection or a vanishing prediction error stops with
  // the coefficients found so far.
  static void levinson_durbin(const double* r, double* phi, std::uint64_t p) {
    constexpr double kMaxReflection = 0.999999999999;
    constexpr double kMinShrink = 1e-12;
    for (std::uint64_t q = 0; q < p; ++q) phi[q] = 0.0;
    double e = r[0] > 0.0 ? r[0] : 0.0;
    const double tau = std::fmax(e, 1.0) * kRelativeZero;
    if (e <= tau) return;
    for (std::uint64_t i = 0; i < p; ++i) {
      double u = r[i + 1];
      for (std::uint64_t q = 0; q < i; ++q) u = u - phi[q] * r[i - q];
      double kappa = u / e;
      if (!std::isfinite(kappa)) return;
      if (std::fabs(kappa) >= 1.0) kappa = std::copysign(kMaxReflection, kappa);
      // phi'(q) = phi(q) - phi(i-1-q)*kappa, updated in place pairwise so
      // both sides read the old values.
      for (std::uint64_t q = 0, o = i; q < o; ++q) {
        --o;  // o = i-1-q
        if (q == o) {
          phi[q] = phi[q] - phi[q] * kappa;
        } else {
          const double a = phi[q];
          const double b = phi[o];
          phi[q] = a - b * kappa;
          phi[o] = b - a * kappa;
        }
      }
      phi[i] = kappa;
      if (i + 1 == p) return;
      e = e * std::fmax(1.0 - kappa * kappa, kMinShrink);
      if (e <= tau) return;
    }
  }

  std::uint64_t order_;
};

static_assert(CostModel<CostAR>);

}  // namespace lunor
