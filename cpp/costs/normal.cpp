#include "costs/normal.hpp"

#include <algorithm>

namespace lunor {

namespace {

constexpr std::string_view kFullCovName = CostNormalFullCov::kNames.type_name;
constexpr int kFactorAttempts = 8;
constexpr double kRidgeFraction = 1e-6;

// Infinities become the largest finite values of their sign.
double clamp_infinite(double x) noexcept {
  if (x == HUGE_VAL) return costs::kVarianceCeiling;
  if (x == -HUGE_VAL) return -costs::kVarianceCeiling;
  return x;
}

// One workspace per thread: detections may run on several threads at once
// while the interpreter lock is released. Calls never nest on a thread.
std::vector<double>& full_cov_workspace() {
  thread_local std::vector<double> workspace;
  return workspace;
}

// In-place Cholesky factorisation of the d x d matrix `a` (lower triangle).
bool cholesky_in_place(double* a, std::uint64_t d) noexcept {
  for (std::uint64_t i = 0; i < d; ++i) {
    double* row_i = a + i * d;
    for (std::uint64_t j = 0; j <= i; ++j) {
      const double* row_j = a + j * d;
      double h = row_i[j];
      for (std::uint64_t q = 0; q < j; ++q) h = h - row_i[q] * row_j[q];
      if (j == i) {
        if (!std::isfinite(h) || h <= costs::kVarianceFloor) return false;
        row_i[i] = std::sqrt(h);
      } else {
        const double l = row_j[j];
        if (l <= costs::kVarianceFloor || !std::isfinite(l)) return false;
        const double ratio = h / l;
        if (!std::isfinite(ratio)) return false;
        row_i[j] = ratio;
      }
    }
  }
  return true;
}

}  // namespace

// ---- full covariance ----------------------------------------------------------

Result<NormalFullCovCache> CostNormalFullCov::precompute(const TimeSeriesView& view,
                                                         const CachePolicy& policy) const {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  LUNOR_TRY(
      costs::plan_cache(kFullCovName, kNames.cache_name, costs::planned_full_cov_bytes(n, d), n, d, policy));
  // The planned size fitted, so every product below fits as well.
  // Every pass over the series or a list asks the installed poll.
  PassPoll poll;
  const auto append_range = [&](std::vector<double>& to, const std::vector<double>& from) {
    return run_in_pieces(from.size(), poll, [&](std::uint64_t first, std::uint64_t last) {
      to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
                from.begin() + static_cast<std::ptrdiff_t>(last));
    });
  };
  std::vector<double> cells;
  cells.reserve(n * d);
  std::vector<double> column;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(costs::read_column(view, j, column));
    // Covariances do not change under a shift of a dimension; the prefix
    // sums keep their precision only near zero.
    LUNOR_TRY(costs::center_on_median(column));
    LUNOR_TRY(append_range(cells, column));
  }
  column = {};

  NormalFullCovCache cache;
  cache.n = n;
  cache.d = d;
  cache.sum_prefix.reserve((n + 1) * d);
  cache.cross_prefix.reserve((n + 1) * (d * (d + 1) / 2));
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(costs::append_prefix_sums(std::span<const double>(cells.data() + j * n, n), repro_mode_,
                                        cache.sum_prefix));
  }
  std::vector<double> products;
  LUNOR_TRY(grow_in_pieces(products, n, poll, [](std::uint64_t, std::uint64_t) {}));
  for (std::uint64_t a = 0; a < d; ++a) {
    const double* xa = cells.data() + a * n;
    for (std::uint64_t b = a; b < d; ++b) {
      const double* xb = cells.data() + b * n;
      LUNOR_TRY(run_in_pieces(n, poll, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first; t < last; ++t) products[t] = xa[t] * xb[t];
      }));
      LUNOR_TRY(costs::append_prefix_sums(products, repro_mode_, cache.cross_prefix));
    }
  }
  return cache;
}

std::optional<std::uint64_t> CostNormalFullCov::penalty_effective_params(std::uint64_t d) const noexcept {
  std::uint64_t d1 = 0;
  std::uint64_t v = 0;
  if (__builtin_add_overflow(d, std::uint64_t{1}, &d1)) return std::nullopt;
  if (__builtin_mul_overflow(d, d1, &v)) return std::nullopt;
  v /= 2;
  if (__builtin_add_overflow(v, d, &v)) return std::nullopt;
  if (__builtin_add_overflow(v, std::uint64_t{1}, &v)) return std::nullopt;
  return v;
}

