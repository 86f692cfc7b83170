#include "preprocess/steps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/order_select.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this magnitude a determinant or pivot counts as singular: 2^-52.
constexpr double kSingular = 2.220446049250313e-16;

// Runs `body(i)` for i in [0, count) in pieces that ask `poll`.
template <class Body>
Status each_index(std::uint64_t count, PassPoll& poll, Body&& body) {
  return run_in_pieces(count, poll, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) body(i);
  });
}

// The median of the values (or of their distances from `*centre`) as a
// sorted copy gives it: the middle value, or (a + b) * 0.5 of the two middle
// ones. At least one value.
Result<double> median_of(order_select::Spaced values, const double* centre, PassPoll& poll) {
  const std::size_t hi = values.size / 2;
  const std::size_t lo = values.size % 2 == 1 ? hi : hi - 1;
  LUNOR_ASSIGN(const auto middle, centre != nullptr ? order_select::select_two_distances(values, *centre, lo, hi, poll)
                                                    : order_select::select_two(values, lo, hi, poll));
  return lo == hi ? middle.second : (middle.first + middle.second) * 0.5;
}

// Positions summed side by side over full windows. Each position keeps its
// own sum, taken in the same order as alone; only the work of neighbouring
// positions is interleaved, so the sums do not wait on each other.
constexpr std::size_t kLanes = 8;

// The windows of positions [i, i + kLanes), all within the series, starting
// at `from` (the first entry of position i's window) and `entries` long.
// A NaN entry adds +0 in place of being skipped: a sum that starts from +0
// and rounds to nearest is never -0, so adding +0 leaves it as it is.
template <bool MayHoldNaN>
void lane_means(const double* from, std::uint64_t entries, double* out) {
  std::array<double, kLanes> sum{};
  std::array<std::uint64_t, kLanes> count{};
  for (std::uint64_t k = 0; k < entries; ++k) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double v = from[k + l];
      if constexpr (MayHoldNaN) {
        const bool present = !std::isnan(v);
        sum[l] += present ? v : 0.0;
        count[l] += present ? 1 : 0;
      } else {
        sum[l] += v;
      }
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    if constexpr (MayHoldNaN) {
      out[l] = count[l] > 0 ? sum[l] / static_cast<double>(count[l]) : kNaN;
    } else {
      out[l] = sum[l] / static_cast<double>(entries);
    }
  }
}

Result<std::vector<double>> moving_average_asking(std::span<const double> series, std::uint64_t window,
                                                  PassPoll& poll) {
  const std::size_t len = series.size();
  const std::uint64_t h = window / 2;
  bool may_hold_nan = false;
  LUNOR_TRY(each_index(len, poll, [&](std::uint64_t i) { may_hold_nan |= std::isnan(series[i]); }));
  // Positions whose window lies within the series, [h, len - h), if any.
  const bool has_full = h < len && len - h > h;
  const std::uint64_t full_first = h;
  const std::uint64_t full_last = has_full ? len - h : 0;
  const std::uint64_t full_entries = has_full ? 2 * h + 1 : 0;
  const auto one_position = [&](std::uint64_t i) {
    const std::uint64_t lo = i >= h ? i - h : 0;
    // i + h + 1 clipped to len without forming a sum that could wrap.
    const std::uint64_t hi = (len - i - 1 > h) ? i + h + 1 : len;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::uint64_t k = lo; k < hi; ++k) {
      if (!std::isnan(series[k])) {
        sum += series[k];
        ++count;
      }
    }
    return count > 0 ? sum / static_cast<double>(count) : kNaN;
  };
  std::vector<double> out;
  out.reserve(len);
  // Each position sums at most min(2h + 1, len) entries. A piece holds
  // about kPassPiece entries' work, and whole blocks of lanes even where the
  // windows are long.
  const std::uint64_t width = std::max<std::uint64_t>(1, h >= len ? len : std::min<std::uint64_t>(2 * h + 1, len));
  const std::uint64_t piece = std::max<std::uint64_t>(kLanes, kPassPiece / width / kLanes * kLanes);
  const auto pause = [&](std::uint64_t positions) { return poll.piece_done(positions * width); };
  LUNOR_TRY(run_in_pieces(len, piece, [&](std::uint64_t first, std::uint64_t last) {
    out.resize(last);
    std::uint64_t i = first;
    while (i < last) {
      if (has_full && i >= full_first && last - i >= kLanes && i + kLanes <= full_last) {
        const double* from = series.data() + (i - h);
        if (may_hold_nan) {
          lane_means<true>(from, full_entries, out.data() + i);
        } else {
          lane_means<false>(from, full_entries, out.data() + i);
        }
        i += kLanes;
      } else {
        out[i] = one_position(i);
        ++i;
      }
    }
  }, pause));
  return out;
}

}  // namespace

