// The segment cost model contract and the rules every model shares.
//
// How a cost model implements the contract
// ----------------------------------------
// A model is a small immutable value holding settings only (at least its
// ReproMode), never series data. Detectors are templates over the model type
// and call it statically; nothing here is virtual. A model type M provides:
//
//   using Cache = ...;                      // its own cache type, recording n and d
//   static constexpr std::string_view name() noexcept;          // "l2_mean", ...
//   static constexpr MissingSupport missing_support() noexcept; // Reject
//   Status validate(const TimeSeriesView& view) const;
//   Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy& policy) const;
//   double segment_cost(const Cache& cache, std::uint64_t start, std::uint64_t end) const;
//   std::uint64_t penalty_params_per_segment() const noexcept;
//   std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept;
//
// validate: the model's own leading checks, then costs::validate_common with
//   the model's type name ("CostRank"), then its own trailing checks.
// precompute: compute the planned byte count with the costs::planned_* helper
//   that matches the model's cache (or its own checked arithmetic), hand it to
//   costs::plan_cache with the type and cache names BEFORE reserving anything,
//   then read the cells with costs::read_column / read_row / read_cell (their
//   errors are returned unchanged; no partial cache survives) and build the
//   prefix lists with costs::append_prefix_sums / append_prefix_sum_squares,
//   which pick the compensated sums under ReproMode::Strict. The per-dimension
//   lists use the dimension-major layout: entry (j, t) at j*(n+1) + t. Every
//   pass over the whole series or a whole list goes a piece at a time and
//   asks the thread's installed interrupt poll (PassPoll, run_in_pieces):
//   a pending Ctrl-C ends precompute with Cancelled.
// segment_cost: defined inline in the model's header because it is the
//   innermost loop of every search. Start with costs::check_segment (or
//   check_segment_exact_text for the one model whose message has no trailing
//   blank); a breach is an internal invariant failure, never a LunorError.
//   It must not allocate for the prefix-list models, and it returns non-finite
//   values as they are: the detector turns them into a NumericalIssue.
// penalty_*: the model's default parameter counts; costs::scaled_effective_params
//   covers the "k times d, absent on overflow" cases.
//
// Satisfying the CostModel concept below is the whole contract; add a
// static_assert(CostModel<M>) next to each model. costs::ModelShape (at the
// end of this file) gives the members every model answers alike, and
// costs::SumSquareModel the whole of a model scored from SumSquarePrefixes
// but its per-dimension formula.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/checked.hpp"
#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/missing.hpp"
#include "core/repro.hpp"
#include "core/time_series.hpp"

