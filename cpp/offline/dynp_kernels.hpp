// Segment-neighbourhood dynamic programming: the exact sweep over segment
// counts and the three ways of answering from it (a known change count, one
// penalty, a penalty path), with the run frame around the sweep (state
// estimate, memory budget, run controls, work counters).
//
// The sweep solves every segment count from 1 to max_k + 1 in one pass over
// the admissible endpoints, so one sweep answers every count; a penalty path
// of any length costs one sweep. Its state is estimated and held against the
// memory budget before anything is allocated, and an allocation that still
// fails comes back as a ResourceLimit error instead of ending the process.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/checked.hpp"
#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/stopping.hpp"
#include "core/text.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/dynp_rows.hpp"
#include "offline/evaluation_work.hpp"
#include "offline/penalty.hpp"
#include "offline/run_counters.hpp"

namespace lunor {

struct DynpConfig {
  Stopping stopping;
  // Loop iterations between two cancellation and time checks; 0 acts as 1.
  std::uint64_t cancel_check_every = 1000;

  // The stopping rule only; cancel_check_every is not examined.
  Status validate() const { return validate_stopping(stopping); }
  std::uint64_t normalized_cancel_check_every() const noexcept { return normalized_check_every(cancel_check_every); }
};

using DynpRunCounters = RunCounters;

// Backpointers of a sweep: one row per segment count (row 0 included), one
// entry per endpoint, stored row-major in one block.
class DynpBackpointers {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  DynpBackpointers() = default;
  // Every entry none. May throw std::bad_alloc.
  DynpBackpointers(std::uint64_t rows, std::uint64_t row_len) : DynpBackpointers(unfilled(rows, row_len)) {
    for (std::uint64_t s = 0; s < rows; ++s) fill_none(s, 0, row_len);
  }
  // The room for the table with no entry written yet: every row must be
  // filled (fill_none) before it is read or set. The sweep fills each row as
  // it reaches it, so that a large table is neither written whole before
  // the search starts nor resident before it is used. May throw
  // std::bad_alloc.
  static DynpBackpointers unfilled(std::uint64_t rows, std::uint64_t row_len) {
    DynpBackpointers table;
    table.rows_ = rows;
    table.row_len_ = row_len;
    const auto cells = static_cast<std::size_t>(rows * row_len);
    table.cells_.reset(new std::uint64_t[cells]);
    return table;
  }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t row_len() const noexcept { return row_len_; }
  std::uint64_t at(std::uint64_t s, std::uint64_t i) const { return cells_[index(s, i)]; }
  void set(std::uint64_t s, std::uint64_t i, std::uint64_t j) { cells_[index(s, i)] = j; }
  // Entries first to last - 1 of row s become none.
  void fill_none(std::uint64_t s, std::uint64_t first, std::uint64_t last) {
    if (first >= last) return;
    std::fill(&cells_[index(s, first)], &cells_[index(s, last - 1)] + 1, kNone);
  }

