#include "costs/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "core/numerics.hpp"
#include "core/text.hpp"

namespace lunor::costs {

using text::format;

Status validate_common(std::string_view type_name, const TimeSeriesView& view) {
  if (view.n() == 0) return LunorError::invalid_input(format("{} requires n >= 1; got n=0", type_name));
  if (view.d() == 0) return LunorError::invalid_input(format("{} requires d >= 1; got d=0", type_name));
  if (view.effective_missing_count() > 0) {
    return LunorError::invalid_input(format("{} does not support missing values: effective_missing_count={}",
                                            type_name, view.effective_missing_count()));
  }
  return {};
}

std::optional<std::uint64_t> planned_prefix_bytes(std::uint64_t n, std::uint64_t d, std::uint64_t lists) {
  std::uint64_t v = 0;
  if (__builtin_add_overflow(n, std::uint64_t{1}, &v)) return std::nullopt;
  if (__builtin_mul_overflow(v, d, &v)) return std::nullopt;
  if (__builtin_mul_overflow(v, std::uint64_t{8}, &v)) return std::nullopt;
  if (lists > 1 && __builtin_mul_overflow(v, lists, &v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> planned_cells_bytes(std::uint64_t n, std::uint64_t d) {
  std::uint64_t v = 0;
  if (__builtin_mul_overflow(n, d, &v)) return std::nullopt;
  if (__builtin_mul_overflow(v, std::uint64_t{8}, &v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> planned_full_cov_bytes(std::uint64_t n, std::uint64_t d) {
  std::uint64_t rows = 0;
  std::uint64_t d1 = 0;
  std::uint64_t dd1 = 0;
  std::uint64_t sums = 0;
  std::uint64_t cross = 0;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(n, std::uint64_t{1}, &rows)) return std::nullopt;
  if (__builtin_add_overflow(d, std::uint64_t{1}, &d1)) return std::nullopt;
  if (__builtin_mul_overflow(d, d1, &dd1)) return std::nullopt;
  if (__builtin_mul_overflow(rows, d, &sums)) return std::nullopt;
  if (__builtin_mul_overflow(rows, dd1 / 2, &cross)) return std::nullopt;
  if (__builtin_add_overflow(sums, cross, &total)) return std::nullopt;
  if (__builtin_mul_overflow(total, std::uint64_t{8}, &total)) return std::nullopt;
  return total;
}

Status plan_cache(std::string_view type_name, std::string_view cache_name, std::optional<std::uint64_t> planned_bytes,
                  std::uint64_t n, std::uint64_t d, const CachePolicy& policy) {
  if (std::holds_alternative<CachePolicyApproximate>(policy)) {
    return LunorError::not_supported(format("{} does not support CachePolicy::Approximate", type_name));
  }
  if (!planned_bytes) {
    return LunorError::resource_limit(
        format("cache size overflow while planning {} for n={}, d={}", cache_name, n, d));
  }
  if (const auto* budget = std::get_if<CachePolicyBudgeted>(&policy)) {
    if (*planned_bytes > budget->max_bytes) {
      return LunorError::resource_limit(format("{} cache requires {} bytes, exceeds budget {} bytes", type_name,
                                               *planned_bytes, budget->max_bytes));
    }
  }
  return {};
}

Result<std::uint64_t> strided_linear_index(std::uint64_t t, std::uint64_t j, std::int64_t row_stride,
                                           std::int64_t col_stride, std::uint64_t storage_len) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (t > kMax) return LunorError::invalid_input(format("strided index overflow: t={} does not fit into isize", t));
  if (j > kMax) return LunorError::invalid_input(format("strided index overflow: dim={} does not fit into isize", j));
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t idx = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t), row_stride, &row_off) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(j), col_stride, &col_off) ||
      __builtin_add_overflow(row_off, col_off, &idx)) {
    return LunorError::invalid_input(format("strided index overflow at t={}, dim={}, row_stride={}, col_stride={}", t,
                                            j, row_stride, col_stride));
  }
  if (idx < 0) return LunorError::invalid_input(format("strided index negative at t={}, dim={}: idx={}", t, j, idx));
  if (static_cast<std::uint64_t>(idx) >= storage_len) {
    return LunorError::invalid_input(
        format("strided index out of bounds at t={}, dim={}: idx={}, len={}", t, j, idx, storage_len));
  }
  return static_cast<std::uint64_t>(idx);
}

namespace {

Result<std::uint64_t> cell_index(const TimeSeriesView& view, std::uint64_t t, std::uint64_t j) {
  const std::uint64_t len = view.values().size();
  std::uint64_t idx = 0;
  if (std::holds_alternative<CContiguous>(view.layout())) {
    if (__builtin_mul_overflow(t, view.d(), &idx) || __builtin_add_overflow(idx, j, &idx)) {
      return LunorError::invalid_input("C-contiguous index overflow");
    }
    if (idx >= len) return LunorError::invalid_input("C-contiguous index out of bounds");
    return idx;
  }
  if (std::holds_alternative<FContiguous>(view.layout())) {
    if (__builtin_mul_overflow(j, view.n(), &idx) || __builtin_add_overflow(idx, t, &idx)) {
      return LunorError::invalid_input("F-contiguous index overflow");
    }
    if (idx >= len) return LunorError::invalid_input("F-contiguous index out of bounds");
    return idx;
  }
  const auto& s = std::get<Strided>(view.layout());
  return strided_linear_index(t, j, s.row_stride, s.col_stride, len);
}

}  // namespace

Result<double> read_cell(const TimeSeriesView& view, std::uint64_t t, std::uint64_t j) {
  LUNOR_ASSIGN(const std::uint64_t idx, cell_index(view, t, j));
  return view.values().get(idx);
}

namespace {

// Where column j of a contiguous layout starts in storage and the step from
// one row to the next, when every one of its n cells lies within storage;
// nullopt otherwise (and for strided layouts), where the cells are read one
// by one with their own checks and errors.
struct ColumnSpan {
  std::uint64_t first;
  std::uint64_t step;
};
std::optional<ColumnSpan> contiguous_column(const TimeSeriesView& view, std::uint64_t j) {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  if (n == 0) return std::nullopt;
  ColumnSpan span{};
  std::uint64_t last = 0;
  if (std::holds_alternative<CContiguous>(view.layout())) {
    span = {j, d};
    if (__builtin_mul_overflow(n - 1, d, &last) || __builtin_add_overflow(last, j, &last)) return std::nullopt;
  } else if (std::holds_alternative<FContiguous>(view.layout())) {
    if (__builtin_mul_overflow(j, n, &span.first) || __builtin_add_overflow(span.first, n - 1, &last)) {
      return std::nullopt;
    }
    span.step = 1;
  } else {
    return std::nullopt;
  }
  if (last >= view.values().size()) return std::nullopt;
  return span;
}

template <class T>
void copy_column(std::span<const T> values, ColumnSpan span, std::uint64_t n, std::vector<double>& out) {
  out.resize(n);
  const T* p = values.data() + span.first;
  for (std::uint64_t t = 0; t < n; ++t) out[t] = static_cast<double>(p[t * span.step]);
}

}  // namespace

Status read_column(const TimeSeriesView& view, std::uint64_t j, std::vector<double>& out) {
  out.clear();
  if (const auto span = contiguous_column(view, j)) {
    const SeriesValues& values = view.values();
    if (values.is_f32()) {
      copy_column(values.as_f32(), *span, view.n(), out);
    } else {
      copy_column(values.as_f64(), *span, view.n(), out);
    }
    return {};
  }
  out.reserve(view.n());
  for (std::uint64_t t = 0; t < view.n(); ++t) {
    LUNOR_ASSIGN(const double x, read_cell(view, t, j));
    out.push_back(x);
  }
  return {};
}

Status read_row(const TimeSeriesView& view, std::uint64_t t, std::vector<double>& out) {
  out.clear();
  out.reserve(view.d());
  for (std::uint64_t j = 0; j < view.d(); ++j) {
    LUNOR_ASSIGN(const double x, read_cell(view, t, j));
    out.push_back(x);
  }
  return {};
}

namespace {

// A key whose unsigned order is the numeric order of finite doubles (with
// -0 before +0), and back.
std::uint64_t order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
double from_order_key(std::uint64_t key) noexcept {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// The key of rank k (0-based) among `keys`, which are reordered: a radix
// selection, sixteen bits at a time from the top, each pass keeping only the
// keys of the bucket that holds rank k. Two streaming passes over a long
// column do most of the work, where a comparison selection makes several.
// Few keys are selected by comparison instead: clearing the 2^16 counts of
// a pass costs more than the whole selection there.
std::uint64_t select_key(std::span<std::uint64_t> keys, std::size_t k) {
  constexpr std::uint64_t kDigit = 0xFFFF;
  constexpr std::size_t kFewKeys = std::size_t{1} << 15;
  const auto select_by_comparison = [&](std::span<std::uint64_t> few) {
    std::nth_element(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(k), few.end());
    return few[k];
  };
  if (keys.size() <= kFewKeys) return select_by_comparison(keys);
  std::vector<std::size_t> count(kDigit + 1);
  std::uint64_t prefix = 0;
  for (int shift = 48; shift > 0; shift -= 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const std::uint64_t key : keys) ++count[(key >> shift) & kDigit];
    std::uint64_t digit = 0;
    while (k >= count[digit]) k -= count[digit++];
    prefix |= digit << shift;
    std::size_t kept = 0;
    for (const std::uint64_t key : keys) {
      if (((key >> shift) & kDigit) == digit) keys[kept++] = key;
    }
    keys = keys.first(kept);
    if (kept <= kFewKeys) return select_by_comparison(keys);
  }
  // The keys left share every digit but the last: sort out the last one.
  std::fill(count.begin(), count.end(), 0);
  for (const std::uint64_t key : keys) ++count[key & kDigit];
  std::uint64_t digit = 0;
  while (k >= count[digit]) k -= count[digit++];
  return prefix | digit;
}

}  // namespace

void center_on_median(std::vector<double>& column) {
  std::vector<std::uint64_t> scratch;
  center_on_median(column, scratch);
}

// The median by value: the value of rank n/2, and for even n the mean (each
// halved first) of it and the value of rank n/2 - 1. -0 and +0 count as one
// value here; which of them a tie yields changes no prefix sum (a zero shift
// leaves every non-zero value as it is, and a running sum from +0 never
// becomes -0).
void center_on_median(std::vector<double>& column, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = column.size();
  if (n == 0) return;
  for (double x : column) {
    if (!std::isfinite(x)) return;
  }
  scratch.resize(n);
  for (std::size_t t = 0; t < n; ++t) scratch[t] = order_key(column[t]);
  const std::uint64_t upper_key = select_key(scratch, n / 2);
  double median = from_order_key(upper_key);
  if (n % 2 == 0) {
    // Rank n/2 - 1 holds the same key when fewer than n/2 keys are below
    // it, else the largest key below it.
    std::size_t below = 0;
    std::uint64_t lower_key = 0;
    for (const double x : column) {
      const std::uint64_t key = order_key(x);
      if (key < upper_key) {
        ++below;
        lower_key = key > lower_key ? key : lower_key;
      }
    }
    const double lower = below < n / 2 ? median : from_order_key(lower_key);
    // Halved first: never overflows, and exact for integers.
    median = lower * 0.5 + median * 0.5;
  }
  for (double& x : column) x = x - median;
}

void append_prefix_sums(std::span<const double> column, ReproMode mode, std::vector<double>& out) {
  numerics::append_prefix_sums(column, mode == ReproMode::Strict, out);
}

void append_prefix_sum_squares(std::span<const double> column, ReproMode mode, std::vector<double>& out) {
  numerics::append_prefix_sum_squares(column, mode == ReproMode::Strict, out);
}

void fail_segment_order(std::uint64_t start, std::uint64_t end) {
  invariant_failure(format("segment_cost requires start < end; got start={}, end={}", start, end));
}

void fail_segment_end(std::uint64_t end, std::uint64_t n, bool trailing_blank) {
  invariant_failure(format(trailing_blank ? "segment_cost end out of bounds: end={}, n={} "
                                          : "segment_cost end out of bounds: end={}, n={}",
                           end, n));
}

}  // namespace lunor::costs
