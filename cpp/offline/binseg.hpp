// The binary-segmentation offline detector: the greedy search under the
// configured stopping rule, run inside the offline run frame.
#pragma once

#include <cstdint>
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

inline constexpr RunTexts kRunTexts{"binseg", "", "", kMaskingWarning, false};

template <CostModel C>
Result<std::vector<std::uint64_t>> search(RunFrame<C>& run, const BinSegConfig& config) {
  const std::uint64_t n = run.n();
  SearchState state;
  state.started = run.started_at;
  state.every = run.every;
  const SearchInputs<C> in{run.model, run.cache, run.constraints, run.ctx};

  LUNOR_TRY(add_segment_to_frontier(state, in, 0, n, 0));

  if (const auto* known = std::get_if<StoppingKnownK>(&config.stopping)) {
    LUNOR_TRY(run_known_k(state, in, known->k));
    run.notes.push_back(text::format("stopping=KnownK({}), accepted_splits={}", known->k, state.accepted.size()));
  } else if (const auto* penalized = std::get_if<StoppingPenalized>(&config.stopping)) {
    LUNOR_ASSIGN(const ResolvedPenalty resolved,
                 resolve_penalty_beta(run.model, penalized->penalty, n, run.d(), config.params_per_segment));
    run.notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                                     penalty_debug(penalized->penalty), resolved.beta, resolved.params_per_segment,
                                     resolved.params_source));
    LUNOR_TRY(run_penalized(state, in, resolved.beta));
  } else {
    const auto& path = std::get<StoppingPenaltyPath>(config.stopping);
    return LunorError::not_supported(text::format(
        "BinSeg penalty sweep is deferred for this issue; got PenaltyPath of length {}", path.penalties.size()));
  }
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
struct BinSeg {
  BinSegConfig config;
  C cost_model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
    return run_offline(config, cost_model, view, ctx, binseg::kRunTexts,
                       [&](RunFrame<C>& run) { return binseg::search(run, config); });
  }
};

LUNOR_FOR_EACH_COST_MODEL(extern template struct BinSeg)

}  // namespace lunor
