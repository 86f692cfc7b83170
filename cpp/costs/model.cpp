#include "costs/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "core/memory_advice.hpp"
#include "core/numerics.hpp"
#include "core/order_select.hpp"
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
Status copy_column(std::span<const T> values, ColumnSpan span, std::uint64_t n, std::vector<double>& out,
                   PassPoll& poll) {
  const T* p = values.data() + span.first;
  return grow_in_pieces(out, n, poll, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t t = first; t < last; ++t) out[t] = static_cast<double>(p[t * span.step]);
  });
}

}  // namespace

Status read_column(const TimeSeriesView& view, std::uint64_t j, std::vector<double>& out) {
  out.clear();
  PassPoll poll;
  if (const auto span = contiguous_column(view, j)) {
    const SeriesValues& values = view.values();
    return values.is_f32() ? copy_column(values.as_f32(), *span, view.n(), out, poll)
                           : copy_column(values.as_f64(), *span, view.n(), out, poll);
  }
  out.reserve(view.n());
  return run_in_pieces(view.n(), poll, [&](std::uint64_t first, std::uint64_t last) -> Status {
    for (std::uint64_t t = first; t < last; ++t) {
      LUNOR_ASSIGN(const double x, read_cell(view, t, j));
      out.push_back(x);
    }
    return {};
  });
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

using order_select::from_order_key;
using order_select::key_below;
using order_select::kFewKeys;
using order_select::kTop;
using order_select::kTopDigits;
using order_select::order_key;
using order_select::select_key;

// The median of a short column: its keys selected in `scratch`.
Result<double> few_median(std::span<const double> column, std::vector<std::uint64_t>& scratch, PassPoll& poll) {
  const std::size_t n = column.size();
  scratch.resize(n);
  for (std::size_t t = 0; t < n; ++t) scratch[t] = order_key(column[t]);
  LUNOR_ASSIGN(const std::uint64_t upper, select_key(scratch, n / 2, poll));
  if (n % 2 != 0) return from_order_key(upper);
  LUNOR_ASSIGN(const std::uint64_t lower, key_below(column, upper, n / 2, poll));
  return from_order_key(lower) * 0.5 + from_order_key(upper) * 0.5;
}

// The median by value: the value of rank n/2, and for even n the mean (each
// halved first) of it and the value of rank n/2 - 1. -0 and +0 count as one
// value here; which of them a tie yields changes no prefix sum (a zero shift
// leaves every non-zero value as it is, and a running sum from +0 never
// becomes -0).
// A long column is read twice: once to count the keys by their top sixteen
// bits (kTop), once to take out the one or two buckets that hold the middle
// ranks. Only those buckets are ever copied. `counted` holds the counts when
// the caller took them as it wrote the column. Every pass asks `poll`.
using TopCounts = std::vector<std::size_t>;

Result<double> column_median(std::span<const double> column, std::vector<std::uint64_t>& scratch, PassPoll& poll,
                             const std::size_t* counted = nullptr) {
  const std::size_t n = column.size();
  if (n <= kFewKeys) return few_median(column, scratch, poll);
  // Each piece of a pass over the column, one value at a time.
  const auto each_value = [&](auto&& see) {
    return run_in_pieces(n, poll, [&](std::size_t first, std::size_t last) {
      for (const double x : column.subspan(first, last - first)) see(x);
    });
  };
  TopCounts own;
  if (counted == nullptr) {
    own.assign(kTopDigits, 0);
    LUNOR_TRY(each_value([&](double x) { ++own[order_key(x) >> kTop]; }));
    counted = own.data();
  }
  const std::size_t* count = counted;
  const std::size_t k = n / 2;
  const bool even = n % 2 == 0;
  // The buckets of ranks k - 1 (even n) and k, and the ranks below each.
  std::uint64_t upper_digit = 0;
  std::size_t upper_base = 0;
  while (upper_base + count[upper_digit] <= k) upper_base += count[upper_digit++];
  std::uint64_t lower_digit = upper_digit;
  if (even && k == upper_base) {
    // Rank k opens its bucket: rank k - 1 ends the last full bucket below.
    do --lower_digit;
    while (count[lower_digit] == 0);
  }
  if (lower_digit != upper_digit) {
    // The two middle keys are the largest of one bucket and the smallest of
    // the next non-empty one.
    std::uint64_t lower = 0;
    std::uint64_t upper = ~std::uint64_t{0};
    LUNOR_TRY(each_value([&](double x) {
      const std::uint64_t key = order_key(x);
      const std::uint64_t digit = key >> kTop;
      if (digit == lower_digit && key > lower) lower = key;
      if (digit == upper_digit && key < upper) upper = key;
    }));
    return from_order_key(lower) * 0.5 + from_order_key(upper) * 0.5;
  }
  scratch.clear();
  scratch.reserve(count[upper_digit]);
  LUNOR_TRY(each_value([&](double x) {
    const std::uint64_t key = order_key(x);
    if ((key >> kTop) == upper_digit) scratch.push_back(key);
  }));
  const std::size_t rank = k - upper_base;
  if (scratch.size() <= kFewKeys) {
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rank), scratch.end());
    const std::uint64_t upper = scratch[rank];
    if (!even) return from_order_key(upper);
    // Rank k - 1 lies in the same bucket, among the keys before position rank.
    const std::uint64_t lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(rank));
    return from_order_key(lower) * 0.5 + from_order_key(upper) * 0.5;
  }
  LUNOR_ASSIGN(const std::uint64_t upper, select_key(scratch, rank, poll, kTop - 16, upper_digit << kTop));
  if (!even) return from_order_key(upper);
  LUNOR_ASSIGN(const std::uint64_t lower, key_below(column, upper, k, poll));
  return from_order_key(lower) * 0.5 + from_order_key(upper) * 0.5;
}

}  // namespace