Result<std::optional<double>> median_of_slice(std::span<const double> values) {
  if (values.empty()) return std::optional<double>();
  PassPoll poll;
  LUNOR_ASSIGN(const double median, median_of(order_select::Spaced{values.data(), values.size(), 1}, nullptr, poll));
  return std::optional<double>(median);
}

Result<std::vector<double>> centered_moving_average_ignore_nan(std::span<const double> series, std::uint64_t window) {
  PassPoll poll;
  return moving_average_asking(series, window, poll);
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

Result<Column> present_cells(const std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t j,
                             PassPoll& poll) {
  Column c;
  // Reserved whole: growing by copies would copy a long column unasked.
  c.t.reserve(n);
  c.x.reserve(n);
  LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) {
    const double v = values[t * d + j];
    if (!std::isnan(v)) {
      c.t.push_back(static_cast<double>(t));
      c.x.push_back(v);
    }
  }));
  return c;
}

Result<std::vector<double>> present_values(const std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                           std::uint64_t j, PassPoll& poll) {
  std::vector<double> out;
  out.reserve(n);
  LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) {
    const double v = values[t * d + j];
    if (!std::isnan(v)) out.push_back(v);
  }));
  return out;
}

// The present values of column j: the column itself where it holds no NaN,
// else a copy of them in `copy`.
Result<order_select::Spaced> present_column(const std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                            std::uint64_t j, std::vector<double>& copy, PassPoll& poll) {
  bool missing = false;
  LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) { missing |= std::isnan(values[t * d + j]); }));
  if (!missing) return order_select::Spaced{values.data() + j, n, d};
  LUNOR_ASSIGN(copy, present_values(values, n, d, j, poll));
  return order_select::Spaced{copy.data(), copy.size(), 1};
}

// `change(v)` applied to every present cell of column j.
template <class Change>
Status change_present(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t j, PassPoll& poll,
                      Change&& change) {
  return each_index(n, poll, [&](std::uint64_t t) {
    double& v = values[t * d + j];
    if (!std::isnan(v)) v = change(v, t);
  });
}

Status detrend_linear(std::vector<double>& values, std::uint64_t n, std::uint64_t d, PassPoll& poll) {
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_ASSIGN(const Column c, present_cells(values, n, d, j, poll));
    const std::size_t m = c.x.size();
    if (m == 0) continue;
    if (m == 1) {
      return LunorError::invalid_input(format("detrend linear requires at least 2 valid samples for dimension {}", j));
    }
    double st = 0.0;
    double sx = 0.0;
    double stt = 0.0;
    double stx = 0.0;
    LUNOR_TRY(each_index(m, poll, [&](std::uint64_t i) {
      st += c.t[i];
      sx += c.x[i];
      stt += c.t[i] * c.t[i];
      stx += c.t[i] * c.x[i];
    }));
    const double mf = static_cast<double>(m);
    const double det = stt * mf - st * st;
    if (!std::isfinite(det) || std::fabs(det) <= kSingular) {
      return LunorError::invalid_input(format("detrend linear is ill-conditioned for dimension {}", j));
    }
    const double slope = (stx * mf - st * sx) / det;
    const double intercept = (sx - st * slope) / mf;
    LUNOR_TRY(change_present(values, n, d, j, poll, [&](double v, std::uint64_t t) {
      return v - (static_cast<double>(t) * slope + intercept);
    }));
  }
  return {};
}

