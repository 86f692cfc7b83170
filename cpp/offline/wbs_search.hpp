// The split search of wild binary segmentation. A segment's best split is
// looked for only inside the generated intervals that lie wholly within it:
// each such interval scores its admissible splits by the cost drop inside the
// interval, and the best of all becomes the segment's frontier item. The
// frontier, the pick, the accepted list, the counted evaluations, the runtime
// controls and the stopping loops are those of binary segmentation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "costs/model.hpp"
#include "offline/binseg_search.hpp"
#include "offline/wbs_intervals.hpp"

namespace lunor {

using WbsRunCounters = RunCounters;

namespace wbs {

using binseg::SearchState;

// What the search reads of the run besides its state. `intervals` is sorted
// ascending (by start, then end); see sort_intervals_paced.
template <CostModel C>
struct SearchInputs : binseg::SearchInputs<C> {
  std::span<const Interval> intervals;
};

// The candidates b with start + min_len <= b <= end - min_len, as an index
// range into the ascending candidate list; absent when there are none.
Result<std::optional<binseg::CandidateWindow>> split_window_for_interval(std::uint64_t start, std::uint64_t end,
                                                                         std::span<const std::uint64_t> candidates,
                                                                         std::uint64_t min_len);

// Searches the intervals inside [start, end) and appends the segment's best
// split to the frontier. Nothing is appended (or evaluated) when the segment
// is too deep or too short, or contains no interval with an admissible split.
template <CostModel C>
Status add_segment_to_frontier(SearchState& state, const SearchInputs<C>& in, std::uint64_t start,
                               std::uint64_t end, std::uint64_t depth) {
  const ValidatedConstraints& vc = in.constraints;
  const std::uint64_t min_len = vc.min_segment_len;
  if (!binseg::segment_may_split(vc, start, end, depth)) return {};

  const std::span<const std::uint64_t> candidates(vc.effective_candidates);
  // The sorted list makes the contained intervals a filtered run from the
  // first interval starting at `start`.
  auto it = std::lower_bound(in.intervals.begin(), in.intervals.end(), Interval{start, 0});
  bool found = false;
  binseg::SplitChoice best;
  for (; it != in.intervals.end() && it->start < end; ++it) {
    const Interval iv = *it;
    if (iv.end > end) continue;
    LUNOR_ASSIGN(const std::optional<binseg::CandidateWindow> window,
                 split_window_for_interval(iv.start, iv.end, candidates, min_len));
    if (!window) continue;
    LUNOR_ASSIGN(const double full,
                 binseg::evaluate_segment_cost(in.model, in.cache, iv.start, iv.end, in.ctx, state.counters));
    LUNOR_TRY(binseg::checked_counter_increment(state.counters.intervals_considered, "intervals_considered"));
    LUNOR_ASSIGN(const binseg::SplitChoice choice,
                 binseg::best_split_in_window(state, in.model, in.cache, in.ctx, candidates, *window, iv.start,
                                              iv.end, full, "interval"));
    // Larger gain, then smaller split, then the interval that starts first:
    // intervals come in ascending order, so a full tie keeps the running best.
    if (!found || choice.gain > best.gain || (choice.gain == best.gain && choice.split < best.split)) {
      found = true;
      best = choice;
    }
  }
  if (found) binseg::push_frontier_item(state.frontier, FrontierItem{start, end, depth, best.split, best.gain});
  return {};
}

template <CostModel C>
Status run_known_k(SearchState& state, const SearchInputs<C>& in, std::uint64_t k) {
  return binseg::known_k_loop(state, in.constraints, in.ctx, k, "WBS",
                              [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
                                return add_segment_to_frontier(state, in, s, e, depth);
                              });
}

template <CostModel C>
Status run_penalized(SearchState& state, const SearchInputs<C>& in, double beta) {
  return binseg::penalized_loop(state, in.constraints, in.ctx, beta, "WBS",
                                [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
                                  return add_segment_to_frontier(state, in, s, e, depth);
                                });
}

}  // namespace wbs

}  // namespace lunor