Status center_on_median(std::vector<double>& column) {
  std::vector<std::uint64_t> scratch;
  return center_on_median(column, scratch);
}

Status center_on_median(std::vector<double>& column, std::vector<std::uint64_t>& scratch) {
  if (column.empty()) return {};
  PassPoll poll;
  bool finite = true;
  LUNOR_TRY(run_in_pieces(column.size(), poll, [&](std::size_t first, std::size_t last) {
    finite = finite && all_finite(std::span<const double>(column.data() + first, last - first));
  }));
  if (!finite) return {};
  LUNOR_ASSIGN(const double median, column_median(column, scratch, poll));
  return run_in_pieces(column.size(), poll, [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) column[t] = column[t] - median;
  });
}

namespace {

template <class Continue>
Status append_in_pieces(std::span<const double> column, std::vector<double>& out, Continue continue_sums) {
  PassPoll poll;
  out.reserve(out.size() + column.size() + 1);
  out.push_back(0.0);
  numerics::PrefixSumRun run;
  return run_in_pieces(column.size(), poll, [&](std::size_t first, std::size_t last) {
    continue_sums(column.subspan(first, last - first), run, out);
  });
}

}  // namespace

Status append_prefix_sums(std::span<const double> column, ReproMode mode, std::vector<double>& out) {
  return append_in_pieces(column, out, [&](std::span<const double> piece, numerics::PrefixSumRun& run,
                                           std::vector<double>& into) {
    numerics::continue_prefix_sums(piece, mode == ReproMode::Strict, run, into);
  });
}

Status append_prefix_sum_squares(std::span<const double> column, ReproMode mode, std::vector<double>& out) {
  return append_in_pieces(column, out, [&](std::span<const double> piece, numerics::PrefixSumRun& run,
                                           std::vector<double>& into) {
    numerics::continue_prefix_sum_squares(piece, mode == ReproMode::Strict, run, into);
  });
}