 private:
  std::size_t index(std::uint64_t s, std::uint64_t i) const {
    if (s >= rows_ || i >= row_len_) {
      invariant_failure(text::format("dynp backpointer ({}, {}) outside a {}x{} table", s, i, rows_, row_len_));
    }
    return static_cast<std::size_t>(s * row_len_ + i);
  }
  std::uint64_t rows_ = 0;
  std::uint64_t row_len_ = 0;
  std::unique_ptr<std::uint64_t[]> cells_;
};

// The result of one sweep over m endpoints with segment counts up to max_k + 1.
struct DynpSweepResult {
  // 0, the effective candidates ascending, n.
  std::vector<std::uint64_t> endpoints;
  // max_k + 2 rows of m entries: row s, entry i is the endpoint index where
  // the last segment of the best s-segment covering of [0, endpoints[i])
  // starts, or none.
  DynpBackpointers backpointers;
  // max_k + 2 entries: entry s is the least total cost of s segments covering
  // [0, n); +inf for s = 0 and for unreachable counts.
  std::vector<double> objectives;
};

struct PenalizedSelection {
  std::vector<std::uint64_t> breakpoints;
  // The chosen count's objective, without the penalty.
  double objective = 0.0;
  std::uint64_t change_count = 0;
  // change_count * beta + objective.
  double penalized_objective = 0.0;
};

struct DynpKnownKResult {
  std::vector<std::uint64_t> breakpoints;
  double objective = 0.0;
  std::uint64_t change_count = 0;
};

using DynpResolvedPenalty = ResolvedPenalty;

namespace dynp {

// ---- run frame ---------------------------------------------------------------

// 0, the effective candidates in order, then n (never twice). The
// candidates are copied a piece at a time, each piece followed by
// `after_piece(candidates)`, whose error ends the building.
Result<std::vector<std::uint64_t>> build_endpoints(
    const ValidatedConstraints& vc, std::uint64_t n,
    const std::function<Status(std::uint64_t)>& after_piece = [](std::uint64_t) { return Status{}; });

// The effective candidate count, lowered to max_change_points when that is set
// and smaller.
std::uint64_t max_change_points_to_search(const ValidatedConstraints& vc);

// 8 * (segment_limit + 1) * (endpoint_count + 1) + 24 * endpoint_count, every
// step checked; an overflow names the step's quantity.
Result<std::uint64_t> estimate_dynp_sweep_state_bytes(std::uint64_t endpoint_count, std::uint64_t segment_limit);

// Always a hard failure, whatever the budget mode; equal to the limit passes.
Status enforce_memory_budget(const ValidatedConstraints& vc, std::uint64_t required_bytes);

using lunor::check_runtime_controls;
using lunor::checked_counter_increment;

// The sweep's iteration counter with the run controls it paces: every step
// increments it (checked, "iteration") and runs check_runtime_controls with
// the new value. The common step, which lands on no multiple of `every`, is
// a single comparison.
class IterationPacer {
 public:
  explicit IterationPacer(std::uint64_t every) noexcept : every_(every == 0 ? 1 : every) { arm(); }

  Status step(const ExecutionContext& ctx, Instant start, DynpRunCounters& counters) {
    if (iteration_ < slow_from_) [[likely]] {
      ++iteration_;
      return {};
    }
    return step_slow(ctx, start, counters);
  }
  // `count` steps at once, with the same checks on the same values.
  Status advance(std::uint64_t count, const ExecutionContext& ctx, Instant start, DynpRunCounters& counters) {
    while (count > 0) {
      const std::uint64_t fast = std::min(count, slow_from_ - iteration_);
      iteration_ += fast;
      count -= fast;
      if (count == 0) break;
      LUNOR_TRY(step_slow(ctx, start, counters));
      --count;
    }
    return {};
  }
  // How many steps from here land on no check (nor on the overflow guard);
  // skip() takes up to that many at once.
  std::uint64_t quiet_steps() const noexcept { return iteration_ < slow_from_ ? slow_from_ - iteration_ : 0; }
  void skip(std::uint64_t quiet) noexcept { iteration_ += quiet; }
  std::uint64_t iteration() const noexcept { return iteration_; }

 private:
  Status step_slow(const ExecutionContext& ctx, Instant start, DynpRunCounters& counters);
  // The value from which the next increment reaches a multiple of every (or
  // would overflow).
  void arm() noexcept;

  std::uint64_t every_;
  std::uint64_t iteration_ = 0;
  std::uint64_t slow_from_ = 0;
};

// The error of an allocation of the sweep's state that failed.
LunorError state_allocation_failed(std::uint64_t required_bytes);

// ---- answers from a sweep ------------------------------------------------------

// Breakpoints of the best covering with `segment_count` segments ending at n.
Result<std::vector<std::uint64_t>> reconstruct_breakpoints_for_segment_count(const DynpSweepResult& sweep,
                                                                            std::uint64_t segment_count,
                                                                            std::uint64_t n);

// The segment count minimising change_count * beta + objective; equal scores
// go to fewer change points. Every message opens with `label`.
Result<PenalizedSelection> select_penalized_kernel(const DynpSweepResult& sweep, std::uint64_t n,
                                                   std::string_view label, double beta);

// ---- the sweep -------------------------------------------------------------------

template <CostModel C>
Result<DynpSweepResult> run_dynp_sweep(const C& cost, const typename C::Cache& cache, std::uint64_t n,
                                       const ValidatedConstraints& vc, std::uint64_t max_k,
                                       std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                       Instant start, DynpRunCounters& counters) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::uint64_t kNone = DynpBackpointers::kNone;
  const std::uint64_t candidate_count = vc.effective_candidates.size();
  if (max_k > candidate_count) {
    return LunorError::invalid_input(
        text::format("max_k={} exceeds available candidate split positions={}", max_k, candidate_count));
  }
  // The clock runs from here: listing the endpoints and filling the rows and
  // the table are the search's own work, under its run controls like every
  // step after them.
  StepClock clock;
  const auto after_piece = [&](std::uint64_t items) -> Status {
    LUNOR_ASSIGN(const bool late, ctx.check_after_step(clock, start, items));
    if (late) counters.budget_exceeded = true;
    return {};
  };
  DynpSweepResult out;
  LUNOR_ASSIGN(out.endpoints, build_endpoints(vc, n, after_piece));
  const std::uint64_t m = out.endpoints.size();
  // max_k <= candidate_count < m, so neither + 1 nor + 2 can wrap here.
  const std::uint64_t segment_limit = max_k + 1;
  LUNOR_ASSIGN(const std::uint64_t required_bytes, estimate_dynp_sweep_state_bytes(m, segment_limit));
  LUNOR_TRY(enforce_memory_budget(vc, required_bytes));

