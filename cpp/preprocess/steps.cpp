#include "preprocess/steps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace lunor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this magnitude a determinant or pivot counts as singular: 2^-52.
constexpr double kSingular = 2.220446049250313e-16;

// Ascending IEEE total order for values that are not NaN: only the two zeros
// differ from `<`, and -0.0 comes first.
bool total_less(double a, double b) {
  if (a < b) return true;
  if (b < a) return false;
  return std::signbit(a) && !std::signbit(b);
}

void sort_total(std::vector<double>& v) { std::sort(v.begin(), v.end(), total_less); }

}  // namespace

std::optional<double> median_of_slice(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return values[0];
  std::vector<double> sorted(values.begin(), values.end());
  sort_total(sorted);
  const std::size_t m = sorted.size();
  if (m % 2 == 1) return sorted[m / 2];
  return (sorted[m / 2 - 1] + sorted[m / 2]) * 0.5;
}

std::vector<double> centered_moving_average_ignore_nan(std::span<const double> series, std::uint64_t window) {
  const std::size_t len = series.size();
  const std::uint64_t h = window / 2;
  std::vector<double> out(len, kNaN);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t lo = i >= h ? i - h : 0;
    // i + h + 1 clipped to len without forming a sum that could wrap.
    const std::size_t hi = (len - i - 1 > h) ? i + h + 1 : len;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      if (!std::isnan(series[k])) {
        sum += series[k];
        ++count;
      }
    }
    if (count > 0) out[i] = sum / static_cast<double>(count);
  }
  return out;
}

std::string detrend_method_debug(const DetrendMethod& method) {
  if (const auto* p = std::get_if<DetrendPolynomial>(&method)) {
    return text::format("Polynomial {{ degree: {} }}", p->degree);
  }
  return "Linear";
}

