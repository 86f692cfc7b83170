// Preprocessing of a series before offline detection: an owned row-major f64
// copy of any view, transformed by up to four optional steps that always run
// in the order detrend, deseasonalize, winsorize, robust_scale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/missing.hpp"
#include "core/time_series.hpp"

namespace lunor {

// Least-squares trend in the row index, removed per dimension.
struct DetrendLinear {
  friend bool operator==(const DetrendLinear&, const DetrendLinear&) = default;
};
struct DetrendPolynomial {
  std::uint64_t degree = 0;  // valid: 1, 2, 3
  friend bool operator==(const DetrendPolynomial&, const DetrendPolynomial&) = default;
};
using DetrendMethod = std::variant<DetrendLinear, DetrendPolynomial>;

// "Linear" or "Polynomial { degree: 2 }".
std::string detrend_method_debug(const DetrendMethod& method);

// Seasonal differencing x_t - x_{t-period}; valid periods >= 1.
struct DeseasonalizeDifferencing {
  std::uint64_t period = 0;
  friend bool operator==(const DeseasonalizeDifferencing&, const DeseasonalizeDifferencing&) = default;
};
// Moving-average trend with per-phase seasonal means, two passes; valid
// periods >= 2.
struct DeseasonalizeStlLike {
  std::uint64_t period = 0;
  friend bool operator==(const DeseasonalizeStlLike&, const DeseasonalizeStlLike&) = default;
};
using DeseasonalizeMethod = std::variant<DeseasonalizeDifferencing, DeseasonalizeStlLike>;

struct WinsorizeConfig {
  double lower_quantile = 0.0;
  double upper_quantile = 0.0;
};

struct RobustScaleConfig {
  double mad_epsilon = 0.0;         // floor of the scale
  double normal_consistency = 0.0;  // factor applied to the median absolute deviation
};

// An absent step does not run. The engine types carry no defaults; callers
// fill every present step completely.
struct PreprocessConfig {
  std::optional<DetrendMethod> detrend;
  std::optional<DeseasonalizeMethod> deseasonalize;
  std::optional<WinsorizeConfig> winsorize;
  std::optional<RobustScaleConfig> robust_scale;
};

// The record of one applied step: "detrend", "deseasonalize", "winsorize" or
// "robust_scale", with its parameter texts (every step writes exactly one).
struct StepReport {
  std::string step;
  std::vector<std::string> params;
  friend bool operator==(const StepReport&, const StepReport&) = default;
};

struct OwnedTimeIndexExplicit {
  std::vector<std::int64_t> stamps;
};
// A copy of a view's time index that does not borrow the caller's buffer.
using OwnedTimeIndex = std::variant<TimeIndexNone, TimeIndexUniform, OwnedTimeIndexExplicit>;

// The owned result of PreprocessPipeline::apply. Views returned by as_view
// borrow it and must not outlive it.
struct PreprocessedSeries {
  // Cell (t, j) at t*d + j; NaN marks a missing cell.
  std::vector<double> values;
  // 1 where the input cell was missing. Written while flattening only, so a
  // cell turned NaN by a step keeps its 0.
  std::vector<std::uint8_t> mask;
  std::vector<StepReport> report;
  OwnedTimeIndex time;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  MissingPolicy missing_policy = MissingPolicy::Error;

  // A C-contiguous view over `values`, validated again by the view
  // constructor (a NaN under MissingPolicy::Error or an infinity that a step
  // produced is refused). The mask is passed only when it marks a cell.
  Result<TimeSeriesView> as_view() const;
};

// An immutable, validated configuration that may be applied to any number of
// views, from any number of threads.
class PreprocessPipeline {
 public:
  // Validates the configuration; the first failing check is returned.
  static Result<PreprocessPipeline> create(PreprocessConfig config);

  // Flattens the view into an owned row-major copy with its missing mask and
  // runs the configured steps on it. The view is only read. Every pass asks
  // the thread's installed interrupt poll (see PassPoll): Cancelled when it
  // reports one.
  Result<PreprocessedSeries> apply(const TimeSeriesView& view) const;

  const PreprocessConfig& config() const noexcept { return config_; }

 private:
  explicit PreprocessPipeline(PreprocessConfig config) : config_(std::move(config)) {}
  PreprocessConfig config_;
};

// The median in IEEE total order, exactly as a sorted copy gives it: the
// middle value, or (a + b) * 0.5 of the two middle ones; nullopt when empty.
// Values must not be NaN; they are only read (the middle values are found by
// selection, not by sorting). A long list asks the thread's installed
// interrupt poll as it goes: Cancelled when it reports one.
Result<std::optional<double>> median_of_slice(std::span<const double> values);

// Mean of the non-NaN entries in the window [i - w/2, i + w/2] clipped to the
// series, each summed left to right from 0, for every position i; NaN where
// the window holds no number. The work grows with the length times the
// window, so it asks the installed interrupt poll as it goes.
Result<std::vector<double>> centered_moving_average_ignore_nan(std::span<const double> series, std::uint64_t window);

}  // namespace lunor