  // The estimate fits in 64 bits, so every count below does too; what may
  // still fail is the allocation itself (no budget, or a budget larger than
  // the machine can give).
  std::vector<double> previous;
  std::vector<double> current;
  try {
    out.backpointers = DynpBackpointers::unfilled(segment_limit + 1, m);
    out.objectives.assign(static_cast<std::size_t>(segment_limit + 1), kInf);
    previous.reserve(static_cast<std::size_t>(m));
    current.reserve(static_cast<std::size_t>(m));
  } catch (const std::bad_alloc&) {
    return state_allocation_failed(required_bytes);
  } catch (const std::length_error&) {
    return state_allocation_failed(required_bytes);
  }
  // Row s of the table becomes none, and the current row +inf, a piece at a
  // time, as the sweep reaches segment count s.
  const auto open_row = [&](std::uint64_t s) {
    return run_in_pieces(
        m, kPassPiece,
        [&](std::uint64_t first, std::uint64_t last) {
          out.backpointers.fill_none(s, first, last);
          std::fill(current.begin() + static_cast<std::ptrdiff_t>(first),
                    current.begin() + static_cast<std::ptrdiff_t>(last), kInf);
        },
        after_piece);
  };
  LUNOR_TRY(run_in_pieces(
      m, kPassPiece,
      [&](std::uint64_t, std::uint64_t last) {
        previous.resize(static_cast<std::size_t>(last), kInf);
        current.resize(static_cast<std::size_t>(last), kInf);
      },
      after_piece));
  LUNOR_TRY(open_row(0));
  previous[0] = 0.0;

  const std::uint64_t min_len = vc.min_segment_len;
  const std::uint64_t* ends = out.endpoints.data();
  IterationPacer pacer(cancel_check_every);
  // Without a limit the budget check can only answer "not exceeded".
  const std::optional<std::uint64_t> eval_limit =
      ctx.constraints != nullptr ? ctx.constraints->max_cost_evals : std::nullopt;
  const bool soft = ctx.budget_mode == BudgetMode::SoftDegrade;