namespace preprocess_steps {

namespace {

using text::format;

// The present cells of column j as row indices and values, in row order.
struct Column {
  std::vector<double> t;
  std::vector<double> x;
};

Column present_cells(const std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t j) {
  Column c;
  for (std::uint64_t t = 0; t < n; ++t) {
    const double v = values[t * d + j];
    if (!std::isnan(v)) {
      c.t.push_back(static_cast<double>(t));
      c.x.push_back(v);
    }
  }
  return c;
}

std::vector<double> present_values(const std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                   std::uint64_t j) {
  std::vector<double> out;
  for (std::uint64_t t = 0; t < n; ++t) {
    const double v = values[t * d + j];
    if (!std::isnan(v)) out.push_back(v);
  }
  return out;
}

Status detrend_linear(std::vector<double>& values, std::uint64_t n, std::uint64_t d) {
  for (std::uint64_t j = 0; j < d; ++j) {
    const Column c = present_cells(values, n, d, j);
    const std::size_t m = c.x.size();
    if (m == 0) continue;
    if (m == 1) {
      return LunorError::invalid_input(format("detrend linear requires at least 2 valid samples for dimension {}", j));
    }
    double st = 0.0;
    double sx = 0.0;
    double stt = 0.0;
    double stx = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      st += c.t[i];
      sx += c.x[i];
      stt += c.t[i] * c.t[i];
      stx += c.t[i] * c.x[i];
    }
    const double mf = static_cast<double>(m);
    const double det = stt * mf - st * st;
    if (!std::isfinite(det) || std::fabs(det) <= kSingular) {
      return LunorError::invalid_input(format("detrend linear is ill-conditioned for dimension {}", j));
    }
    const double slope = (stx * mf - st * sx) / det;
    const double intercept = (sx - st * slope) / mf;
    for (std::uint64_t t = 0; t < n; ++t) {
      double& v = values[t * d + j];
      if (!std::isnan(v)) v = v - (static_cast<double>(t) * slope + intercept);
    }
  }
  return {};
}

Status detrend_polynomial(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t g) {
  // Validation keeps g in 1..=3, so the system is at most 4x4.
  if (g < 1 || g > 3) invariant_failure("polynomial detrend degree outside 1..=3 after validation");
  const std::size_t w = static_cast<std::size_t>(g) + 1;
  for (std::uint64_t j = 0; j < d; ++j) {
    const Column c = present_cells(values, n, d, j);
    const std::size_t m = c.x.size();
    if (m == 0) continue;
    if (m < w) {
      return LunorError::invalid_input(
          format("detrend polynomial degree {} requires at least {} valid samples for dimension {}", g, w, j));
    }
    // Normal equations on raw powers of t.
    std::array<std::array<double, 4>, 4> a{};
    std::array<double, 4> b{};
    for (std::size_t i = 0; i < m; ++i) {
      std::array<double, 7> p{};
      p[0] = 1.0;
      for (std::size_t k = 0; k < 2 * g; ++k) p[k + 1] = c.t[i] * p[k];
      for (std::size_t r = 0; r < w; ++r) {
        b[r] += c.x[i] * p[r];
        for (std::size_t col = 0; col < w; ++col) a[r][col] += p[r + col];
      }
    }
    // Gauss-Jordan elimination with partial pivoting; the earliest row wins a
    // tie of magnitudes.
    for (std::size_t col = 0; col < w; ++col) {
      std::size_t pivot_row = col;
      double best = std::fabs(a[col][col]);
      for (std::size_t r = col + 1; r < w; ++r) {
        const double mag = std::fabs(a[r][col]);
        if (mag > best) {
          best = mag;
          pivot_row = r;
        }
      }
      if (!std::isfinite(best) || best <= kSingular) {
        return LunorError::invalid_input(
            format("detrend polynomial degree {} is ill-conditioned for dimension {}", g, j));
      }
      if (pivot_row != col) {
        std::swap(a[col], a[pivot_row]);
        std::swap(b[col], b[pivot_row]);
      }
      const double pivot = a[col][col];
      for (std::size_t k = col; k < w; ++k) a[col][k] = a[col][k] / pivot;
      b[col] = b[col] / pivot;
      for (std::size_t r = 0; r < w; ++r) {
        if (r == col) continue;
        const double f = a[r][col];
        if (f == 0.0) continue;
        for (std::size_t k = col; k < w; ++k) a[r][k] = a[r][k] - a[col][k] * f;
        b[r] = b[r] - f * b[col];
      }
    }
    for (std::uint64_t t = 0; t < n; ++t) {
      double& v = values[t * d + j];
      if (std::isnan(v)) continue;
      const double tf = static_cast<double>(t);
      double fit = 0.0;
      double power = 1.0;
      for (std::size_t k = 0; k < w; ++k) {
        fit = fit + b[k] * power;
        power = power * tf;
      }
      v = v - fit;
    }
  }
  return {};
}

Status differencing(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t p) {
  if (p >= n) {
    return LunorError::invalid_input(
        format("deseasonalize differencing requires period < n, got period={}, n={}", p, n));
  }
  // Differences come from the copy, so no cell is differenced twice.
  const std::vector<double> copy = values;
  for (std::uint64_t t = p; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      const double cur = copy[t * d + j];
      const double prev = copy[(t - p) * d + j];
      values[t * d + j] = (std::isnan(cur) || std::isnan(prev)) ? kNaN : cur - prev;
    }
  }
  return {};
}

std::uint64_t stl_trend_window(std::uint64_t p, std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t two_p1 = p > (kMax - 1) / 2 ? kMax : 2 * p + 1;
  const std::uint64_t n_odd = n % 2 == 1 ? n : n - 1;
  return std::max<std::uint64_t>(3, std::min(two_p1, n_odd));
}

Result<std::uint64_t> stl_like(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t p) {
  if (p >= n) {
    return LunorError::invalid_input(format("deseasonalize stl_like requires period < n, got period={}, n={}", p, n));
  }
  const std::uint64_t w = stl_trend_window(p, n);
  const double pf = static_cast<double>(p);
  std::vector<double> x(n);
  std::vector<double> detrended(n);
  std::vector<double> adjusted(n);
  std::vector<double> sums(p);
  std::vector<std::uint64_t> counts(p);
  std::vector<double> seasonal(p);
  for (std::uint64_t j = 0; j < d; ++j) {
    for (std::uint64_t t = 0; t < n; ++t) x[t] = values[t * d + j];
    std::vector<double> trend = centered_moving_average_ignore_nan(x, w);
    for (int pass = 0; pass < 2; ++pass) {
      // The second pass measures the seasonal means against the trend of the
      // column deseasonalized by the first.
      if (pass == 1) trend = centered_moving_average_ignore_nan(adjusted, w);
      for (std::uint64_t t = 0; t < n; ++t) {
        detrended[t] = (std::isnan(x[t]) || std::isnan(trend[t])) ? kNaN : x[t] - trend[t];
      }
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(counts.begin(), counts.end(), 0);
      for (std::uint64_t t = 0; t < n; ++t) {
        if (std::isnan(detrended[t])) continue;
        sums[t % p] += detrended[t];
        ++counts[t % p];
      }
      double centre = 0.0;
      for (std::uint64_t k = 0; k < p; ++k) {
        seasonal[k] = counts[k] > 0 ? sums[k] / static_cast<double>(counts[k]) : 0.0;
        centre += seasonal[k];
      }
      centre = centre / pf;
      for (std::uint64_t k = 0; k < p; ++k) seasonal[k] = seasonal[k] - centre;
      for (std::uint64_t t = 0; t < n; ++t) {
        adjusted[t] = std::isnan(x[t]) ? kNaN : x[t] - seasonal[t % p];
      }
    }
    for (std::uint64_t t = 0; t < n; ++t) values[t * d + j] = adjusted[t];
  }
  return w;
}

