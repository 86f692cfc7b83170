// Binary segmentation: the series is split greedily, one change point at a
// time, always at the split that lowers the total segment cost the most.
//
// The search keeps a frontier with one item per segment that may still be
// split (its best split and that split's gain). Each pass takes the item with
// the largest gain, accepts its split and offers the two halves back to the
// frontier. Under KnownK exactly k splits are accepted; under Penalized the
// search stops once the best gain no longer exceeds the penalty beta.
//
// The frontier record, the pick, the accepted-split list, the counted cost
// evaluation and the runtime controls are shared with wild binary
// segmentation; the evaluation and the controls are templates over the run's
// counter record so that its own counters fit them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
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
#include "offline/penalty.hpp"
#include "offline/run_counters.hpp"

namespace lunor {

struct BinSegConfig {
  Stopping stopping;
  // 0: the cost model's own default effective-parameter count; p > 0: d * p.
  std::uint64_t params_per_segment = 0;
  // Iterations between cancellation and time-budget checks; 0 acts as 1.
  std::uint64_t cancel_check_every = 1000;

  // Only the stopping rule is checked; every count is accepted.
  Status validate() const { return validate_stopping(stopping); }
  std::uint64_t normalized_cancel_check_every() const noexcept { return normalized_check_every(cancel_check_every); }
};

// One segment [start, end) not yet split, with its best split and the drop in
// cost that splitting there brings (finite; may be zero or negative).
struct FrontierItem {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Accepted splits above this segment; the whole series has depth 0.
  std::uint64_t depth = 0;
  std::uint64_t split = 0;
  double gain = 0.0;

