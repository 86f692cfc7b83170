/*
 * Checks a preprocessing configuration and applies it to a view. The view's cells are first copied
 * into an owned row-major buffer of doubles, with a byte mask marking missing cells. The set steps
 * then run in a fixed order (detrend, deseasonalize, winsorize, robust scale), each editing the
 * values in place and adding a report. The time index is copied along with the data. One PassPoll
 * is shared by the flattening and every step. as_view lends the owned buffers back as a
 * C-contiguous f64 view, so the series must outlive that view.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/execution_context.hpp"
#include "core/text.hpp"
#include "preprocess/preprocess.hpp"
#include "preprocess/steps.hpp"

namespace lunor {

namespace {

using text::format;

// Steps that are not set are skipped, and the first failing check is returned. For detrending,
// only the polynomial degree is checked.
Status validate_config(const PreprocessConfig& c) {
  if (c.detrend) {
    if (const auto* p = std::get_if<DetrendPolynomial>(&*c.detrend)) {
      if (p->degree < 1 || p->degree > 3) {
        return LunorError::invalid_input(format("DetrendMethod::Polynomial degree must be in 1..=3, got {}", p->degree));
      }
    }
  }
  if (c.deseasonalize) {
    if (const auto* s = std::get_if<DeseasonalizeStlLike>(&*c.deseasonalize)) {
      if (s->period < 2) {
        return LunorError::invalid_input(format("Deseasonalize stl_like period must be >= 2, got {}", s->period));
      }
    } else if (std::get<DeseasonalizeDifferencing>(*c.deseasonalize).period == 0) {
      return LunorError::invalid_input("Deseasonalize differencing period must be >= 1");
    }
  }
  if (c.winsorize) {
    const double lo = c.winsorize->lower_quantile;
    const double hi = c.winsorize->upper_quantile;
    // A NaN quantile fails here, before the order checks below, where every comparison with NaN
    // would be false and would let it through.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
      return LunorError::invalid_input("Winsorize quantiles must be finite values");
    }
    if (lo < 0.0 || hi > 1.0) {
      return LunorError::invalid_input(
          format("Winsorize quantiles must satisfy 0.0 <= lower <= upper <= 1.0, got lower={}, upper={}", lo, hi));
    }
    // Equal bounds fail here even though they pass the range check: lower=0.5, upper=0.5 is
    // refused.
    if (lo >= hi) {
      return LunorError::invalid_input(
          format("Winsorize quantiles must satisfy lower < upper, got lower={}, upper={}", lo, hi));
    }
  }
  if (c.robust_scale) {
    const double eps = c.robust_scale->mad_epsilon;
    const double cons = c.robust_scale->normal_consistency;
    // The condition is written as a negation, so a NaN epsilon is also refused.
    if (!(std::isfinite(eps) && eps > 0.0)) {
      return LunorError::invalid_input(format("Robust scaling mad_epsilon must be finite and > 0, got {}", eps));
    }
    if (!(std::isfinite(cons) && cons > 0.0)) {
      return LunorError::invalid_input(
          format("Robust scaling normal_consistency must be finite and > 0, got {}", cons));
    }
  }
  return {};
}

// Storage index of cell (t, j) in a view's buffer of `len` values, every
// overflow and every reach outside the buffer reported in its own words.
Result<std::uint64_t> source_index(const MemoryLayout& layout, std::uint64_t n, std::uint64_t d, std::uint64_t t,
                                   std::uint64_t j, std::uint64_t len) {
  // Worked indices with n=10, d=3, t=2, j=1: the C layout gives 2*3+1=7, and the F layout gives
  // 1*10+2=12.
  std::uint64_t idx = 0;
  if (std::holds_alternative<CContiguous>(layout)) {
    if (__builtin_mul_overflow(t, d, &idx) || __builtin_add_overflow(idx, j, &idx)) {
      return LunorError::invalid_input("C-layout index overflow in preprocessing");
    }
  } else if (std::holds_alternative<FContiguous>(layout)) {
    if (__builtin_mul_overflow(j, n, &idx) || __builtin_add_overflow(idx, t, &idx)) {
      return LunorError::invalid_input("F-layout index overflow in preprocessing");
    }
  } else {
    const auto& s = std::get<Strided>(layout);
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // `t` and `j` are multiplied by signed strides, so each must fit in int64 before it is cast.
    if (t > kMaxSigned) {
      return LunorError::invalid_input(format("time index {} does not fit in isize for strided preprocessing", t));
    }
    if (j > kMaxSigned) {
      return LunorError::invalid_input(
          format("dimension index {} does not fit in isize for strided preprocessing", j));
    }
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(t), s.row_stride, &row) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(j), s.col_stride, &col) ||
        __builtin_add_overflow(row, col, &sum)) {
      return LunorError::invalid_input(
          format("strided index overflow in preprocessing at t={}, j={}, row_stride={}, col_stride={}", t, j,
                 s.row_stride, s.col_stride));
    }
    // With negative strides, the offset can fall before the start of the buffer; that case is
    // refused.
    if (sum < 0) {
      return LunorError::invalid_input(
          format("strided index became negative in preprocessing at t={}, j={}: idx={}", t, j, sum));
    }
    idx = static_cast<std::uint64_t>(sum);
  }
  // Every layout ends with this bound check against the actual buffer length.
  if (idx >= len) {
    return LunorError::invalid_input(
        format("source index out of bounds for preprocess input: idx={}, len={}, t={}, j={}, layout={}", idx, len, t,
               j, layout_debug(layout)));
  }
  return idx;
}

// Row-major copy of the view's cells; a NaN or a masked cell becomes NaN with
// mask 1, whatever number the view holds there. Rows are copied in pieces
// that ask `poll`, each piece growing the lists by its own cells.
template <class F>
Status flatten_cells(const TimeSeriesView& view, std::span<const F> src, std::vector<double>& values,
                     std::vector<std::uint8_t>& mask, PassPoll& poll) {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  const auto& src_mask = view.missing_mask();
  // A contiguous buffer of exactly n*d cells (as the view guarantees) holds
  // every index its layout names: those are computed without the checks.
  const bool row_major = std::holds_alternative<CContiguous>(view.layout());
  // A C or F layout counts as contiguous only when the value buffer, and the mask if there is one,
  // hold exactly n*d cells. Otherwise each index goes through the checked source_index.
  const bool contiguous = (row_major || std::holds_alternative<FContiguous>(view.layout())) &&
                          src.size() == n * d && (!src_mask || src_mask->size() == n * d);
  constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  if (row_major && contiguous) {
    // Storage order is row-major order: the piece is copied whole, then its
    // missing cells are marked.
    return run_rows_in_pieces(n, d, poll, [&](std::uint64_t first, std::uint64_t last) {
      // A piece covers rows [first, last). With d=3, rows 2..4 map to storage cells 6..12.
      const auto from = src.begin() + static_cast<std::ptrdiff_t>(first * d);
      values.insert(values.end(), from, from + static_cast<std::ptrdiff_t>((last - first) * d));
      // New mask bytes start at 0, and only missing cells are then set to 1.
      mask.resize(last * d, 0);
      for (std::uint64_t i = first * d; i < last * d; ++i) {
        // On this path, the output index and the source mask index are the same row-major index
        // `i`.
        if (std::isnan(values[i]) || (src_mask && (*src_mask)[i] == 1)) {
          values[i] = kMissing;
          mask[i] = 1;
        }
      }
    });
  }
  return run_rows_in_pieces(n, d, poll, [&](std::uint64_t first, std::uint64_t last) -> Status {
    // n*d fits, so every row boundary below n does.
    values.resize(last * d, kMissing);
    mask.resize(last * d, 0);
    for (std::uint64_t t = first; t < last; ++t) {
      for (std::uint64_t j = 0; j < d; ++j) {
        // The F layout is read column-major, but the output is written row-major: with n=10, d=3,
        // source 12 lands at 2*3+1=7.
        std::uint64_t idx = row_major ? t * d + j : j * n + t;
        if (!contiguous) {
          LUNOR_ASSIGN(idx, source_index(view.layout(), n, d, t, j, src.size()));
        }
        // f32 sources are widened to double here.
        const double v = static_cast<double>(src[idx]);
        // The mask follows the layout of the values and has as many bytes.
        const bool masked = src_mask && (*src_mask)[idx] == 1;
        if (std::isnan(v) || masked) {
          mask[t * d + j] = 1;
        } else {
          values[t * d + j] = v;
        }
      }
    }
    return {};
  });
}

// Explicit stamps are copied into a vector, so the series does not depend on the input view's
// storage.
OwnedTimeIndex own_time_index(const TimeIndex& time) {
  if (const auto* u = std::get_if<TimeIndexUniform>(&time)) return *u;
  if (const auto* e = std::get_if<TimeIndexExplicit>(&time)) {
    return OwnedTimeIndexExplicit{std::vector<std::int64_t>(e->stamps.begin(), e->stamps.end())};
  }
  return TimeIndexNone{};
}

// The returned span points into `time`, so it stays valid only while that series is alive and
// unmodified.
TimeIndex borrow_time_index(const OwnedTimeIndex& time) {
  if (const auto* u = std::get_if<TimeIndexUniform>(&time)) return *u;
  if (const auto* e = std::get_if<OwnedTimeIndexExplicit>(&time)) {
    return TimeIndexExplicit{std::span<const std::int64_t>(e->stamps)};
  }
  return TimeIndexNone{};
}

}  // namespace

// The config is validated before construction, so an invalid configuration never produces a
// pipeline.
Result<PreprocessPipeline> PreprocessPipeline::create(PreprocessConfig config) {
  LUNOR_TRY(validate_config(config));
  return PreprocessPipeline(std::move(config));
}

Result<PreprocessedSeries> PreprocessPipeline::apply(const TimeSeriesView& view) const {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  std::uint64_t cells = 0;
  // Checking n*d here makes the unchecked n*d products during flattening safe from overflow.
  if (__builtin_mul_overflow(n, d, &cells)) {
    return LunorError::invalid_input("n*d overflow while flattening preprocess input");
  }
  PreprocessedSeries out;
  out.values.reserve(cells);
  out.mask.reserve(cells);
  PassPoll poll;
  // The storage type of the values selects which flatten_cells instantiation runs.
  if (view.values().is_f32()) {
    LUNOR_TRY(flatten_cells(view, view.values().as_f32(), out.values, out.mask, poll));
  } else {
    LUNOR_TRY(flatten_cells(view, view.values().as_f64(), out.values, out.mask, poll));
  }

  // The steps receive only the values, not the mask.
  if (config_.detrend) {
    LUNOR_ASSIGN(StepReport r, preprocess_steps::detrend(out.values, n, d, *config_.detrend, poll));
    out.report.push_back(std::move(r));
  }
  if (config_.deseasonalize) {
    LUNOR_ASSIGN(StepReport r, preprocess_steps::deseasonalize(out.values, n, d, *config_.deseasonalize, poll));
    out.report.push_back(std::move(r));
  }
  if (config_.winsorize) {
    LUNOR_ASSIGN(StepReport r, preprocess_steps::winsorize(out.values, n, d, *config_.winsorize, poll));
    out.report.push_back(std::move(r));
  }
  if (config_.robust_scale) {
    LUNOR_ASSIGN(StepReport r, preprocess_steps::robust_scale(out.values, n, d, *config_.robust_scale, poll));
    out.report.push_back(std::move(r));
  }

  // Shape, time index and missing policy are copied unchanged from the input view.
  out.time = own_time_index(view.time());
  out.n = n;
  out.d = d;
  out.missing_policy = view.missing_policy();
  return out;
}

Result<TimeSeriesView> PreprocessedSeries::as_view() const {
  std::optional<std::span<const std::uint8_t>> view_mask;
  // The mask is attached only if at least one cell is missing; an all-zero mask gives a view with
  // no mask at all.
  if (std::find(mask.begin(), mask.end(), std::uint8_t{1}) != mask.end()) {
    view_mask = std::span<const std::uint8_t>(mask);
  }
  return TimeSeriesView::from_f64(values, n, d, CContiguous{}, view_mask, borrow_time_index(time), missing_policy);
}

}  // namespace lunor
