// The WBS search written out plainly, as a reference for the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/constraints.hpp"
#include "costs/model.hpp"
#include "offline/binseg_test_support.hpp"
#include "offline/wbs_search.hpp"

namespace wbs_test {

using namespace lunor;
using wbs::Interval;

// The search written out plainly: every segment filters the unsorted list,
// sorts what it keeps, and merges interval bests by the stated rules.
struct Reference {
  // Result positions as build_result_breakpoints gives them, ending with n.
  std::vector<std::uint64_t> breakpoints;
  // Set through the greedy loop when the requested k cannot be reached.
  bool unreachable = false;
  WbsRunCounters counters;
};

template <CostModel C>
inline Reference reference_wbs(const C& model, const typename C::Cache& cache, const ValidatedConstraints& vc,
                        std::vector<Interval> intervals, std::optional<std::uint64_t> k, double beta) {
  Reference out;
  std::vector<FrontierItem> pending;
  const std::uint64_t m = vc.min_segment_len;
  auto offer = [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
    // Depth and length are checked before any filtering, so a refused segment adds nothing to the
    // counters.
    if (vc.max_depth && depth >= *vc.max_depth) return;
    if (e - s < 2 * m) return;
    std::vector<Interval> inside;
    for (const Interval& iv : intervals) {
      // Only intervals lying wholly within [s, e) are eligible; both ends are exclusive of e.
      if (iv.start >= s && iv.end <= e) inside.push_back(iv);
    }
    std::sort(inside.begin(), inside.end());
    std::optional<FrontierItem> best;
    for (const Interval& iv : inside) {
      std::vector<std::uint64_t> window;
      for (std::uint64_t c : vc.effective_candidates) {
        // Same two-minimum-parts rule as split_window_for_interval: [3,9) with min 1 keeps the
        // candidates 4..8.
        if (c >= iv.start + m && c + m <= iv.end) window.push_back(c);
      }
      // An interval with no admissible split is not counted at all.
      if (window.empty()) continue;
      const double full = model.segment_cost(cache, iv.start, iv.end);
      // One full cost plus a left cost and a right cost for each candidate.
      out.counters.cost_evals += 1 + 2 * window.size();
      out.counters.intervals_considered += 1;
      out.counters.candidates_considered += window.size();
      for (std::uint64_t p : window) {
        const double gain = (full - model.segment_cost(cache, iv.start, p)) - model.segment_cost(cache, p, iv.end);
        if (!best || gain > best->gain || (gain == best->gain && p < best->split)) {
          // The item records the segment and its depth, not the interval that produced the best
          // split.
          best = FrontierItem{s, e, depth, p, gain};
        }
      }
    }
    if (best) pending.push_back(*best);
  };
  // Hands pending and offer to the shared greedy loop, which also reports unreachability through
  // out.unreachable.
  out.breakpoints = binseg_test::reference_greedy_loop(pending, vc.n, vc, k, beta, out.unreachable, offer);
  return out;
}

}  // namespace wbs_test