  friend bool operator==(const FrontierItem&, const FrontierItem&) = default;
};

using BinSegRunCounters = RunCounters;

namespace binseg {

inline constexpr std::string_view kMaskingWarning =
    "BinSeg may mask closely spaced weaker changes; consider WBS for robust recovery";

// 0 stands for the cost model's own count, any other p for d * p.
inline constexpr PenaltyRule kPenaltyRule{0, false, "model_default_auto"};

template <CostModel C>
Result<ResolvedPenalty> resolve_penalty_beta(const C& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment) {
  return resolve_penalty(kPenaltyRule, model, penalty, n, d, params_per_segment);
}

using lunor::ResolvedPenalty;
using lunor::check_runtime_controls;
using lunor::checked_counter_increment;
using lunor::run_runtime_checks;

LunorError non_finite_cost_error(std::uint64_t start, std::uint64_t end, double cost);
// `range_label` is "segment" or "interval": what [start, end) was.
LunorError non_finite_gain_error(std::string_view range_label, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t split, double full, double left, double right, double gain);

// The bookkeeping of one cost evaluation: count it, then check the budget
// with the new count. Under HardFail the evaluation that would exceed
// max_cost_evals fails here, before its cost is computed; the count keeps it.
// Counters needs cost_evals and budget_exceeded.
template <class Counters>
[[gnu::always_inline]] inline Status count_cost_evaluation(const ExecutionContext& ctx, Counters& counters) {
  LUNOR_TRY(checked_counter_increment(counters.cost_evals, "cost_evals"));
  // Only an evaluation past the limit can fail or flag; the others skip the call.
  const Constraints* limits = ctx.constraints;
  if (limits != nullptr && limits->max_cost_evals && counters.cost_evals > *limits->max_cost_evals) [[unlikely]] {
    LUNOR_ASSIGN(const bool exceeded, ctx.check_cost_eval_budget(counters.cost_evals));
    if (exceeded) counters.budget_exceeded = true;
  }
  return {};
}

// A cost must be finite to be used.
inline Status check_finite_cost(std::uint64_t start, std::uint64_t end, double cost) {
  if (!std::isfinite(cost)) [[unlikely]] return non_finite_cost_error(start, end, cost);
  return {};
}

// One counted, budget-checked cost of [start, end).
template <CostModel C, class Counters>
Result<double> evaluate_segment_cost(const C& model, const typename C::Cache& cache, std::uint64_t start,
                                     std::uint64_t end, const ExecutionContext& ctx, Counters& counters) {
  LUNOR_TRY(count_cost_evaluation(ctx, counters));
  const double cost = model.segment_cost(cache, start, end);
  LUNOR_TRY(check_finite_cost(start, end, cost));
  return cost;
}

// Index range [first, last) of the ascending candidates c with lo <= c <= hi;
// absent when that range is empty.
struct CandidateWindow {
  std::size_t first = 0;
  std::size_t last = 0;
  friend bool operator==(const CandidateWindow&, const CandidateWindow&) = default;
};
std::optional<CandidateWindow> candidate_window(std::span<const std::uint64_t> candidates, std::uint64_t lo,
                                                std::uint64_t hi);

// The frontier is a binary heap whose front is the next pick: the item with
// the largest gain; ties go to the smaller split, then to the smaller start.
// That order is total over the items of one run (their splits differ), so the
// picks do not depend on the order in which items arrived. A heap keeps each
// pick logarithmic: runs with many change points hold a frontier of as many
// items.
void push_frontier_item(std::vector<FrontierItem>& frontier, const FrontierItem& item);
// The front item, or null for an empty frontier.
inline const FrontierItem* best_frontier_item(std::span<const FrontierItem> frontier) {
  return frontier.empty() ? nullptr : &frontier.front();
}
// Removes and returns the front item; the frontier must not be empty.
FrontierItem pop_best_frontier_item(std::vector<FrontierItem>& frontier);

// The accepted splits, ascending. A tree rather than a sorted vector: runs
// with many change points insert as many splits at scattered places, and a
// vector would shift half of itself each time.
using AcceptedSplits = std::set<std::uint64_t>;

// Inserts `split`; a split already present means the search state of
// `detector` ("BinSeg", "WBS") is broken.
Status insert_sorted_unique(AcceptedSplits& accepted, std::uint64_t split, std::string_view detector = "BinSeg");

// The accepted splits (ascending) followed by n.
std::vector<std::uint64_t> build_result_breakpoints(std::uint64_t n, const AcceptedSplits& accepted);

// The search state of one run.
struct SearchState {
  // A heap: see push_frontier_item.
  std::vector<FrontierItem> frontier;
  AcceptedSplits accepted;
  RunCounters counters;
  // Paces the runtime controls: counts loop passes and scored candidates.
  std::uint64_t iteration = 0;
  // Frontier items accepted by the penalized loop.
  std::uint64_t processed_items = 0;
  std::uint64_t every = 1;
  Instant started;
  // Reads the clock between the paced checks when blocks of costs are slow.
  StepClock clock;
};

// What the search reads of the run besides its state.
template <CostModel C>
struct SearchInputs {
  const C& model;
  const typename C::Cache& cache;
  const ValidatedConstraints& constraints;
  const ExecutionContext& ctx;
};

// A range's best split and its gain.
struct SplitChoice {
  std::uint64_t split = 0;
  double gain = 0.0;
};

// Scores the candidates window.first .. window.last - 1 as splits of
// [start, end), whose own cost `full` is already counted, and returns the
// first one with the largest gain. Each candidate counts one iteration (with
// the runtime controls), one considered candidate and two cost evaluations.
// `range_label` names the range in the non-finite gain message.
template <CostModel C>
Result<SplitChoice> best_split_in_window(SearchState& state, const C& model,
                                         const typename C::Cache& cache, const ExecutionContext& ctx,
                                         std::span<const std::uint64_t> candidates, CandidateWindow window,
                                         std::uint64_t start, std::uint64_t end, double full,
                                         std::string_view range_label) {
  SplitChoice best{0, -INFINITY};
  // Segment costs are pure, so the costs of a block of candidates are
  // computed together (independent divisions overlap) before the block's
  // candidates are counted, checked and scored one by one in order. Errors
  // and counts come out exactly as if each cost were computed at its turn.
  // iteration % every, kept in step with the iteration counter so that the
  // loop needs no division to pace the runtime controls.
  const std::uint64_t every = state.every == 0 ? 1 : state.every;
  std::uint64_t phase = state.iteration % every;
  constexpr std::size_t kBlock = 256;
  double left_costs[kBlock];
  double right_costs[kBlock];
  for (std::size_t block = window.first; block < window.last; block += kBlock) {
    const std::size_t count = std::min(kBlock, window.last - block);
    for (std::size_t i = 0; i < count; ++i) {
      left_costs[i] = model.segment_cost(cache, start, candidates[block + i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      right_costs[i] = model.segment_cost(cache, candidates[block + i], end);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t b = candidates[block + i];
      LUNOR_TRY(checked_counter_increment(state.iteration, "iteration"));
      if (++phase == every) {
        phase = 0;
        LUNOR_TRY(run_runtime_checks(state.iteration, ctx, state.started, state.counters.budget_exceeded));
      }
      LUNOR_TRY(checked_counter_increment(state.counters.candidates_considered, "candidates_considered"));
      LUNOR_TRY(count_cost_evaluation(ctx, state.counters));
      const double left = left_costs[i];
      LUNOR_TRY(check_finite_cost(start, b, left));
      LUNOR_TRY(count_cost_evaluation(ctx, state.counters));
      const double right = right_costs[i];
      LUNOR_TRY(check_finite_cost(b, end, right));
      const double gain = (full - left) - right;
      if (!std::isfinite(gain)) [[unlikely]] {
        return non_finite_gain_error(range_label, start, end, b, full, left, right, gain);
      }
      // Strictly greater: among equal gains the first (smallest) split stays.
      if (gain > best.gain) best = SplitChoice{b, gain};
    }
    LUNOR_ASSIGN(const bool late, ctx.check_after_step(state.clock, state.started));
    if (late) state.counters.budget_exceeded = true;
  }
  return best;
}

// Whether [start, end) at `depth` may be split at all: not empty, not below
// max_depth, and long enough for two segments of the minimum length.
inline bool segment_may_split(const ValidatedConstraints& vc, std::uint64_t start, std::uint64_t end,
                              std::uint64_t depth) {
  if (start >= end) return false;
  if (vc.max_depth && depth >= *vc.max_depth) return false;
  return end - start >= checked::saturating_add(vc.min_segment_len, vc.min_segment_len);
}

// Scores every admissible split of [start, end) and appends the segment's
// best one to the frontier; appends nothing (and evaluates nothing) when the
// segment is too deep, too short or holds no candidate.
template <CostModel C>
Status add_segment_to_frontier(SearchState& state, const SearchInputs<C>& in, std::uint64_t start,
                               std::uint64_t end, std::uint64_t depth) {
  const ValidatedConstraints& vc = in.constraints;
  const std::uint64_t min_len = vc.min_segment_len;
  if (!segment_may_split(vc, start, end, depth)) return {};
  const std::optional<std::uint64_t> lo = checked::add(start, min_len);
  if (!lo) return LunorError::resource_limit("segment lower bound overflow");
  const std::uint64_t hi = min_len > end ? 0 : end - min_len;
  const std::span<const std::uint64_t> candidates(vc.effective_candidates);
  const std::optional<CandidateWindow> window = candidate_window(candidates, *lo, hi);
  if (!window) return {};

  LUNOR_ASSIGN(const double full, evaluate_segment_cost(in.model, in.cache, start, end, in.ctx, state.counters));
  LUNOR_ASSIGN(const SplitChoice best, best_split_in_window(state, in.model, in.cache, in.ctx, candidates, *window,
                                                            start, end, full, "segment"));
  push_frontier_item(state.frontier, FrontierItem{start, end, depth, best.split, best.gain});
  return {};
}

// The two loops below are shared by the binary-segmentation detectors. `offer`
// (start, end, depth) -> Status searches a segment and adds it to the
// frontier; `detector` names the detector in the duplicate-split message.

// Accepts a picked item's split and offers its two halves.
template <class Offer>
Status accept_and_expand(SearchState& state, const FrontierItem& item, bool count_processed, std::string_view detector,
                         Offer& offer) {
  LUNOR_TRY(insert_sorted_unique(state.accepted, item.split, detector));
  if (count_processed) LUNOR_TRY(checked_counter_increment(state.processed_items, "processed_frontier_items"));
  if (item.depth == UINT64_MAX) return LunorError::resource_limit("segment depth overflow");
  LUNOR_TRY(offer(item.start, item.split, item.depth + 1));
  LUNOR_TRY(offer(item.split, item.end, item.depth + 1));
  return {};
}

// Exactly k accepted splits, whatever their gains.
template <class Offer>
Status known_k_loop(SearchState& state, const ValidatedConstraints& vc, const ExecutionContext& ctx, std::uint64_t k,
                    std::string_view detector, Offer&& offer) {
  if (vc.max_change_points && *vc.max_change_points < k) {
    return LunorError::invalid_input(
        text::format("KnownK={} exceeds constraints.max_change_points={}", k, *vc.max_change_points));
  }
  for (std::uint64_t pass = 0; pass < k; ++pass) {
    LUNOR_TRY(checked_counter_increment(state.iteration, "iteration"));
    LUNOR_TRY(check_runtime_controls(state.iteration, state.every, ctx, state.started, state.counters));
    if (state.frontier.empty()) {
      return LunorError::invalid_input(
          text::format("KnownK exact solution unreachable: requested k={}, accepted={} before frontier exhaustion",
                       k, state.accepted.size()));
    }
    const FrontierItem item = pop_best_frontier_item(state.frontier);
    LUNOR_TRY(accept_and_expand(state, item, false, detector, offer));
    ctx.report_progress(static_cast<float>(state.accepted.size()) / static_cast<float>(k));
  }
  return {};
}

// Splits while the best gain is strictly above beta (and the change-point
// limit allows).
template <class Offer>
Status penalized_loop(SearchState& state, const ValidatedConstraints& vc, const ExecutionContext& ctx, double beta,
                      std::string_view detector, Offer&& offer) {
  for (;;) {
    LUNOR_TRY(checked_counter_increment(state.iteration, "iteration"));
    LUNOR_TRY(check_runtime_controls(state.iteration, state.every, ctx, state.started, state.counters));
    if (vc.max_change_points && state.accepted.size() >= *vc.max_change_points) return {};
    const FrontierItem* best = best_frontier_item(state.frontier);
    if (best == nullptr) return {};
    if (beta >= best->gain) return {};
    const FrontierItem item = pop_best_frontier_item(state.frontier);
    LUNOR_TRY(accept_and_expand(state, item, true, detector, offer));
    const std::uint64_t processed = state.processed_items;
    const std::uint64_t pending = state.frontier.size();
    const std::uint64_t total = processed + pending + 1;  // wraps only in theory
    if (total != 0) ctx.report_progress(static_cast<float>(processed) / static_cast<float>(total));
  }
}

template <CostModel C>
Status run_known_k(SearchState& state, const SearchInputs<C>& in, std::uint64_t k) {
  return known_k_loop(state, in.constraints, in.ctx, k, "BinSeg",
                      [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
                        return add_segment_to_frontier(state, in, s, e, depth);
                      });
}

template <CostModel C>
Status run_penalized(SearchState& state, const SearchInputs<C>& in, double beta) {
  return penalized_loop(state, in.constraints, in.ctx, beta, "BinSeg",
                        [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
                          return add_segment_to_frontier(state, in, s, e, depth);
                        });
}

}  // namespace binseg

}  // namespace lunor
