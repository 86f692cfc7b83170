// The binary-segmentation offline detector: validates the run, builds the
// cost cache once, runs the greedy search under the configured stopping rule
// and records the run in the result's diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/missing.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/text.hpp"
#include "core/time_series.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/model.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/binseg_search.hpp"

namespace lunor {

// The binary-segmentation offline detector over one cost model. It keeps no
// state between runs.
template <CostModel C>
struct BinSeg {
  BinSegConfig config;
  C model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;
};

template <CostModel C>
Result<OfflineChangePointResult> BinSeg<C>::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  if (ctx.constraints == nullptr) invariant_failure("BinSeg::detect: execution context without constraints");
  LUNOR_TRY(config.validate());
  LUNOR_ASSIGN(const ValidatedConstraints vc, validate_constraints(*ctx.constraints, view.n()));
  LUNOR_TRY(model.validate(view));
  LUNOR_TRY(check_missing_compatibility(view.missing_policy(), C::missing_support()));
  LUNOR_ASSIGN(const typename C::Cache cache, model.precompute(view, vc.cache_policy));

  const std::uint64_t n = view.n();
  binseg::SearchState state;
  state.started = MonotonicClock::now();
  state.every = config.normalized_cancel_check_every();
  std::vector<std::string> notes;
  std::vector<std::string> warnings{std::string(binseg::kMaskingWarning)};
  const binseg::SearchInputs<C> in{model, cache, vc, ctx};

  LUNOR_TRY(binseg::add_segment_to_frontier(state, in, 0, n, 0));

  if (const auto* known = std::get_if<StoppingKnownK>(&config.stopping)) {
    LUNOR_TRY(binseg::run_known_k(state, in, known->k));
    notes.push_back(text::format("stopping=KnownK({}), accepted_splits={}", known->k, state.accepted.size()));
  } else if (const auto* penalized = std::get_if<StoppingPenalized>(&config.stopping)) {
    LUNOR_ASSIGN(const binseg::ResolvedPenalty resolved,
                 binseg::resolve_penalty_beta(model, penalized->penalty, n, view.d(), config.params_per_segment));
    notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                                 penalty_debug(penalized->penalty), resolved.beta, resolved.params_per_segment,
                                 resolved.source));
    LUNOR_TRY(binseg::run_penalized(state, in, resolved.beta));
  } else {
    const auto& path = std::get<StoppingPenaltyPath>(config.stopping);
    return LunorError::not_supported(text::format(
        "BinSeg penalty sweep is deferred for this issue; got PenaltyPath of length {}", path.penalties.size()));
  }

  if (state.counters.soft_budget_exceeded) warnings.emplace_back(kSoftDegradeWarning);
  const std::uint64_t runtime_ms = elapsed_ms_since(state.started, MonotonicClock::now());
  ctx.record_scalar("offline.binseg.cost_evals", static_cast<double>(state.counters.cost_evals));
  ctx.record_scalar("offline.binseg.candidates_considered",
                    static_cast<double>(state.counters.candidates_considered));
  ctx.record_scalar("offline.binseg.runtime_ms", static_cast<double>(runtime_ms));
  ctx.report_progress(1.0f);
  notes.push_back(text::format("final_change_count={}, cost_evals={}, candidates_considered={}",
                               state.accepted.size(), state.counters.cost_evals,
                               state.counters.candidates_considered));

  Diagnostics diagnostics;
  diagnostics.n = n;
  diagnostics.d = view.d();
  diagnostics.runtime_ms = runtime_ms;
  diagnostics.notes = std::move(notes);
  diagnostics.warnings = std::move(warnings);
  diagnostics.algorithm = "binseg";
  diagnostics.cost_model = std::string(C::name());
  diagnostics.repro_mode = ctx.repro_mode;
  return OfflineChangePointResult::create(n, binseg::build_result_breakpoints(n, state.accepted),
                                          std::move(diagnostics));
}

// The eight instances are compiled once, in the offline library.
extern template struct BinSeg<CostL2Mean>;
extern template struct BinSeg<CostL1Median>;
extern template struct BinSeg<CostNormalMeanVar>;
extern template struct BinSeg<CostNormalFullCov>;
extern template struct BinSeg<CostCosine>;
extern template struct BinSeg<CostRank>;
extern template struct BinSeg<CostNIGMarginal>;
extern template struct BinSeg<CostAR>;

}  // namespace lunor