namespace lunor {

template <class M>
concept CostModel = requires(const M& model, const TimeSeriesView& view, const CachePolicy& policy,
                             const typename M::Cache& cache, std::uint64_t start, std::uint64_t end,
                             std::uint64_t d) {
  typename M::Cache;
  { M::name() } -> std::same_as<std::string_view>;
  { M::missing_support() } -> std::same_as<MissingSupport>;
  { model.validate(view) } -> std::same_as<Status>;
  { model.precompute(view, policy) } -> std::same_as<Result<typename M::Cache>>;
  { model.segment_cost(cache, start, end) } -> std::same_as<double>;
  { model.penalty_params_per_segment() } -> std::same_as<std::uint64_t>;
  { model.penalty_effective_params(d) } -> std::same_as<std::optional<std::uint64_t>>;
};

namespace costs {

// ---- validation -------------------------------------------------------------

// n >= 1, d >= 1, no effective missing cell; messages open with type_name.
Status validate_common(std::string_view type_name, const TimeSeriesView& view);

// ---- cache planning ---------------------------------------------------------
// Planned sizes in unsigned 64-bit arithmetic, step by step; nullopt when a
// step does not fit.

// `lists` per-dimension prefix lists of n+1 doubles: n+1; times d; times 8;
// times lists (the last step only when lists > 1).
std::optional<std::uint64_t> planned_prefix_bytes(std::uint64_t n, std::uint64_t d, std::uint64_t lists);
// A plain copy of the n*d cells: n*d; times 8.
std::optional<std::uint64_t> planned_cells_bytes(std::uint64_t n, std::uint64_t d);
// Sums plus the upper triangle of cross products: n+1; d+1; d*(d+1);
// (n+1)*d; (n+1)*(d*(d+1)/2); the sum of the last two; times 8.
std::optional<std::uint64_t> planned_full_cov_bytes(std::uint64_t n, std::uint64_t d);

// The policy checks that precede any reservation: Approximate is refused
// (even when the size is absent), then an absent size, then a Budgeted limit
// below the planned size. Full sets no limit.
Status plan_cache(std::string_view type_name, std::string_view cache_name, std::optional<std::uint64_t> planned_bytes,
                  std::uint64_t n, std::uint64_t d, const CachePolicy& policy);

// ---- reading cells ----------------------------------------------------------

// The storage index of a strided cell, every step checked in signed 64-bit.
Result<std::uint64_t> strided_linear_index(std::uint64_t t, std::uint64_t j, std::int64_t row_stride,
                                           std::int64_t col_stride, std::uint64_t storage_len);
// Cell (t, j) through the view's layout, widened to double.
Result<double> read_cell(const TimeSeriesView& view, std::uint64_t t, std::uint64_t j);
// Column j, rows 0 to n-1 in order, into `out` (replacing its contents). The
// first failing cell ends the read with its error.
Status read_column(const TimeSeriesView& view, std::uint64_t j, std::vector<double>& out);
// Row t, dimensions 0 to d-1 in order, into `out` (replacing its contents).
Status read_row(const TimeSeriesView& view, std::uint64_t t, std::vector<double>& out);

// ---- prefix lists -----------------------------------------------------------

// Append the n+1 prefix sums (of values, of squares) of `column` to `out`,
// compensated under Strict, plain under Balanced and Fast. Like every pass
// of a cache's preparation over the whole series (read_column,
// center_on_median), they go a piece at a time and ask the thread's
// installed interrupt poll (see PassPoll): Cancelled when it reports one.
Status append_prefix_sums(std::span<const double> column, ReproMode mode, std::vector<double>& out);
Status append_prefix_sum_squares(std::span<const double> column, ReproMode mode, std::vector<double>& out);

// Subtracts the column's median (a value of it, or the mean of the two middle
// values) from every value, when that median is finite. Costs built from
// deviations about a segment mean do not change under a shift, but their
// prefix sums do: far from zero a segment's cost is the small difference of
// two huge sums and loses every digit. The median keeps integer data integer
// or half-integer, so exact ties stay exact, and an outlier cannot move it.
Status center_on_median(std::vector<double>& column);
// The same with `scratch` as the working list of the selection, so that a
// caller centring many columns reuses one list.
Status center_on_median(std::vector<double>& column, std::vector<std::uint64_t>& scratch);

// The size of the series a cache was built from: every cache records it.
struct CacheSize {
  std::uint64_t n = 0;
  std::uint64_t d = 0;
};

// Dimension-major prefix sums of values and of squares (entry (j, t) at
// j*(n+1) + t): the cache of every model scored from the first two moments.
struct SumSquarePrefixes : CacheSize {
  std::vector<double> sum_prefix;
  std::vector<double> sq_prefix;
};

// Plans the two lists under `policy` (naming the model and its cache in the
// planning errors), then reads each column and sums it, or what
// `transform(column, scratch)` makes of it (the rank model sums ranks, not
// values); `scratch` is a working list the transform may use, kept from one
// column to the next.
template <class Transform>
Result<SumSquarePrefixes> build_sum_square_prefixes(const TimeSeriesView& view, const CachePolicy& policy,
                                                    std::string_view type_name, std::string_view cache_name,
                                                    ReproMode mode, Transform transform) {
  const std::uint64_t n = view.n();
  const std::uint64_t d = view.d();
  LUNOR_TRY(plan_cache(type_name, cache_name, planned_prefix_bytes(n, d, 2), n, d, policy));
  SumSquarePrefixes cache;
  cache.n = n;
  cache.d = d;
  // The planned size fitted, so (n+1)*d does too.
  cache.sum_prefix.reserve((n + 1) * d);
  cache.sq_prefix.reserve((n + 1) * d);
  std::vector<double> column;
  std::vector<std::uint64_t> scratch;
  for (std::uint64_t j = 0; j < d; ++j) {
    LUNOR_TRY(read_column(view, j, column));
    // Every transform's passes ask the installed poll, so it may fail.
    LUNOR_ASSIGN(const auto summed, transform(column, scratch));
    LUNOR_TRY(append_prefix_sums(summed, mode, cache.sum_prefix));
    LUNOR_TRY(append_prefix_sum_squares(summed, mode, cache.sq_prefix));
  }
  return cache;
}

// Whether every cell of the view lies in storage in a contiguous layout, so
// that build_centred_sum_square_prefixes can read it.
bool reads_in_one_sweep(const TimeSeriesView& view);

// The same cache over the values less their dimension's median (the
// transform center_on_median), to the bit, for a view that reads_in_one_sweep.
// The view's cells are read exactly once, into the list of squares that
// becomes their prefix sums in place, and checked again as read: cells that
// are no longer what the view checked fail as the view and the model would
// fail them.
Result<SumSquarePrefixes> build_centred_sum_square_prefixes(const TimeSeriesView& view, const CachePolicy& policy,
                                                            std::string_view type_name, std::string_view cache_name,
                                                            ReproMode mode);

// The sum over the dimensions, from 0.0 and in dimension order, of
// term(a, b, m): a and b are the segment's sums of values and of squares in
// that dimension, m its length. The first NaN term is the answer: nothing
// after it can mend the total.
template <class Term>
inline double sum_dimension_terms(const SumSquarePrefixes& cache, std::uint64_t start, std::uint64_t end,
                                  Term term) {
  const double m = static_cast<double>(end - start);
  const std::uint64_t stride = cache.n + 1;
  const double* sums = cache.sum_prefix.data();
  const double* squares = cache.sq_prefix.data();
  double total = 0.0;
  for (std::uint64_t j = 0; j < cache.d; ++j, sums += stride, squares += stride) {
    const double a = sums[end] - sums[start];
    const double b = squares[end] - squares[start];
    const double x = term(a, b, m);
    if (std::isnan(x)) return x;
    total = total + x;
  }
  return total;
}

// One step of classic Kahan summation, for the models that accumulate their
// own compensated sums: y = x - c; t = sum + y; c = (t - sum) - y; sum = t.
inline void kahan_add(double& sum, double& c, double x) noexcept {
  const double y = x - c;
  const double t = sum + y;
  c = (t - sum) - y;
  sum = t;
}

// ---- segment guards ---------------------------------------------------------

[[noreturn]] void fail_segment_order(std::uint64_t start, std::uint64_t end);
[[noreturn]] void fail_segment_end(std::uint64_t end, std::uint64_t n, bool trailing_blank);

// start < end <= n, else an internal invariant failure. The end message ends
// with one blank, as seven of the models word it.
inline void check_segment(std::uint64_t start, std::uint64_t end, std::uint64_t n) {
  if (start >= end) [[unlikely]] fail_segment_order(start, end);
  if (end > n) [[unlikely]] fail_segment_end(end, n, true);
}
// The same guard with the end message without the trailing blank.
inline void check_segment_exact_text(std::uint64_t start, std::uint64_t end, std::uint64_t n) {
  if (start >= end) [[unlikely]] fail_segment_order(start, end);
  if (end > n) [[unlikely]] fail_segment_end(end, n, false);
}

// ---- penalty counts ---------------------------------------------------------

// k*d, absent when it does not fit.
inline std::optional<std::uint64_t> scaled_effective_params(std::uint64_t d, std::uint64_t k) noexcept {
  return checked::mul<std::uint64_t>(k, d);
}


// ---- the members models share ------------------------------------------------

// The names a model goes by: its own name, the type name its messages open
// with, and the name of its cache in planning errors.
struct ModelNames {
  std::string_view name;
  std::string_view type_name;
  std::string_view cache_name;
};

// The members every model answers alike. `Derived` names itself with
// `static constexpr ModelNames kNames` and adds precompute, segment_cost
// and the penalty counts. Its validation runs its own leading checks
// (validate_settings), the common ones under its type name, then its own
// trailing checks (validate_values); a model without such checks leaves them
// to the empty ones here.
template <class Derived, class CacheT>
class ModelShape {
 public:
  using Cache = CacheT;