namespace {

// Copies n cells, `step` apart, into out[0..n), widened to double, counting
// their keys' top bits into `count` when given; answers whether every cell
// was finite.
template <class T>
[[gnu::always_inline]] inline bool copy_cells(const T* cells, std::uint64_t step, std::uint64_t n, double* out,
                                              std::size_t* count) {
  FiniteWatch<double> watch;
  if (count != nullptr) {
    for (std::uint64_t t = 0; t < n; ++t) {
      const double x = static_cast<double>(cells[t * step]);
      watch.see(x);
      ++count[order_key(x) >> kTop];
      out[t] = x;
    }
  } else {
    for (std::uint64_t t = 0; t < n; ++t) {
      const double x = static_cast<double>(cells[t * step]);
      watch.see(x);
      out[t] = x;
    }
  }
  return watch.all_finite();
}

// One contiguous column (see copy_cells), a piece at a time, each asking
// `poll`; `finite` tells whether every cell was finite.
template <class T>
Status copy_column(const T* cells, std::uint64_t n, double* out, std::size_t* count, PassPoll& poll, bool& finite) {
  finite = true;
  return run_in_pieces(n, poll, [&](std::uint64_t first, std::uint64_t last) {
    finite &= copy_cells(cells + first, 1, last - first, out + first, count);
  });
}

// Copies the n*d cells of row-major storage into column j's slots 1 to n of
// `columns` (column j starts at j*stride), widened to double, counting column
// j's keys into counts[j*kTopDigits...] when given; `finite` tells whether
// every cell was finite. Rows are taken a block at a time and the block split
// into its columns while it is in the nearest cache: each cell is read from
// memory once, and each copy loop keeps a single source and destination.
// Every block is reported to `poll`.
template <class T>
Status scatter_rows(const T* cells, std::uint64_t n, std::uint64_t d, double* columns, std::uint64_t stride,
                    std::size_t* counts, PassPoll& poll, bool& finite) {
  constexpr std::uint64_t kBlockRows = 1024;
  finite = true;
  for (std::uint64_t t = 0; t < n; t += kBlockRows) {
    const std::uint64_t rows = std::min(kBlockRows, n - t);
    for (std::uint64_t j = 0; j < d; ++j) {
      finite &= copy_cells(cells + t * d + j, d, rows, columns + j * stride + 1 + t,
                           counts != nullptr ? counts + j * kTopDigits : nullptr);
    }
    LUNOR_TRY(poll.piece_done(rows * d));
  }
  return {};
}

// The cells as the view stores them, read back from the column copy.
std::vector<double> stored_cells(const double* columns, std::uint64_t stride, std::uint64_t n, std::uint64_t d,
                                 bool row_major) {
  std::vector<double> cells(n * d);
  for (std::uint64_t j = 0; j < d; ++j) {
    for (std::uint64_t t = 0; t < n; ++t) {
      cells[row_major ? t * d + j : j * n + t] = columns[j * stride + 1 + t];
    }
  }
  return cells;
}

// Turns slots 1 to n of one column of values into the prefix sums of their
// squares less `shift` (in place) and appends the n + 1 prefix sums of the
// values less `shift` to `sums`, exactly as append_prefix_sums and
// append_prefix_sum_squares sum the shifted column. The sums are appended a
// short run at a time from a local buffer: the list is never filled with
// zeros first, a write of every slot that only the prefix sums overwrite.
// Every run is reported to `poll`.
template <bool Compensated>
Status prefix_in_place(std::vector<double>& sums, double* squares, std::uint64_t n, double shift, PassPoll& poll) {
  constexpr std::uint64_t kRun = 1024;
  double run[kRun];
  sums.push_back(0.0);
  squares[0] = 0.0;
  double s = 0.0;
  double q = 0.0;
  [[maybe_unused]] double cs = 0.0;
  [[maybe_unused]] double cq = 0.0;
  for (std::uint64_t first = 1; first <= n; first += kRun) {
    const std::uint64_t len = std::min(kRun, n + 1 - first);
    for (std::uint64_t i = 0; i < len; ++i) {
      const std::uint64_t t = first + i;
      const double x = squares[t] - shift;
      if constexpr (Compensated) {
        numerics::neumaier_add(s, cs, x);
        numerics::neumaier_add(q, cq, x * x);
        run[i] = s + cs;
        squares[t] = q + cq;
      } else {
        s = s + x;
        q = q + x * x;
        run[i] = s;
        squares[t] = q;
      }
    }
    sums.insert(sums.end(), run, run + len);
    LUNOR_TRY(poll.piece_done(len));
  }
  return {};
}

}  // namespace

bool reads_in_one_sweep(const TimeSeriesView& view) {
  return view.d() > 0 && contiguous_column(view, view.d() - 1).has_value();
}