  // The starts of one end are visited in ranges that hold no iteration
  // check: each range's iterations are counted in one go, its starts scanned
  // in one go, and its counters raised by what the scan evaluated. A range
  // in which a counter could overflow or the cost-evaluation budget could be
  // exceeded (and answer anything but a flag already raised) is walked start
  // by start with every check in its place, so counts, errors and their
  // order are those of the plain loop. A scan stops at the first start whose
  // cost or total is not finite, having counted it, as the plain loop does.
  const auto walk_starts = [&](std::uint64_t s, std::uint64_t i, std::uint64_t lo, std::uint64_t hi,
                               RowBest& best) -> Status {
    for (std::uint64_t j = lo; j < hi; ++j) {
      if (!std::isfinite(previous[j])) continue;
      LUNOR_TRY(checked_counter_increment(counters.candidates_considered, "candidates_considered"));
      LUNOR_TRY(checked_counter_increment(counters.cost_evals, "cost_evals"));
      if (eval_limit) {
        LUNOR_ASSIGN(const bool over_budget, ctx.check_cost_eval_budget(counters.cost_evals));
        if (over_budget) counters.budget_exceeded = true;
      }
      const double seg = cost.segment_cost(cache, ends[j], ends[i]);
      if (!std::isfinite(seg)) {
        return LunorError::numerical_issue(
            text::format("non-finite segment cost at [{}, {}): {}", ends[j], ends[i], seg));
      }
      const double candidate = seg + previous[j];
      if (!std::isfinite(candidate)) {
        return LunorError::numerical_issue(
            text::format("non-finite dynp objective at segment_count={}, start={}, end={}", s, ends[j], ends[i]));
      }
      // j ascends, so among equal totals the earliest start is kept.
      if (candidate < best.value) best = RowBest{candidate, j};
    }
    return {};
  };
  std::optional<RowScanner<C>> scanner;
  try {
    scanner.emplace(cost, cache, out.endpoints);
  } catch (const std::bad_alloc&) {
    return state_allocation_failed(required_bytes);
  } catch (const std::length_error&) {
    return state_allocation_failed(required_bytes);
  }
  LUNOR_TRY(scanner->prepare(after_piece));
  const auto scan_starts = [&](std::uint64_t s, std::uint64_t i, std::uint64_t lo, std::uint64_t hi,
                               RowBest& best) -> Status {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t width = hi - lo;  // at least the number of evaluations
    const bool near_overflow = counters.candidates_considered > kMax - width || counters.cost_evals > kMax - width;
    const bool near_limit = eval_limit && counters.cost_evals + width > *eval_limit && !(soft && counters.budget_exceeded);
    if (near_overflow || near_limit) [[unlikely]] return walk_starts(s, i, lo, hi, best);
    const RowScan scan = scanner->scan(previous.data(), lo, hi, i, best);
    counters.candidates_considered += scan.evaluated;
    counters.cost_evals += scan.evaluated;
    if (scan.failed) [[unlikely]] {
      const std::uint64_t j = scan.failed_start;
      if (!std::isfinite(scan.failed_cost)) {
        return LunorError::numerical_issue(
            text::format("non-finite segment cost at [{}, {}): {}", ends[j], ends[i], scan.failed_cost));
      }
      return LunorError::numerical_issue(
          text::format("non-finite dynp objective at segment_count={}, start={}, end={}", s, ends[j], ends[i]));
    }
    return {};
  };

