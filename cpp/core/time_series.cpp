/*
 * Validates a borrowed series into a TimeSeriesView and maps cell coordinates to storage offsets.
 * create checks in a fixed order (shape, length, infinities, mask bytes, missing counts against
 * the policy, time axis, strides) and returns the first failure as InvalidInput. The finished view
 * keeps the missing count, so later code does not need to scan again. storage_index uses
 * overflow-checked arithmetic for every layout and also bounds the result by the storage length.
 * The helpers are templated on the element type, so f32 and f64 storage follow the same path.
 */
#include "core/time_series.hpp"

#include <cmath>

#include "core/execution_context.hpp"
#include "core/text.hpp"

namespace lunor {

std::string layout_debug(const MemoryLayout& layout) {
  if (std::holds_alternative<CContiguous>(layout)) return "CContiguous";
  if (std::holds_alternative<FContiguous>(layout)) return "FContiguous";
  const auto& s = std::get<Strided>(layout);
  return text::format("Strided { row_stride: {}, col_stride: {} }", s.row_stride, s.col_stride);
}

// CContiguous is row-major, t·d + j, and FContiguous is t + j·n. With n = 3, d = 2 and cell (1,
// 1), these give 3 and 4. For Strided, n and d are not used.
std::optional<std::uint64_t> storage_index(const MemoryLayout& layout, std::uint64_t n, std::uint64_t d,
                                           std::uint64_t t, std::uint64_t j, std::uint64_t storage_len) {
  std::uint64_t idx = 0;
  if (std::holds_alternative<CContiguous>(layout)) {
    if (__builtin_mul_overflow(t, d, &idx) || __builtin_add_overflow(idx, j, &idx)) return std::nullopt;
  } else if (std::holds_alternative<FContiguous>(layout)) {
    if (__builtin_mul_overflow(j, n, &idx) || __builtin_add_overflow(idx, t, &idx)) return std::nullopt;
  } else {
    const auto& s = std::get<Strided>(layout);
    // Coordinates above INT64_MAX cannot be converted to signed, so they are rejected first.
    // Strides may be negative; any sum below zero is refused.
    if (t > static_cast<std::uint64_t>(INT64_MAX) || j > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(t), s.row_stride, &a) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(j), s.col_stride, &b) ||
        __builtin_add_overflow(a, b, &sum) || sum < 0) {
      return std::nullopt;
    }
    idx = static_cast<std::uint64_t>(sum);
  }
  if (idx >= storage_len) return std::nullopt;
  return idx;
}

namespace {

// Returns the index and the sign of the first infinity. NaN does not match, because isinf is false
// for NaN.
template <class F>
std::optional<std::pair<std::size_t, bool>> first_infinity(std::span<const F> v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isinf(v[i])) return std::make_pair(i, v[i] > 0);
  }
  return std::nullopt;
}

struct MissingCounts {
  std::uint64_t nan = 0;
  std::uint64_t mask = 0;
  std::uint64_t effective = 0;
  std::uint64_t first = 0;
};

// One pass over values and mask; a cell that is NaN and masked counts once.
template <class F>
MissingCounts count_missing(std::span<const F> v, const std::optional<std::span<const std::uint8_t>>& mask) {
  MissingCounts c;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool is_nan = std::isnan(v[i]);
    const bool masked = mask && (*mask)[i] == 1;
    // A cell that is both NaN and masked adds to nan and to mask but only once to effective, so
    // effective can be smaller than nan + mask. first is set only while effective is still zero.
    if (is_nan || masked) [[unlikely]] {
      c.nan += is_nan ? 1 : 0;
      c.mask += masked ? 1 : 0;
      if (c.effective == 0) c.first = i;
      ++c.effective;
    }
  }
  return c;
}

}  // namespace

