// The validated, borrowed view through which every detector and cost model
// sees a series. Building it is the one place where shape, finiteness, mask,
// missing policy, time axis and layout are checked.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "core/error.hpp"
#include "core/missing.hpp"

namespace lunor {

// Borrowed value storage: 32-bit values are widened to double when read.
class SeriesValues {
 public:
  static SeriesValues f32(std::span<const float> v) { return SeriesValues(v); }
  static SeriesValues f64(std::span<const double> v) { return SeriesValues(v); }

  bool is_f32() const noexcept { return std::holds_alternative<std::span<const float>>(v_); }
  std::span<const float> as_f32() const { return std::get<std::span<const float>>(v_); }
  std::span<const double> as_f64() const { return std::get<std::span<const double>>(v_); }
  std::size_t size() const noexcept {
    return is_f32() ? as_f32().size() : as_f64().size();
  }
  double get(std::size_t i) const {
    return is_f32() ? static_cast<double>(as_f32()[i]) : as_f64()[i];
  }

 private:
  explicit SeriesValues(std::span<const float> v) : v_(v) {}
  explicit SeriesValues(std::span<const double> v) : v_(v) {}
  std::variant<std::span<const float>, std::span<const double>> v_;
};

struct CContiguous {
  friend bool operator==(const CContiguous&, const CContiguous&) = default;
};
struct FContiguous {
  friend bool operator==(const FContiguous&, const FContiguous&) = default;
};
struct Strided {
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
  friend bool operator==(const Strided&, const Strided&) = default;
};
using MemoryLayout = std::variant<CContiguous, FContiguous, Strided>;

// "CContiguous", "FContiguous" or "Strided { row_stride: 3, col_stride: 1 }".
std::string layout_debug(const MemoryLayout& layout);

// Storage index of cell (t, j) under a layout. For Strided the index is
// computed in checked signed arithmetic; nullopt when it overflows, is
// negative or is not below `storage_len`.
std::optional<std::uint64_t> storage_index(const MemoryLayout& layout, std::uint64_t n, std::uint64_t d,
                                           std::uint64_t t, std::uint64_t j, std::uint64_t storage_len);

// Tracks whether every value seen is finite, without a branch, so that the
// loops that use it stay streaming (and vectorise): adding the exponent's
// lowest bit to the exponent field carries into the sign bit exactly when the
// field is all ones (an infinity or a NaN).
template <class F>
struct FiniteWatch {
  using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
  static constexpr int kMantissaBits = sizeof(F) == 8 ? 52 : 23;
  static constexpr Bits kLowest = Bits{1} << kMantissaBits;
  static constexpr Bits kExponent = (Bits{1} << (sizeof(F) * 8 - 1)) - kLowest;
  Bits special = 0;
  void see(F x) noexcept { special |= (std::bit_cast<Bits>(x) & kExponent) + kLowest; }
  bool all_finite() const noexcept { return (special >> (sizeof(F) * 8 - 1)) == 0; }
};

template <class F>
bool all_finite(std::span<const F> values) noexcept {
  FiniteWatch<F> watch;
  for (const F x : values) watch.see(x);
  return watch.all_finite();
}

// What the caller of TimeSeriesView::create already knows of the values:
// nothing (they are scanned for infinities and NaNs), or that it has just
// read every one of them, in this storage, and found each finite (the scan
// is skipped; a missing mask still takes the full checks).
enum class CellScan { Full, FiniteKnown };

struct TimeIndexNone {};
struct TimeIndexUniform {
  std::int64_t t0_ns = 0;
  std::int64_t dt_ns = 0;
};
struct TimeIndexExplicit {
  std::span<const std::int64_t> stamps;
};
using TimeIndex = std::variant<TimeIndexNone, TimeIndexUniform, TimeIndexExplicit>;

class TimeSeriesView {
 public:
  static Result<TimeSeriesView> create(SeriesValues values, std::uint64_t n, std::uint64_t d, MemoryLayout layout,
                                       std::optional<std::span<const std::uint8_t>> missing_mask, TimeIndex time,
                                       MissingPolicy policy, CellScan scan = CellScan::Full);
  static Result<TimeSeriesView> from_f64(std::span<const double> values, std::uint64_t n, std::uint64_t d,
                                         MemoryLayout layout,
                                         std::optional<std::span<const std::uint8_t>> missing_mask, TimeIndex time,
                                         MissingPolicy policy) {
    return create(SeriesValues::f64(values), n, d, layout, missing_mask, time, policy);
  }

  const SeriesValues& values() const noexcept { return values_; }
  std::uint64_t n() const noexcept { return n_; }
  std::uint64_t d() const noexcept { return d_; }
  const MemoryLayout& layout() const noexcept { return layout_; }
  const std::optional<std::span<const std::uint8_t>>& missing_mask() const noexcept { return mask_; }
  const TimeIndex& time() const noexcept { return time_; }
  MissingPolicy missing_policy() const noexcept { return policy_; }
  std::uint64_t effective_missing_count() const noexcept { return effective_missing_count_; }
  std::uint64_t cell_count() const noexcept { return cell_count_; }

 private:
  TimeSeriesView(SeriesValues values) : values_(values) {}
  SeriesValues values_;
  std::uint64_t n_ = 0;
  std::uint64_t d_ = 0;
  MemoryLayout layout_;
  std::optional<std::span<const std::uint8_t>> mask_;
  TimeIndex time_;
  MissingPolicy policy_ = MissingPolicy::Error;
  std::uint64_t effective_missing_count_ = 0;
  std::uint64_t cell_count_ = 0;
};

}  // namespace lunor