  for (std::uint64_t s = 1; s <= segment_limit; ++s) {
    LUNOR_TRY(open_row(s));
    // Starts below jend(i) leave a segment of at least min_len up to
    // endpoint i; jend grows with i.
    std::uint64_t jend = 0;
    for (std::uint64_t i = 1; i < m; ++i) {
      LUNOR_TRY(pacer.step(ctx, start, counters));
      if (i < s) continue;
      while (jend < i && ends[i] - ends[jend] >= min_len) ++jend;
      // Starts before s - 1 cannot hold s - 1 segments (previous[j] is +inf
      // there): they only count iterations.
      const std::uint64_t first = s - 1;
      RowBest best{kInf, kNone};
      // Ranges are also kept short in work, each followed by the step clock,
      // so that a row of long L1 segments still reaches the run controls.
      const std::uint64_t start_work = evaluation_work(cost, cache, ends[i]);
      const std::uint64_t range_limit = std::max<std::uint64_t>(1, kStepWork / start_work);
      std::uint64_t j = 0;
      while (j < i) {
        std::uint64_t take = std::min({pacer.quiet_steps(), i - j, range_limit});
        if (take == 0) {
          LUNOR_TRY(pacer.step(ctx, start, counters));
          take = 1;
        } else {
          pacer.skip(take);
        }
        const std::uint64_t lo = std::max(j, first);
        const std::uint64_t hi = std::min(j + take, jend);
        if (lo < hi) {
          LUNOR_TRY(scan_starts(s, i, lo, hi, best));
          LUNOR_ASSIGN(const bool late, ctx.check_after_step(clock, start, (hi - lo) * start_work));
          if (late) counters.budget_exceeded = true;
        }
        j += take;
      }
      if (best.start != kNone) {
        current[i] = best.value;
        out.backpointers.set(s, i, best.start);
      }
      LUNOR_ASSIGN(const bool late, ctx.check_after_step(clock, start));
      if (late) counters.budget_exceeded = true;
    }
    out.objectives[s] = current[m - 1];
    ctx.report_progress(static_cast<float>(s) / static_cast<float>(segment_limit));
    std::swap(previous, current);
  }
  return out;
}

// ---- penalties and the three stopping rules -----------------------------------

// The cost model's own count, whatever the penalty; the count shown is the
// model's own.
inline constexpr PenaltyRule kPenaltyRule{0, false, "model_default"};

template <CostModel C>
Result<ResolvedPenalty> resolve_penalty_beta(const C& cost, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d) {
  return resolve_penalty(kPenaltyRule, cost, penalty, n, d, 0);
}

template <CostModel C>
Result<DynpKnownKResult> run_dynp_known_k(const C& cost, const typename C::Cache& cache, std::uint64_t n,
                                          const ValidatedConstraints& vc, std::uint64_t k,
                                          std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                          Instant start, DynpRunCounters& counters) {
  if (vc.max_change_points && *vc.max_change_points < k) {
    return LunorError::invalid_input(
        text::format("KnownK={} exceeds constraints.max_change_points={}", k, *vc.max_change_points));
  }
  const std::uint64_t candidate_count = vc.effective_candidates.size();
  if (candidate_count < k) {
    return LunorError::invalid_input(text::format(
        "KnownK exact solution unreachable: requested k={}, but only {} candidate split positions are available "
        "under constraints",
        k, candidate_count));
  }
  LUNOR_ASSIGN(const DynpSweepResult sweep,
               run_dynp_sweep(cost, cache, n, vc, k, cancel_check_every, ctx, start, counters));
  const double objective = sweep.objectives[static_cast<std::size_t>(k + 1)];
  if (!std::isfinite(objective)) {
    return LunorError::invalid_input(
        text::format("KnownK exact solution unreachable: requested k={} under current constraints", k));
  }
  auto breakpoints = reconstruct_breakpoints_for_segment_count(sweep, k + 1, n);
  if (!breakpoints.ok()) {
    return LunorError::invalid_input(
        text::format("KnownK exact solution unreachable: {}", breakpoints.error().display()));
  }
  return DynpKnownKResult{std::move(breakpoints).value(), objective, k};
}

template <CostModel C>
Result<PenalizedSelection> run_dynp_penalized(const C& cost, const typename C::Cache& cache,
                                              const TimeSeriesView& view, const ValidatedConstraints& vc,
                                              std::uint64_t cancel_check_every, double beta,
                                              const ExecutionContext& ctx, Instant start,
                                              DynpRunCounters& counters) {
  const std::uint64_t max_k = max_change_points_to_search(vc);
  LUNOR_ASSIGN(const DynpSweepResult sweep,
               run_dynp_sweep(cost, cache, view.n(), vc, max_k, cancel_check_every, ctx, start, counters));
  return select_penalized_kernel(sweep, view.n(), "Penalized selection", beta);
}

template <CostModel C>
Result<std::vector<PenalizedSelection>> run_dynp_penalty_path(const C& cost, const typename C::Cache& cache,
                                                              const TimeSeriesView& view,
                                                              const ValidatedConstraints& vc,
                                                              const std::vector<double>& betas,
                                                              std::uint64_t cancel_check_every,
                                                              const ExecutionContext& ctx, Instant start,
                                                              DynpRunCounters& counters) {
  if (betas.empty()) return LunorError::invalid_input("run_dynp_penalty_path requires at least one beta");
  for (std::size_t j = 0; j < betas.size(); ++j) {
    if (!std::isfinite(betas[j]) || !(betas[j] > 0.0)) {
      return LunorError::invalid_input(
          text::format("run_dynp_penalty_path beta[{}] must be finite and > 0; got {}", j, betas[j]));
    }
  }
  const std::uint64_t max_k = max_change_points_to_search(vc);
  LUNOR_ASSIGN(const DynpSweepResult sweep,
               run_dynp_sweep(cost, cache, view.n(), vc, max_k, cancel_check_every, ctx, start, counters));
  std::vector<PenalizedSelection> selections;
  selections.reserve(betas.size());
  for (std::size_t j = 0; j < betas.size(); ++j) {
    LUNOR_ASSIGN(PenalizedSelection selection,
                 select_penalized_kernel(sweep, view.n(), text::format("PenaltyPath[{}]", j), betas[j]));
    selections.push_back(std::move(selection));
  }
  return selections;
}

}  // namespace dynp
}  // namespace lunor