Result<SumSquarePrefixes> build_centred_sum_square_prefixes(const TimeSeriesView& view, const CachePolicy& policy,
                                                            std::string_view type_name, std::string_view cache_name,
                                                            ReproMode mode) {
  if (!reads_in_one_sweep(view)) invariant_failure("build_centred_sum_square_prefixes: view not read in one sweep");
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  const bool row_major = std::holds_alternative<CContiguous>(view.layout());
  LUNOR_TRY(plan_cache(type_name, cache_name, planned_prefix_bytes(n, d, 2), n, d, policy));
  SumSquarePrefixes cache;
  cache.n = n;
  cache.d = d;
  // The planned size fitted, so (n+1)*d does too.
  const std::uint64_t stride = n + 1;
  memory::reserve_for_one_write(cache.sum_prefix, stride * d);
  memory::reserve_for_one_write(cache.sq_prefix, stride * d);
  // Every pass over the series or the lists asks the installed poll.
  PassPoll poll;
  LUNOR_TRY(grow_in_pieces(cache.sq_prefix, stride * d, poll, [](std::uint64_t, std::uint64_t) {}));
  double* squares = cache.sq_prefix.data();
  // The view is read here and nowhere else: into the slots of the squares,
  // which become their prefix sums in place.
  const SeriesValues& values = view.values();
  // Cells that changed since the view checked them (its storage was written
  // meanwhile) are checked again as read, and refused as the view and the
  // model would have refused them.
  const auto refuse_changed_cells = [&]() -> Status {
    const std::vector<double> cells = stored_cells(squares, stride, n, d, row_major);
    Result<TimeSeriesView> reread =
        TimeSeriesView::create(SeriesValues::f64(cells), n, d, view.layout(), view.missing_mask(), TimeIndexNone{},
                               view.missing_policy());
    if (!reread.ok()) return std::move(reread).error();
    return validate_common(type_name, *reread);
  };
  const bool may_hold_missing = view.effective_missing_count() > 0;
  std::vector<std::uint64_t> scratch;
  // A column with a non-finite value (only where the view lets missing cells
  // through) is summed unshifted: x - 0 is x.
  const auto sum_column = [&](std::uint64_t j, bool finite, const std::size_t* counted) -> Status {
    double* column = squares + j * stride;
    double shift = 0.0;
    if (finite) {
      LUNOR_ASSIGN(shift, column_median(std::span<const double>(column + 1, n), scratch, poll, counted));
    }
    return mode == ReproMode::Strict ? prefix_in_place<true>(cache.sum_prefix, column, n, shift, poll)
                                     : prefix_in_place<false>(cache.sum_prefix, column, n, shift, poll);
  };
  // Long columns are counted for their medians as they are copied, which
  // spares the median a pass over each; rows of many columns are not, where
  // the tables of counts would outgrow the cache.
  const bool count_keys = n > kFewKeys;
  if (row_major && d > 1) {
    constexpr std::uint64_t kCountedColumns = 16;
    const bool count_rows = count_keys && d <= kCountedColumns;
    TopCounts counts(count_rows ? d * kTopDigits : 0);
    std::size_t* into = count_rows ? counts.data() : nullptr;
    bool finite = true;
    LUNOR_TRY(values.is_f32() ? scatter_rows(values.as_f32().data(), n, d, squares, stride, into, poll, finite)
                              : scatter_rows(values.as_f64().data(), n, d, squares, stride, into, poll, finite));
    if (!finite && !may_hold_missing) LUNOR_TRY(refuse_changed_cells());
    for (std::uint64_t j = 0; j < d; ++j) {
      LUNOR_TRY(sum_column(j, finite || all_finite(std::span<const double>(squares + j * stride + 1, n)),
                           count_rows ? into + j * kTopDigits : nullptr));
    }
    return cache;
  }
  // One column after the other, each summed while it is still warm.
  TopCounts counts;
  const auto copy = [&](std::uint64_t j, bool& finite) {
    if (count_keys) counts.assign(kTopDigits, 0);
    std::size_t* into = count_keys ? counts.data() : nullptr;
    double* out = squares + j * stride + 1;
    return values.is_f32() ? copy_column(values.as_f32().data() + j * n, n, out, into, poll, finite)
                           : copy_column(values.as_f64().data() + j * n, n, out, into, poll, finite);
  };
  for (std::uint64_t j = 0; j < d; ++j) {
    bool finite = true;
    LUNOR_TRY(copy(j, finite));
    if (!finite && !may_hold_missing) {
      bool ignored = true;
      for (std::uint64_t rest = j + 1; rest < d; ++rest) LUNOR_TRY(copy(rest, ignored));
      LUNOR_TRY(refuse_changed_cells());
    }
    LUNOR_TRY(sum_column(j, finite, count_keys ? counts.data() : nullptr));
  }
  return cache;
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