Status detrend_polynomial(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t g,
                          PassPoll& poll) {
  // Validation keeps g in 1..=3, so the system is at most 4x4.
  if (g < 1 || g > 3) invariant_failure("polynomial detrend degree outside 1..=3 after validation");
  const std::size_t w = static_cast<std::size_t>(g) + 1;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_ASSIGN(const Column c, present_cells(values, n, d, j, poll));
    const std::size_t m = c.x.size();
    if (m == 0) continue;
    if (m < w) {
      return LunorError::invalid_input(
          format("detrend polynomial degree {} requires at least {} valid samples for dimension {}", g, w, j));
    }
    // Normal equations on raw powers of t.
    std::array<std::array<double, 4>, 4> a{};
    std::array<double, 4> b{};
    LUNOR_TRY(each_index(m, poll, [&](std::uint64_t i) {
      std::array<double, 7> p{};
      p[0] = 1.0;
      for (std::size_t k = 0; k < 2 * g; ++k) p[k + 1] = c.t[i] * p[k];
      for (std::size_t r = 0; r < w; ++r) {
        b[r] += c.x[i] * p[r];
        for (std::size_t col = 0; col < w; ++col) a[r][col] += p[r + col];
      }
    }));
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
    LUNOR_TRY(change_present(values, n, d, j, poll, [&](double v, std::uint64_t t) {
      const double tf = static_cast<double>(t);
      double fit = 0.0;
      double power = 1.0;
      for (std::size_t k = 0; k < w; ++k) {
        fit = fit + b[k] * power;
        power = power * tf;
      }
      return v - fit;
    }));
  }
  return {};
}

Status differencing(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t p,
                    PassPoll& poll) {
  if (p >= n) {
    return LunorError::invalid_input(
        format("deseasonalize differencing requires period < n, got period={}, n={}", p, n));
  }
  // Rows are differenced from the last one down, so row t - p still holds
  // its own value when row t takes it: no cell is differenced twice, and no
  // copy of the series is needed.
  return run_rows_in_pieces(n - p, d, poll, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint64_t t = n - 1 - i;
      for (std::uint64_t j = 0; j < d; ++j) {
        const double cur = values[t * d + j];
        const double prev = values[(t - p) * d + j];
        values[t * d + j] = (std::isnan(cur) || std::isnan(prev)) ? kNaN : cur - prev;
      }
    }
  });
}

std::uint64_t stl_trend_window(std::uint64_t p, std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t two_p1 = p > (kMax - 1) / 2 ? kMax : 2 * p + 1;
  const std::uint64_t n_odd = n % 2 == 1 ? n : n - 1;
  return std::max<std::uint64_t>(3, std::min(two_p1, n_odd));
}

// Runs `body(t, t mod p)` for the rows t in [0, n) in pieces that ask
// `poll`; the phase is counted along, not divided out for every row.
template <class Body>
Status each_phase(std::uint64_t n, std::uint64_t p, PassPoll& poll, Body&& body) {
  return run_in_pieces(n, poll, [&](std::uint64_t first, std::uint64_t last) {
    std::uint64_t k = first % p;
    for (std::uint64_t t = first; t < last; ++t) {
      body(t, k);
      if (++k == p) k = 0;
    }
  });
}

Result<std::uint64_t> stl_like(std::vector<double>& values, std::uint64_t n, std::uint64_t d, std::uint64_t p,
                               PassPoll& poll) {
  if (p >= n) {
    return LunorError::invalid_input(format("deseasonalize stl_like requires period < n, got period={}, n={}", p, n));
  }
  const std::uint64_t w = stl_trend_window(p, n);
  const double pf = static_cast<double>(p);
  // Series-long lists are first written in pieces too.
  std::vector<double> x;
  std::vector<double> detrended;
  std::vector<double> adjusted;
  std::vector<double> sums;
  std::vector<std::uint64_t> counts;
  std::vector<double> seasonal;
  const auto nothing = [](std::uint64_t, std::uint64_t) {};
  for (auto* list : {&x, &detrended, &adjusted}) LUNOR_TRY(grow_in_pieces(*list, n, poll, nothing));
  for (auto* list : {&sums, &seasonal}) LUNOR_TRY(grow_in_pieces(*list, p, poll, nothing));
  LUNOR_TRY(grow_in_pieces(counts, p, poll, nothing));
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) { x[t] = values[t * d + j]; }));
    LUNOR_ASSIGN(std::vector<double> trend, moving_average_asking(x, w, poll));
    for (int pass = 0; pass < 2; ++pass) {
      // The second pass measures the seasonal means against the trend of the
      // column deseasonalized by the first.
      if (pass == 1) {
        LUNOR_ASSIGN(trend, moving_average_asking(adjusted, w, poll));
      }
      LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) {
        detrended[t] = (std::isnan(x[t]) || std::isnan(trend[t])) ? kNaN : x[t] - trend[t];
      }));
      LUNOR_TRY(each_index(p, poll, [&](std::uint64_t k) {
        sums[k] = 0.0;
        counts[k] = 0;
      }));
      LUNOR_TRY(each_phase(n, p, poll, [&](std::uint64_t t, std::uint64_t k) {
        if (std::isnan(detrended[t])) return;
        sums[k] += detrended[t];
        ++counts[k];
      }));
      double centre = 0.0;
      LUNOR_TRY(each_index(p, poll, [&](std::uint64_t k) {
        seasonal[k] = counts[k] > 0 ? sums[k] / static_cast<double>(counts[k]) : 0.0;
        centre += seasonal[k];
      }));
      centre = centre / pf;
      LUNOR_TRY(each_index(p, poll, [&](std::uint64_t k) { seasonal[k] = seasonal[k] - centre; }));
      LUNOR_TRY(each_phase(n, p, poll, [&](std::uint64_t t, std::uint64_t k) {
        adjusted[t] = std::isnan(x[t]) ? kNaN : x[t] - seasonal[k];
      }));
    }
    LUNOR_TRY(each_index(n, poll, [&](std::uint64_t t) { values[t * d + j] = adjusted[t]; }));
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
                           const DetrendMethod& method, PassPoll& poll) {
  if (const auto* poly = std::get_if<DetrendPolynomial>(&method)) {
    LUNOR_TRY(detrend_polynomial(values, n, d, poly->degree, poll));
  } else {
    LUNOR_TRY(detrend_linear(values, n, d, poll));
  }
  return StepReport{"detrend", {format("method={}", detrend_method_debug(method))}};
}