  explicit ModelShape(ReproMode repro_mode = ReproMode::Balanced) noexcept : repro_mode_(repro_mode) {}

  static constexpr std::string_view name() noexcept { return Derived::kNames.name; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  ReproMode repro_mode() const noexcept { return repro_mode_; }

  Status validate(const TimeSeriesView& view) const {
    const Derived& self = static_cast<const Derived&>(*this);
    LUNOR_TRY(self.validate_settings());
    LUNOR_TRY(validate_common(Derived::kNames.type_name, view));
    return self.validate_values(view);
  }
  Status validate_settings() const { return {}; }
  Status validate_values(const TimeSeriesView& /*view*/) const { return {}; }

 protected:
  // An empty cache sized for `view`, once the planned byte count has passed
  // `policy` (see plan_cache); nothing is reserved before.
  static Result<CacheT> planned_cache(const TimeSeriesView& view, const CachePolicy& policy,
                                      std::optional<std::uint64_t> planned_bytes) {
    LUNOR_TRY(plan_cache(Derived::kNames.type_name, Derived::kNames.cache_name, planned_bytes, view.n(), view.d(),
                         policy));
    CacheT cache;
    cache.n = view.n();
    cache.d = view.d();
    return cache;
  }

  ReproMode repro_mode_;
};

// The default parameter counts of a model with K parameters per segment and
// dimension.
template <std::uint64_t K>
struct ParamsPerDimension {
  std::uint64_t penalty_params_per_segment() const noexcept { return K; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    return scaled_effective_params(d, K);
  }
};

// A model scored from the first two moments of each dimension (K parameters
// per segment and dimension). `Derived` gives the cost of one dimension as
// `static double term(double a, double b, double m)` and what becomes of the
// total as `static double finish(double total)`. The sums are taken over the
// values shifted by their dimension's median (see center_on_median), unless
// `Derived` gives its own `static ... summed_values(std::vector<double>&)`.
template <class Derived, std::uint64_t K>
class SumSquareModel : public ModelShape<Derived, SumSquarePrefixes>, public ParamsPerDimension<K> {
 public:
  using ModelShape<Derived, SumSquarePrefixes>::ModelShape;

