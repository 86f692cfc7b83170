// The binary-segmentation offline detector: the greedy search under the
// configured stopping rule, run inside the offline run frame.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/text.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/binseg_search.hpp"
#include "offline/cost_models.hpp"
#include "offline/run_frame.hpp"

namespace lunor {

namespace binseg {

// The search of one run, after the root segment's search: known-k or
// penalized splitting, then the closing note.
struct Search {
  using Config = BinSegConfig;
  static constexpr RunTexts kTexts{"binseg", "", "", kMaskingWarning, false};

  template <CostModel C>
  static Result<std::vector<std::uint64_t>> run(RunFrame<C>& run, const BinSegConfig& config);
};

// The stopping rule of a binary-segmentation run, once the root segment is in
// the frontier: the KnownK loop and its note, or the penalty's note and the
// penalized loop, or the refusal of a penalty path. `detector` ("BinSeg",
// "WBS") and `rule` are the detector's; `offer` (start, end, depth) -> Status
// searches a segment and adds it to the frontier.
template <CostModel C, class Offer>
Status run_stopping_rule(RunFrame<C>& run, SearchState& state, const Stopping& stopping,
                         std::uint64_t params_per_segment, const PenaltyRule& rule, std::string_view detector,
                         Offer&& offer) {
  if (const auto* known = std::get_if<StoppingKnownK>(&stopping)) {
    LUNOR_TRY(known_k_loop(state, run.constraints, run.ctx, known->k, detector, offer));
    run.notes.push_back(text::format("stopping=KnownK({}), accepted_splits={}", known->k, state.accepted.size()));
    return {};
  }
  if (const auto* penalized = std::get_if<StoppingPenalized>(&stopping)) {
    LUNOR_ASSIGN(const ResolvedPenalty resolved,
                 resolve_penalty(rule, run.model, penalized->penalty, run.n(), run.d(), params_per_segment));
    run.notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                                     penalty_debug(penalized->penalty), resolved.beta, resolved.params_per_segment,
                                     resolved.params_source));
    return penalized_loop(state, run.constraints, run.ctx, resolved.beta, detector, offer);
  }
  return LunorError::not_supported(text::format("{} penalty sweep is deferred for this issue; got PenaltyPath of length {}",
                                                detector, std::get<StoppingPenaltyPath>(stopping).penalties.size()));
}

template <CostModel C>
Result<std::vector<std::uint64_t>> Search::run(RunFrame<C>& run, const BinSegConfig& config) {
  const std::uint64_t n = run.n();
  SearchState state;
  state.started = run.started_at;
  state.every = run.every;
  // Building the bounds reads the whole cache: under the run controls.
  LUNOR_ASSIGN(std::optional<GainBoundsFor<C>> bounds,
               build_gain_bounds<C>(run.cache, [&](std::uint64_t positions) -> Status {
                 LUNOR_ASSIGN(const bool late, run.ctx.check_after_step(state.clock, state.started, positions));
                 if (late) state.counters.budget_exceeded = true;
                 return {};
               }));
  const SearchInputs<C> in{run.model, run.cache, run.constraints, run.ctx, bounds ? &*bounds : nullptr};
  const auto offer = [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
    return add_segment_to_frontier(state, in, s, e, depth);
  };
  LUNOR_TRY(offer(0, n, 0));
  LUNOR_TRY(run_stopping_rule(run, state, config.stopping, config.params_per_segment, kPenaltyRule, "BinSeg", offer));
  run.counters = state.counters;
  run.notes.push_back(text::format("final_change_count={}, cost_evals={}, candidates_considered={}",
                                   state.accepted.size(), state.counters.cost_evals,
                                   state.counters.candidates_considered));
  return build_result_breakpoints(n, state.accepted);
}

}  // namespace binseg

// The binary-segmentation offline detector over one cost model. It keeps no
// state between runs.
template <CostModel C>
using BinSeg = FramedDetector<binseg::Search, C>;

LUNOR_FOR_EACH_COST_MODEL(LUNOR_EXTERN_DETECTOR, binseg::Search)

}  // namespace lunor