// Index of quantile q among m sorted values (m >= 1).
std::size_t quantile_index(double q, std::size_t m) {
  if (q <= 0.0) return 0;
  if (q >= 1.0) return m - 1;
  const double k = std::ceil(q * static_cast<double>(m));
  std::uint64_t ki = 0;
  if (k >= 18446744073709551616.0) {
    ki = std::numeric_limits<std::uint64_t>::max();
  } else if (k > 0.0) {
    ki = static_cast<std::uint64_t>(k);
  }
  ki = ki > 0 ? ki - 1 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(ki, m - 1));
}

}  // namespace

Result<StepReport> detrend(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                           const DetrendMethod& method) {
  if (const auto* poly = std::get_if<DetrendPolynomial>(&method)) {
    LUNOR_TRY(detrend_polynomial(values, n, d, poly->degree));
  } else {
    LUNOR_TRY(detrend_linear(values, n, d));
  }
  return StepReport{"detrend", {format("method={}", detrend_method_debug(method))}};
}

Result<StepReport> deseasonalize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                 const DeseasonalizeMethod& method) {
  if (const auto* diff = std::get_if<DeseasonalizeDifferencing>(&method)) {
    LUNOR_TRY(differencing(values, n, d, diff->period));
    return StepReport{"deseasonalize", {format("differencing period={}; warmup prefix [0, {}) left unchanged",
                                               diff->period, diff->period)}};
  }
  const std::uint64_t p = std::get<DeseasonalizeStlLike>(method).period;
  LUNOR_ASSIGN(const std::uint64_t w, stl_like(values, n, d, p));
  return StepReport{"deseasonalize",
                    {format("method=stl_like, period={}, trend_window={}, iterations={}", p, w, 2)}};
}

Result<StepReport> winsorize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                             const WinsorizeConfig& config) {
  for (std::uint64_t j = 0; j < d; ++j) {
    std::vector<double> sorted = present_values(values, n, d, j);
    const std::size_t m = sorted.size();
    if (m == 0) continue;
    sort_total(sorted);
    const double lo = sorted[quantile_index(config.lower_quantile, m)];
    const double hi = sorted[quantile_index(config.upper_quantile, m)];
    for (std::uint64_t t = 0; t < n; ++t) {
      double& v = values[t * d + j];
      if (std::isnan(v)) continue;
      // A cell equal to a clamp value keeps its own bits.
      if (v < lo) v = lo;
      if (v > hi) v = hi;
    }
  }
  return StepReport{"winsorize", {format("lower_quantile={}, upper_quantile={}", config.lower_quantile,
                                         config.upper_quantile)}};
}

Result<StepReport> robust_scale(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                const RobustScaleConfig& config) {
  for (std::uint64_t j = 0; j < d; ++j) {
    std::vector<double> xs = present_values(values, n, d, j);
    if (xs.empty()) continue;
    const double med = *median_of_slice(xs);
    std::vector<double> dev(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) dev[i] = std::fabs(xs[i] - med);
    const double mad = *median_of_slice(dev);
    const double s = mad * config.normal_consistency;
    const double scale = (std::isnan(s) || s < config.mad_epsilon) ? config.mad_epsilon : s;
    if (!(std::isfinite(scale) && scale > 0.0)) {
      return LunorError::invalid_input(format("robust scaling produced invalid scale for dimension {}: {}", j, scale));
    }
    for (std::uint64_t t = 0; t < n; ++t) {
      double& v = values[t * d + j];
      if (!std::isnan(v)) v = (v - med) / scale;
    }
  }
  return StepReport{"robust_scale", {format("mad_epsilon={}, normal_consistency={}", config.mad_epsilon,
                                            config.normal_consistency)}};
}

}  // namespace preprocess_steps
}  // namespace lunor