  Result<SumSquarePrefixes> precompute(const TimeSeriesView& view, const CachePolicy& policy) const {
    if constexpr (centres_on_median()) {
      if (reads_in_one_sweep(view)) {
        return build_centred_sum_square_prefixes(view, policy, Derived::kNames.type_name, Derived::kNames.cache_name,
                                                 this->repro_mode_);
      }
    }
    return build_sum_square_prefixes(view, policy, Derived::kNames.type_name, Derived::kNames.cache_name,
                                     this->repro_mode_,
                                     [](std::vector<double>& column, std::vector<std::uint64_t>& scratch)
                                         -> decltype(auto) { return Derived::summed_values(column, scratch); });
  }

  double segment_cost(const SumSquarePrefixes& cache, std::uint64_t start, std::uint64_t end) const {
    check_segment(start, end, cache.n);
    return Derived::finish(sum_dimension_terms(cache, start, end, Derived::term));
  }

  static Result<std::span<const double>> summed_values(std::vector<double>& column,
                                                       std::vector<std::uint64_t>& scratch) {
    LUNOR_TRY(center_on_median(column, scratch));
    return std::span<const double>(column);
  }

 private:
  // Whether the model sums the values less their median (this class's own
  // summed_values), which the one-sweep build computes without a copy.
  static constexpr bool centres_on_median() {
    if constexpr (std::is_same_v<decltype(&Derived::summed_values), decltype(&SumSquareModel::summed_values)>) {
      return &Derived::summed_values == &SumSquareModel::summed_values;
    } else {
      return false;
    }
  }
};

}  // namespace costs
}  // namespace lunor