double regularized_logdet_with_scratch(std::span<double> cov, std::span<double> scratch, std::uint64_t d,
                                       double ridge) {
  // A NaN ridge or entry means a broken covariance: passed on, not floored.
  if (std::isnan(ridge)) return ridge;
  const std::uint64_t cells = d * d;
  double b = std::max(ridge, costs::kVarianceFloor);
  double s = b;
  for (std::uint64_t k = 0; k < cells; ++k) {
    if (std::isfinite(cov[k])) s = std::max(s, std::fabs(cov[k]));
  }
  const double inv_s = 1.0 / s;
  for (std::uint64_t k = 0; k < cells; ++k) {
    const double x = cov[k] * inv_s;
    if (std::isnan(x)) return x;
    scratch[k] = clamp_infinite(x);
  }
  const double dd = static_cast<double>(d);
  for (int attempt = 0; attempt < kFactorAttempts; ++attempt) {
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(cells), cov.begin());
    const double jitter = std::max(inv_s * b, costs::kVarianceFloor);
    for (std::uint64_t i = 0; i < d; ++i) {
      const double x = scratch[i * d + i] + jitter;
      cov[i * d + i] = std::isnan(x) ? 0.0 : clamp_infinite(x);
    }
    if (cholesky_in_place(cov.data(), d)) {
      double t = 0.0;
      for (std::uint64_t i = 0; i < d; ++i) {
        const double diag = cov[i * d + i];
        t = t + (std::log(diag) + std::log(diag));
      }
      return std::log(s) * dd + t;
    }
    b = 10.0 * b;
  }
  if (std::isnan(b) || b <= costs::kVarianceFloor) {
    b = costs::kVarianceFloor;
  } else if (b == HUGE_VAL) {
    b = costs::kVarianceCeiling;
  }
  return std::log(b) * dd;
}

double costs::full_cov_multivariate_cost(const NormalFullCovCache& cache, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t d = cache.d;
  const std::uint64_t stride = cache.n + 1;
  const std::uint64_t cells = d * d;
  std::vector<double>& workspace = full_cov_workspace();
  if (workspace.size() < 2 * cells) workspace.resize(2 * cells, 0.0);
  const std::span<double> cov(workspace.data(), cells);
  const std::span<double> scratch(workspace.data() + cells, cells);

  const double m = static_cast<double>(end - start);
  // The means live in the second matrix until the log-determinant overwrites it.
  double* mu = scratch.data();
  for (std::uint64_t j = 0; j < d; ++j) {
    const double* sums = cache.sum_prefix.data() + j * stride;
    mu[j] = (sums[end] - sums[start]) / m;
  }
  double diag_sum = 0.0;
  const double* cross = cache.cross_prefix.data();
  for (std::uint64_t i = 0; i < d; ++i) {
    for (std::uint64_t k = i; k < d; ++k, cross += stride) {
      double c = (cross[end] - cross[start]) / m - mu[k] * mu[i];
      // A NaN covariance comes from overflowed sums: reported, not zeroed.
      if (std::isnan(c)) return c;
      c = clamp_infinite(c);
      cov[i * d + k] = c;
      cov[k * d + i] = c;
      if (k == i) diag_sum = diag_sum + std::max(c, costs::kVarianceFloor);
    }
  }
  const double dd = static_cast<double>(d);
  // The diagonal terms are floored and finite, so only d = 0 makes a NaN.
  double a = diag_sum / dd;
  if (std::isnan(a) || a <= costs::kVarianceFloor) {
    a = costs::kVarianceFloor;
  } else if (a == HUGE_VAL) {
    a = costs::kVarianceCeiling;
  }
  const double base = std::max(kRidgeFraction * a, costs::kVarianceFloor);
  const double factor = m < dd ? 1.0 + (dd - m) / dd : 1.0;
  double ridge = factor * base;
  if (!std::isfinite(ridge)) ridge = costs::kVarianceCeiling;
  return regularized_logdet_with_scratch(cov, scratch, d, ridge) * m;
}

std::size_t costs::full_cov_workspace_size() noexcept { return full_cov_workspace().size(); }

}  // namespace lunor
