// Shared helpers of the preprocessing tests: one row-major grid stored in any
// layout, and bit-exact comparison of cells where NaN equals NaN.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/time_series.hpp"
#include "preprocess/preprocess.hpp"

namespace lunor::testing {

// Declared inline so that every test file including this header shares one definition.
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// C and F are row-major and column-major storage. StridedAsF uses the same column-major cells as F
// but describes them through explicit Strided strides, which sends the reads through the strided
// path.
enum class Layout { C, F, StridedAsF };

// Cells of an n-by-d series laid out for one of the layouts, with the mask
// (if any) laid out the same way.
struct Stored {
  std::vector<double> values;
  std::optional<std::vector<std::uint8_t>> mask;
  MemoryLayout layout;
};

// For any layout other than C, the cells are transposed so that cell (t, j) lands at j*n + t. For
// n = 3 and d = 2, row-major [a0, b0, a1, b1, a2, b2] becomes [a0, a1, a2, b0, b1, b2].
inline Stored store(const std::vector<double>& row_major, std::uint64_t n, std::uint64_t d, Layout layout,
                    const std::optional<std::vector<std::uint8_t>>& row_major_mask = std::nullopt) {
  Stored s;
  if (layout == Layout::C) {
    s.values = row_major;
    s.mask = row_major_mask;
    s.layout = CContiguous{};
    return s;
  }
  s.values.resize(n * d);
  // A mask vector is allocated only when one is given, so a missing row-major mask stays nullopt
  // in every layout.
  if (row_major_mask) s.mask = std::vector<std::uint8_t>(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      s.values[j * n + t] = row_major[t * d + j];
      if (row_major_mask) (*s.mask)[j * n + t] = (*row_major_mask)[t * d + j];
    }
  }
  if (layout == Layout::F) {
    s.layout = FContiguous{};
  } else {
    // A row stride of 1 and a column stride of n address cell (t, j) at t + j*n, the same index as
    // the F layout.
    s.layout = Strided{1, static_cast<std::int64_t>(n)};
  }
  return s;
}

// The mask span points into s, so s has to outlive the returned view.
inline Result<TimeSeriesView> view_of(const Stored& s, std::uint64_t n, std::uint64_t d,
                                      MissingPolicy policy = MissingPolicy::Error,
                                      TimeIndex time = TimeIndexNone{}) {
  std::optional<std::span<const std::uint8_t>> mask;
  if (s.mask) mask = std::span<const std::uint8_t>(*s.mask);
  return TimeSeriesView::from_f64(s.values, n, d, s.layout, mask, time, policy);
}

// Same bits, except that every NaN equals every NaN.
inline ::testing::AssertionResult same_cells(const std::vector<double>& got, const std::vector<double>& want) {
  // A length mismatch is reported before any cell is compared.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    // Comparing bit patterns tells +0 apart from -0, which == treats as equal. The both_nan test
    // lets two NaNs with different payloads count as equal.
    if (!both_nan && std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i])) {
      return ::testing::AssertionFailure() << "cell " << i << ": got " << got[i] << ", want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near_cells(const std::vector<double>& got, const std::vector<double>& want,
                                             double tol) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN must appear in the same cells on both sides. Writing the test as !(fabs <= tol) makes an
    // infinite or NaN difference, such as inf minus inf, fail.
    if (std::isnan(got[i]) != std::isnan(want[i]) || (!std::isnan(got[i]) && !(std::fabs(got[i] - want[i]) <= tol))) {
      return ::testing::AssertionFailure() << "cell " << i << ": got " << got[i] << ", want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The moving average as written: one left-to-right sum of the non-NaN
// entries of each clipped window.
inline std::vector<double> ref_moving_average(const std::vector<double>& x, std::size_t w) {
  // h is the half-width, and the window is [i-h, i+h] clipped to the series. An even w such as 4
  // gives h = 2 and a window of 5 cells; w = 0 or 1 leaves each cell alone.
  const std::size_t h = w / 2;
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = 0;
    double c = 0;
    for (std::size_t k = (i < h ? 0 : i - h); k < std::min(x.size(), i + h + 1); ++k) {
      if (!std::isnan(x[k])) {
        s = s + x[k];
        c = c + 1;
      }
    }
    // A window whose cells are all NaN yields NaN instead of dividing by a zero count.
    out[i] = c > 0 ? s / c : kNaN;
  }
  return out;
}

// A refused configuration adds a non-fatal failure carrying the error's display text before
// value() is taken.
inline PreprocessPipeline pipeline_of(PreprocessConfig config) {
  auto p = PreprocessPipeline::create(std::move(config));
  if (!p.ok()) ADD_FAILURE() << p.error().display();
  return std::move(p).value();
}

// A configuration with a single step.
inline PreprocessConfig with_detrend(DetrendMethod m) {
  PreprocessConfig c;
  c.detrend = m;
  return c;
}
inline PreprocessConfig with_deseasonalize(DeseasonalizeMethod m) {
  PreprocessConfig c;
  c.deseasonalize = m;
  return c;
}
inline PreprocessConfig with_winsorize(double lo, double hi) {
  PreprocessConfig c;
  c.winsorize = WinsorizeConfig{lo, hi};
  return c;
}
inline PreprocessConfig with_scale(double eps, double cons) {
  PreprocessConfig c;
  c.robust_scale = RobustScaleConfig{eps, cons};
  return c;
}

}  // namespace lunor::testing