Result<TimeSeriesView> TimeSeriesView::create(SeriesValues values, std::uint64_t n, std::uint64_t d,
                                              MemoryLayout layout,
                                              std::optional<std::span<const std::uint8_t>> missing_mask,
                                              TimeIndex time, MissingPolicy policy, CellScan scan) {
  using text::format;
  if (n == 0) return LunorError::invalid_input("n must be >= 1");
  if (d == 0) return LunorError::invalid_input("d must be >= 1");
  std::uint64_t cells = 0;
  // n·d is checked for overflow before it is compared with the storage length.
  if (__builtin_mul_overflow(n, d, &cells)) return LunorError::invalid_input("n*d overflow while validating shape");
  const std::uint64_t len = values.size();
  if (len != cells) {
    return LunorError::invalid_input(
        format("value length mismatch: got {}, expected {} (n={}, d={})", len, cells, n, d));
  }
  // Without a mask, finite values leave nothing to find or count below. The
  // scan of a long series asks the installed poll as it goes.
  bool finite = !missing_mask;
  // finite starts true only without a mask. FiniteKnown skips the scan and leaves it true.
  // run_in_pieces scans in chunks under the poll, and any error it returns ends create through
  // LUNOR_TRY. Once a chunk fails, && skips scanning the later chunks.
  if (finite && scan == CellScan::Full) {
    PassPoll poll;
    LUNOR_TRY(run_in_pieces(len, poll, [&](std::uint64_t first, std::uint64_t last) {
      finite = finite && (values.is_f32() ? all_finite(values.as_f32().subspan(first, last - first))
                                          : all_finite(values.as_f64().subspan(first, last - first)));
    }));
  }
  // Infinities are searched for only when a mask is present or the scan saw a special value. If
  // the only special values are NaN, this finds nothing and the checks continue.
  const auto inf = finite                ? std::nullopt
                   : values.is_f32()     ? first_infinity(values.as_f32())
                                         : first_infinity(values.as_f64());
  if (inf) {
    return LunorError::invalid_input(
        format("non-finite value encountered: index={}, value={}; TimeSeriesView does not accept infinities",
               inf->first, inf->second ? "+inf" : "-inf"));
  }
  if (missing_mask) {
    if (missing_mask->size() != cells) {
      return LunorError::invalid_input(
          format("missing_mask length mismatch: got {}, expected {} (n={}, d={})", missing_mask->size(), cells, n, d));
    }
    // Only the byte 1 counts as missing in count_missing, so every byte above 1 is rejected at its
    // index.
    for (std::size_t i = 0; i < missing_mask->size(); ++i) {
      const std::uint8_t b = (*missing_mask)[i];
      if (b > 1) {
        return LunorError::invalid_input(
            format("missing_mask must contain only 0/1 bytes: index {} has {}", i, static_cast<unsigned>(b)));
      }
    }
  }
  // If every value is finite and there is no mask, nothing can be missing, so the counts stay zero
  // without a pass.
  const MissingCounts counts = finite            ? MissingCounts{}
                               : values.is_f32() ? count_missing(values.as_f32(), missing_mask)
                                                 : count_missing(values.as_f64(), missing_mask);
  const std::uint64_t effective = counts.effective;
  // Other policies accept missing cells, and their effective count is stored in the view.
  if (policy == MissingPolicy::Error && effective > 0) {
    return LunorError::invalid_input(
        format("missing data encountered with MissingPolicy::Error: effective_missing_count={}, "
               "mask_missing_count={}, nan_missing_count={}, first_missing_index={}",
               effective, counts.mask, counts.nan, counts.first));
  }
  if (const auto* u = std::get_if<TimeIndexUniform>(&time)) {
    if (u->dt_ns <= 0) return LunorError::invalid_input(format("Uniform time index requires dt_ns > 0, got {}", u->dt_ns));
  } else if (const auto* e = std::get_if<TimeIndexExplicit>(&time)) {
    // Explicit stamps need one entry per time step, n in all, not one per cell.
    if (e->stamps.size() != n) {
      return LunorError::invalid_input(
          format("Explicit time index length mismatch: got {}, expected n={}", e->stamps.size(), n));
    }
  }
  if (const auto* s = std::get_if<Strided>(&layout)) {
    // A zero stride would map distinct cells onto the same offset. Negative strides pass here and
    // are bounded per cell in storage_index.
    if (s->row_stride == 0 || s->col_stride == 0) {
      return LunorError::invalid_input(format("Strided layout requires non-zero strides: row_stride={}, col_stride={}",
                                              s->row_stride, s->col_stride));
    }
  }
  // The constructor is private, so a view exists only after every check above has passed.
  TimeSeriesView view(values);
  view.n_ = n;
  view.d_ = d;
  view.layout_ = layout;
  view.mask_ = missing_mask;
  view.time_ = time;
  view.policy_ = policy;
  view.effective_missing_count_ = effective;
  view.cell_count_ = cells;
  return view;
}

}  // namespace lunor