Result<StepReport> deseasonalize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                 const DeseasonalizeMethod& method, PassPoll& poll) {
  if (const auto* diff = std::get_if<DeseasonalizeDifferencing>(&method)) {
    LUNOR_TRY(differencing(values, n, d, diff->period, poll));
    return StepReport{"deseasonalize", {format("differencing period={}; warmup prefix [0, {}) left unchanged",
                                               diff->period, diff->period)}};
  }
  const std::uint64_t p = std::get<DeseasonalizeStlLike>(method).period;
  LUNOR_ASSIGN(const std::uint64_t w, stl_like(values, n, d, p, poll));
  return StepReport{"deseasonalize",
                    {format("method=stl_like, period={}, trend_window={}, iterations={}", p, w, 2)}};
}

Result<StepReport> winsorize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                             const WinsorizeConfig& config, PassPoll& poll) {
  std::vector<double> copy;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_ASSIGN(const order_select::Spaced present, present_column(values, n, d, j, copy, poll));
    const std::size_t m = present.size;
    if (m == 0) continue;
    // The clamp values are the elements of a sorted copy at the two quantile
    // indexes, found by selection; validation keeps lower < upper, so the
    // lower index is never above the upper one.
    LUNOR_ASSIGN(const auto clamp,
                 order_select::select_two(present, quantile_index(config.lower_quantile, m),
                                          quantile_index(config.upper_quantile, m), poll));
    const auto [lo, hi] = clamp;
    LUNOR_TRY(change_present(values, n, d, j, poll, [&](double v, std::uint64_t) {
      // A cell equal to a clamp value keeps its own bits.
      if (v < lo) v = lo;
      if (v > hi) v = hi;
      return v;
    }));
  }
  return StepReport{"winsorize", {format("lower_quantile={}, upper_quantile={}", config.lower_quantile,
                                         config.upper_quantile)}};
}

Result<StepReport> robust_scale(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                const RobustScaleConfig& config, PassPoll& poll) {
  std::vector<double> copy;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_ASSIGN(const order_select::Spaced present, present_column(values, n, d, j, copy, poll));
    if (present.size == 0) continue;
    LUNOR_ASSIGN(const double med, median_of(present, nullptr, poll));
    // The deviations |x - med| are computed as the selection reads them.
    LUNOR_ASSIGN(const double mad, median_of(present, &med, poll));
    const double s = mad * config.normal_consistency;
    const double scale = (std::isnan(s) || s < config.mad_epsilon) ? config.mad_epsilon : s;
    if (!(std::isfinite(scale) && scale > 0.0)) {
      return LunorError::invalid_input(format("robust scaling produced invalid scale for dimension {}: {}", j, scale));
    }
    LUNOR_TRY(change_present(values, n, d, j, poll, [&](double v, std::uint64_t) { return (v - med) / scale; }));
  }
  return StepReport{"robust_scale", {format("mad_epsilon={}, normal_consistency={}", config.mad_epsilon,
                                            config.normal_consistency)}};
}

}  // namespace preprocess_steps
}  // namespace lunor
