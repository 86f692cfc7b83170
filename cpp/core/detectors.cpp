/*
 * Turns a (row, dimension) pair into a storage position for each of the view's three layouts,
 * checking every multiplication and addition, and builds on that to copy one row into doubles and
 * to compute a row's event time. read_step_f64 fills a caller's buffer and extract_step_f64 wraps
 * it with a fresh vector. Bad arithmetic comes back as an invalid-input error, while a row past
 * the view or past an explicit time index is an invariant failure.
 */
#include "core/detectors.hpp"

#include <limits>
#include <variant>

#include "core/text.hpp"

namespace lunor {

using text::format;

namespace {

// Bound for casting unsigned indices to int64, so that a cast never wraps to a negative value.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Row-major gives t*d + j (d=3, t=2, j=1 gives 7); column-major gives j*n + t (n=5 gives 7 too).
// Strided uses signed arithmetic because strides may be negative, and only that branch checks
// bounds here.
Result<std::uint64_t> step_index(const TimeSeriesView& view, std::uint64_t t, std::uint64_t j) {
  const std::uint64_t len = view.values().size();
  std::uint64_t idx = 0;
  if (std::holds_alternative<CContiguous>(view.layout())) {
    if (__builtin_mul_overflow(t, view.d(), &idx) || __builtin_add_overflow(idx, j, &idx)) {
      return LunorError::invalid_input("row index overflow");
    }
    return idx;
  }
  if (std::holds_alternative<FContiguous>(view.layout())) {
    if (__builtin_mul_overflow(j, view.n(), &idx) || __builtin_add_overflow(idx, t, &idx)) {
      return LunorError::invalid_input("column-major index overflow");
    }
    return idx;
  }
  const auto& s = std::get<Strided>(view.layout());
  // Rejected before the cast, since a larger t would turn negative as int64.
  if (t > kI64Max) return LunorError::invalid_input(format("time index {} does not fit into isize for strided access", t));
  if (j > kI64Max) {
    return LunorError::invalid_input(format("dimension index {} does not fit into isize for strided access", j));
  }
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t sidx = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t), s.row_stride, &row_off) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(j), s.col_stride, &col_off) ||
      __builtin_add_overflow(row_off, col_off, &sidx)) {
    return LunorError::invalid_input(format("strided index overflow at t={}, j={}, row_stride={}, col_stride={}", t, j,
                                            s.row_stride, s.col_stride));
  }
  // A negative stride can drive the sum below zero, for example t=1, row_stride=-4, j=0 gives -4.
  if (sidx < 0) return LunorError::invalid_input(format("strided index negative at t={}, j={}: idx={}", t, j, sidx));
  if (static_cast<std::uint64_t>(sidx) >= len) {
    return LunorError::invalid_input(
        format("strided index out of bounds at t={}, j={}: idx={}, len={}", t, j, sidx, len));
  }
  return static_cast<std::uint64_t>(sidx);
}

}  // namespace

Status read_step_f64(const TimeSeriesView& view, std::uint64_t t, std::vector<double>& row) {
  if (t >= view.n()) invariant_failure(format("extract_step_f64 requires t < n; got t={}, n={}", t, view.n()));
  // Clearing and then reserving d lets a loop reuse one buffer without reallocating.
  row.clear();
  row.reserve(view.d());
  for (std::uint64_t j = 0; j < view.d(); ++j) {
    LUNOR_ASSIGN(const std::uint64_t idx, step_index(view, t, j));
    // Contiguous layouts stay below n*d for t < n; the view guarantees the length.
    if (idx >= view.values().size()) {
      invariant_failure(format("row index {} beyond storage length {}", idx, view.values().size()));
    }
    row.push_back(view.values().get(idx));
  }
  return {};
}

Result<std::vector<double>> extract_step_f64(const TimeSeriesView& view, std::uint64_t t) {
  std::vector<double> row;
  LUNOR_TRY(read_step_f64(view, t, row));
  return row;
}

Result<std::int64_t> uniform_timestamp(std::uint64_t t, std::int64_t t0_ns, std::int64_t dt_ns) {
  if (t > kI64Max) return LunorError::invalid_input(format("time index overflow: t={} does not fit into i64", t));
  std::int64_t delta = 0;
  // t=3, dt_ns=1000, t0_ns=500 gives delta 3000 and stamp 3500; the product and the sum are
  // checked separately.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t), dt_ns, &delta)) {
    return LunorError::invalid_input(format("uniform timestamp overflow: dt_ns={}, t={}", dt_ns, t));
  }
  std::int64_t stamp = 0;
  if (__builtin_add_overflow(t0_ns, delta, &stamp)) {
    return LunorError::invalid_input(format("uniform timestamp overflow: t0_ns={}, delta={}", t0_ns, delta));
  }
  return stamp;
}

Result<std::optional<std::int64_t>> row_timestamp(const TimeIndex& time, std::uint64_t t) {
  if (const auto* u = std::get_if<TimeIndexUniform>(&time)) {
    LUNOR_ASSIGN(const std::int64_t stamp, uniform_timestamp(t, u->t0_ns, u->dt_ns));
    return std::optional<std::int64_t>(stamp);
  }
  if (const auto* e = std::get_if<TimeIndexExplicit>(&time)) {
    if (t >= e->stamps.size()) {
      invariant_failure(format("explicit time index has {} stamps; row {} requested", e->stamps.size(), t));
    }
    return std::optional<std::int64_t>(e->stamps[t]);
  }
  // Without a time index the row has no event time, which is a success and not an error.
  return std::optional<std::int64_t>();
}

}  // namespace lunor
