// The wild binary segmentation offline detector: intervals are generated once
// per run, then the search proceeds best first as binary segmentation does,
// each segment's best split taken from the intervals inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/binseg.hpp"
#include "offline/cost_models.hpp"
#include "offline/penalty.hpp"
#include "offline/run_frame.hpp"
#include "offline/wbs_intervals.hpp"
#include "offline/wbs_search.hpp"

namespace lunor {

struct WbsConfig {
  // Absent: derived from n (wbs::resolve_num_intervals).
  std::optional<std::uint64_t> num_intervals;
  Stopping stopping;
  // For BIC and AIC: 2 is the cost model's own count, any other p is d * p;
  // with a manual penalty only shown. 0 is refused.
  std::uint64_t params_per_segment = 2;
  std::uint64_t seed = 0;
  // Iterations between cancellation and time-budget checks; 0 acts as 1.
  std::uint64_t cancel_check_every = 1000;
  WbsIntervalStrategy interval_strategy = WbsIntervalStrategy::Random;

  Status validate() const;
  std::uint64_t normalized_cancel_check_every() const noexcept { return normalized_check_every(cancel_check_every); }
};

namespace wbs {

// 2 stands for the cost model's own count; 0 is refused.
inline constexpr PenaltyRule kPenaltyRule{2, true, "model_default"};
inline constexpr RunTexts kRunTexts{"wbs", "", "", "", false, true};

template <CostModel C>
Result<ResolvedPenalty> resolve_penalty_beta(const C& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment) {
  return resolve_penalty(kPenaltyRule, model, penalty, n, d, params_per_segment);
}

// "interval_strategy=..., requested_intervals=..., effective_intervals=...",
// then the note of an empty interval list.
void add_interval_notes(std::vector<std::string>& notes, WbsIntervalStrategy strategy, std::uint64_t requested,
                        std::uint64_t effective);
std::string final_note(std::uint64_t change_count, const RunCounters& counters);

template <CostModel C>
Result<std::vector<std::uint64_t>> search(RunFrame<C>& run, const WbsConfig& config) {
  run.seed = config.seed;
  const std::uint64_t n = run.n();
  SearchState state;
  state.started = run.started_at;
  state.every = run.every;

  // Generated once, under the run's clock and cancellation.
  LUNOR_ASSIGN(const std::uint64_t requested, resolve_num_intervals(config.num_intervals, n));
  const GenerationControls controls{run.ctx, run.started_at, run.every, state.counters.budget_exceeded};
  LUNOR_ASSIGN(std::vector<Interval> generated,
               generate_intervals(config.interval_strategy, requested, config.seed, n, run.constraints, &controls));
  add_interval_notes(run.notes, config.interval_strategy, requested, generated.size());
  std::vector<Interval> intervals = std::move(generated);
  LUNOR_TRY(sort_intervals_paced(intervals, &controls));

  const SearchInputs<C> in{{run.model, run.cache, run.constraints, run.ctx}, intervals};
  const auto offer = [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
    return add_segment_to_frontier(state, in, s, e, depth);
  };
  LUNOR_TRY(offer(0, n, 0));
  LUNOR_TRY(binseg::run_stopping_rule(run, state, config.stopping, config.params_per_segment, kPenaltyRule, "WBS",
                                      offer));
  run.counters = state.counters;
  run.notes.push_back(final_note(state.accepted.size(), state.counters));
  return binseg::build_result_breakpoints(n, state.accepted);
}

}  // namespace wbs

namespace wbs {

struct Search {
  using Config = WbsConfig;
  static constexpr RunTexts kTexts = kRunTexts;

  template <CostModel C>
  static Result<std::vector<std::uint64_t>> run(RunFrame<C>& run, const WbsConfig& config) {
    return search(run, config);
  }
};

}  // namespace wbs

// The WBS detector over one cost model. It keeps no state between runs.
template <CostModel C>
using Wbs = FramedDetector<wbs::Search, C>;

LUNOR_FOR_EACH_COST_MODEL(LUNOR_EXTERN_DETECTOR, wbs::Search)

}  // namespace lunor
