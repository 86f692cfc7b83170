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
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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
#include "offline/evaluation_work.hpp"
#include "offline/gain_bounds.hpp"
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

// A block of split positions first..last waiting in a bounded search, with
// the bound of its gains.
struct BoundedBlock {
  double bound = 0.0;
  std::uint64_t block = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t level = 0;
};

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
  // The pending blocks of a bounded split search, kept between segments.
  std::vector<BoundedBlock> blocks;
};

// What the search reads of the run besides its state.
template <CostModel C>
struct SearchInputs {
  const C& model;
  const typename C::Cache& cache;
  const ValidatedConstraints& constraints;
  const ExecutionContext& ctx;
  // The run's gain bounds; null: every candidate is scored.
  GainBoundsFor<C>* bounds = nullptr;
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
  // A block's work is bounded as well as its length, so that the step clock
  // is reached every fraction of a millisecond even where each evaluation
  // reads a long segment (L1): a block is then a single candidate.
  // iteration % every, kept in step with the iteration counter so that the
  // loop needs no division to pace the runtime controls.
  const std::uint64_t every = state.every == 0 ? 1 : state.every;
  std::uint64_t phase = state.iteration % every;
  constexpr std::size_t kBlock = 256;
  const std::uint64_t one_side = evaluation_work(model, cache, end - start);
  const std::uint64_t split_work = checked::saturating_add(one_side, one_side);
  const std::size_t block_length =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(kStepWork / split_work, 1, kBlock));
  double left_costs[kBlock];
  double right_costs[kBlock];
  for (std::size_t block = window.first; block < window.last; block += block_length) {
    const std::size_t count = std::min(block_length, window.last - block);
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
    LUNOR_ASSIGN(const bool late, ctx.check_after_step(state.clock, state.started, count * split_work));
    if (late) state.counters.budget_exceeded = true;
  }
  return best;
}

// Windows shorter than this are scored in full: their few blocks would all
// be scored anyway.
inline constexpr std::uint64_t kBoundedWindowMin = 256;

// Whether `w` candidates can be counted at once: no counter can overflow and
// no cost-evaluation budget can be crossed on the way, so the counts come
// out as the candidate-by-candidate scan makes them, and the scan alone
// reports an overflow or a budget at the candidate where it happens.
inline bool fits_bulk_count(const SearchState& state, const ExecutionContext& ctx, std::uint64_t w) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (w > kMax / 2) return false;
  if (state.iteration > kMax - w || state.counters.candidates_considered > kMax - w) return false;
  if (state.counters.cost_evals > kMax - 2 * w) return false;
  const Constraints* limits = ctx.constraints;
  return limits == nullptr || !limits->max_cost_evals || state.counters.cost_evals + 2 * w <= *limits->max_cost_evals;
}

// Counts the w candidates of a window as scored one by one: w iterations, w
// considered candidates, two cost evaluations each, with the runtime checks
// that fall due among them. The counters stand at each check as the scan
// leaves them there. The checks due between the first and the last would
// run back to back with no work between them; cancellation and the time
// budget only grow with time, so the last one answers for them.
// fits_bulk_count must hold.
inline Status count_window_in_bulk(SearchState& state, const ExecutionContext& ctx, std::uint64_t w) {
  const std::uint64_t every = state.every == 0 ? 1 : state.every;
  const std::uint64_t iteration = state.iteration;
  const std::uint64_t considered = state.counters.candidates_considered;
  const std::uint64_t evals = state.counters.cost_evals;
  const auto check_at = [&](std::uint64_t k) {  // before the k-th candidate is counted
    state.iteration = iteration + k;
    state.counters.candidates_considered = considered + (k - 1);
    state.counters.cost_evals = evals + 2 * (k - 1);
    return run_runtime_checks(state.iteration, ctx, state.started, state.counters.budget_exceeded);
  };
  const std::uint64_t first_due = every - iteration % every;
  if (first_due <= w) {
    LUNOR_TRY(check_at(first_due));
    const std::uint64_t last_due = first_due + (w - first_due) / every * every;
    if (last_due != first_due) LUNOR_TRY(check_at(last_due));
  }
  state.iteration = iteration + w;
  state.counters.candidates_considered = considered + w;
  state.counters.cost_evals = evals + 2 * w;
  return {};
}

