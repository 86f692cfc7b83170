// The wild binary segmentation offline detector: intervals are generated once
// per run, then the search proceeds best first as binary segmentation does,
// each segment's best split taken from the intervals inside it.
#pragma once

#include <cstdint>
#include <optional>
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
  std::uint64_t normalized_cancel_check_every() const noexcept {
    return cancel_check_every == 0 ? 1 : cancel_check_every;
  }
};

namespace wbs {

Result<binseg::ResolvedPenalty> resolve_penalty_with_defaults(const Penalty& penalty, std::uint64_t n,
                                                              std::uint64_t d, std::uint64_t params_per_segment,
                                                              const binseg::ModelPenaltyDefaults& defaults);

template <CostModel C>
Result<binseg::ResolvedPenalty> resolve_penalty_beta(const C& model, const Penalty& penalty, std::uint64_t n,
                                                     std::uint64_t d, std::uint64_t params_per_segment) {
  const binseg::ModelPenaltyDefaults defaults{C::name(), model.penalty_effective_params(d),
                                              model.penalty_params_per_segment()};
  return wbs::resolve_penalty_with_defaults(penalty, n, d, params_per_segment, defaults);
}

// "interval_strategy=..., requested_intervals=..., effective_intervals=...",
// then the note of an empty interval list.
void add_interval_notes(std::vector<std::string>& notes, WbsIntervalStrategy strategy, std::uint64_t requested,
                        std::uint64_t effective);

LunorError penalty_path_refused(std::size_t length);

}  // namespace wbs

// The WBS detector over one cost model. It keeps no state between runs.
template <CostModel C>
struct Wbs {
  WbsConfig config;
  C model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;
};

template <CostModel C>
Result<OfflineChangePointResult> Wbs<C>::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  if (ctx.constraints == nullptr) invariant_failure("Wbs::detect: execution context without constraints");
  LUNOR_TRY(config.validate());
  LUNOR_ASSIGN(const ValidatedConstraints vc, validate_constraints(*ctx.constraints, view.n()));
  LUNOR_TRY(model.validate(view));
  LUNOR_TRY(check_missing_compatibility(view.missing_policy(), C::missing_support()));
  LUNOR_ASSIGN(const typename C::Cache cache, model.precompute(view, vc.cache_policy));

  // The clock covers interval generation and the search.
  const std::uint64_t n = view.n();
  wbs::SearchState state;
  state.started = MonotonicClock::now();
  state.every = config.normalized_cancel_check_every();
  std::vector<std::string> notes;
  std::vector<std::string> warnings;

  LUNOR_ASSIGN(const std::uint64_t requested, wbs::resolve_num_intervals(config.num_intervals, n));
  const wbs::GenerationControls controls{ctx, state.started, state.every, state.counters.soft_budget_exceeded};
  LUNOR_ASSIGN(std::vector<wbs::Interval> generated,
               wbs::generate_intervals(config.interval_strategy, requested, config.seed, n, vc, &controls));
  wbs::add_interval_notes(notes, config.interval_strategy, requested, generated.size());
  const std::vector<wbs::Interval> intervals = wbs::sort_intervals(std::move(generated));
  const wbs::SearchInputs<C> in{{model, cache, vc, ctx}, intervals};

  LUNOR_TRY(wbs::add_segment_to_frontier(state, in, 0, n, 0));

  if (const auto* known = std::get_if<StoppingKnownK>(&config.stopping)) {
    LUNOR_TRY(wbs::run_known_k(state, in, known->k));
    notes.push_back(text::format("stopping=KnownK({}), accepted_splits={}", known->k, state.accepted.size()));
  } else if (const auto* penalized = std::get_if<StoppingPenalized>(&config.stopping)) {
    LUNOR_ASSIGN(const binseg::ResolvedPenalty resolved,
                 wbs::resolve_penalty_beta(model, penalized->penalty, n, view.d(), config.params_per_segment));
    notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                                 penalty_debug(penalized->penalty), resolved.beta, resolved.params_per_segment,
                                 resolved.source));
    LUNOR_TRY(wbs::run_penalized(state, in, resolved.beta));
  } else {
    return wbs::penalty_path_refused(std::get<StoppingPenaltyPath>(config.stopping).penalties.size());
  }

  const WbsRunCounters& counters = state.counters;
  if (counters.soft_budget_exceeded) warnings.emplace_back(kSoftDegradeWarning);
  const std::uint64_t runtime_ms = elapsed_ms_since(state.started, MonotonicClock::now());
  ctx.record_scalar("offline.wbs.cost_evals", static_cast<double>(counters.cost_evals));
  ctx.record_scalar("offline.wbs.candidates_considered", static_cast<double>(counters.candidates_considered));
  ctx.record_scalar("offline.wbs.intervals_considered", static_cast<double>(counters.intervals_considered));
  ctx.record_scalar("offline.wbs.runtime_ms", static_cast<double>(runtime_ms));
  ctx.report_progress(1.0f);
  notes.push_back(text::format(
      "final_change_count={}, cost_evals={}, candidates_considered={}, intervals_considered={}, used_parallel={}",
      state.accepted.size(), counters.cost_evals, counters.candidates_considered, counters.intervals_considered,
      false));

  Diagnostics diagnostics;
  diagnostics.n = n;
  diagnostics.d = view.d();
  diagnostics.runtime_ms = runtime_ms;
  diagnostics.notes = std::move(notes);
  diagnostics.warnings = std::move(warnings);
  diagnostics.algorithm = "wbs";
  diagnostics.cost_model = std::string(C::name());
  diagnostics.seed = config.seed;
  diagnostics.repro_mode = ctx.repro_mode;
  return OfflineChangePointResult::create(n, binseg::build_result_breakpoints(n, state.accepted),
                                          std::move(diagnostics));
}

// The eight instances are compiled once, in the offline library.
extern template struct Wbs<CostL2Mean>;
extern template struct Wbs<CostL1Median>;
extern template struct Wbs<CostNormalMeanVar>;
extern template struct Wbs<CostNormalFullCov>;
extern template struct Wbs<CostCosine>;
extern template struct Wbs<CostRank>;
extern template struct Wbs<CostNIGMarginal>;
extern template struct Wbs<CostAR>;

}  // namespace lunor