// The best split of [start, end) among the window's candidates, found as the
// full scan finds it (the first largest gain) from the bounds of `bounds`:
// blocks are taken largest bound first, and only blocks whose bound reaches
// the best gain so far are refined or scored. Counts nothing; see
// count_window_in_bulk. The segment's own cost `full` must be finite.
template <CostModel C, class Bounds>
Result<SplitChoice> best_split_by_bounds(SearchState& state, Bounds& bounds, const C& model,
                                         const typename C::Cache& cache, const ExecutionContext& ctx,
                                         std::span<const std::uint64_t> candidates, CandidateWindow window,
                                         std::uint64_t start, std::uint64_t end, double full) {
  const std::uint64_t lo = candidates[window.first];
  const std::uint64_t hi = candidates[window.last - 1];
  bounds.begin_segment(start, end, full);
  std::vector<BoundedBlock>& heap = state.blocks;
  heap.clear();
  const auto lower = [](const BoundedBlock& a, const BoundedBlock& b) { return a.bound < b.bound; };
  const auto push = [&](std::size_t level, std::uint64_t block) {
    const std::uint64_t span = bounds.span(level);
    const std::uint64_t first = std::max(block * span, lo);
    const std::uint64_t last = std::min(block * span + (span - 1), hi);
    if (first > last) return;
    heap.push_back(BoundedBlock{bounds.bound(level, block, first, last), block, first, last, level});
    std::push_heap(heap.begin(), heap.end(), lower);
  };
  // Start from the finest level that covers the window with a few blocks.
  std::size_t level = 0;
  while (level + 1 < bounds.levels() && hi / bounds.span(level) - lo / bounds.span(level) >= Bounds::kBranch) {
    ++level;
  }
  for (std::uint64_t block = lo / bounds.span(level); block <= hi / bounds.span(level); ++block) push(level, block);

  SplitChoice best{0, -INFINITY};
  while (!heap.empty() && !(heap.front().bound < best.gain)) {
    std::pop_heap(heap.begin(), heap.end(), lower);
    const BoundedBlock top = heap.back();
    heap.pop_back();
    if (top.level > 0) {
      for (std::uint64_t child = top.block * Bounds::kBranch; child < (top.block + 1) * Bounds::kBranch; ++child) {
        push(top.level - 1, child);
      }
      continue;
    }
    const std::optional<CandidateWindow> leaf = candidate_window(candidates, top.first, top.last);
    if (!leaf) continue;
    for (std::size_t i = leaf->first; i < leaf->last; ++i) {
      const std::uint64_t b = candidates[i];
      const double gain = (full - model.segment_cost(cache, start, b)) - model.segment_cost(cache, b, end);
      // The bounds exist only where no cost or gain can be other than finite.
      if (!std::isfinite(gain)) [[unlikely]] invariant_failure("non-finite gain in a bounded split search");
      // Equal gains go to the smaller split, as in a scan in ascending order.
      if (gain > best.gain || (gain == best.gain && b < best.split)) best = SplitChoice{b, gain};
    }
    LUNOR_ASSIGN(const bool late, ctx.check_after_step(state.clock, state.started, 2 * (leaf->last - leaf->first)));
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
  if constexpr (!std::is_same_v<GainBoundsFor<C>, NoGainBounds>) {
    const std::uint64_t w = window->last - window->first;
    if (in.bounds != nullptr && w >= kBoundedWindowMin && fits_bulk_count(state, in.ctx, w)) {
      LUNOR_TRY(count_window_in_bulk(state, in.ctx, w));
      LUNOR_ASSIGN(const SplitChoice best, best_split_by_bounds(state, *in.bounds, in.model, in.cache, in.ctx,
                                                                candidates, *window, start, end, full));
      push_frontier_item(state.frontier, FrontierItem{start, end, depth, best.split, best.gain});
      return {};
    }
  }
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
