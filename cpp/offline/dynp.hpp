// The segment-neighbourhood detector: exact optimal segmentation for a known
// number of change points, or the best trade-off between fit and a penalty
// (one penalty or a whole path of them, all from one sweep). One instance per
// cost model; callers fill `config` and `cost` directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/constraints.hpp"
#include "core/diagnostics.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/missing.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/text.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/dynp_kernels.hpp"

namespace lunor {

namespace dynp {

// The primary answer of one run, whatever the stopping rule.
struct DynpAnswer {
  std::vector<std::uint64_t> breakpoints;
  double objective = 0.0;
  std::uint64_t change_count = 0;
};

// The frame every run ends with: closing notes, telemetry, final progress and
// the diagnostics record. `notes` and `warnings` hold what the stopping rule
// wrote; the SoftDegrade warning is added here.
Result<OfflineChangePointResult> finish_dynp_run(const TimeSeriesView& view, const ExecutionContext& ctx,
                                                 std::string_view cost_model_name, Instant start,
                                                 const DynpRunCounters& counters, DynpAnswer answer,
                                                 std::vector<std::string> notes, std::vector<std::string> warnings);

std::string max_depth_ignored_warning(std::uint64_t max_depth);

}  // namespace dynp

template <CostModel C>
struct Dynp {
  DynpConfig config;
  C cost;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
    LUNOR_TRY(config.validate());
    const Constraints defaults;
    const Constraints& constraints = ctx.constraints != nullptr ? *ctx.constraints : defaults;
    LUNOR_ASSIGN(const ValidatedConstraints vc, validate_constraints(constraints, view.n()));
    LUNOR_TRY(cost.validate(view));
    LUNOR_TRY(check_missing_compatibility(view.missing_policy(), C::missing_support()));
    LUNOR_ASSIGN(const typename C::Cache cache, cost.precompute(view, vc.cache_policy));

    // The search alone is timed: validation and the cache are behind us.
    const Instant start = MonotonicClock::now();
    const std::uint64_t every = config.normalized_cancel_check_every();
    DynpRunCounters counters;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    if (vc.max_depth) warnings.push_back(dynp::max_depth_ignored_warning(*vc.max_depth));

    dynp::DynpAnswer answer;
    const std::uint64_t n = view.n();
    if (const auto* known = std::get_if<StoppingKnownK>(&config.stopping)) {
      notes.push_back(text::format("stopping=KnownK({})", known->k));
      LUNOR_ASSIGN(DynpKnownKResult r,
                   dynp::run_dynp_known_k(cost, cache, n, vc, known->k, every, ctx, start, counters));
      answer = {std::move(r.breakpoints), r.objective, r.change_count};
    } else if (const auto* penalized = std::get_if<StoppingPenalized>(&config.stopping)) {
      LUNOR_ASSIGN(const DynpResolvedPenalty resolved,
                   dynp::resolve_penalty_beta(cost, penalized->penalty, n, view.d()));
      notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} (model_default)",
                                   penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment));
      LUNOR_ASSIGN(PenalizedSelection sel,
                   dynp::run_dynp_penalized(cost, cache, view, vc, every, resolved.beta, ctx, start, counters));
      notes.push_back(text::format("selected_penalized_objective={}", sel.penalized_objective));
      answer = {std::move(sel.breakpoints), sel.objective, sel.change_count};
    } else {
      const auto& penalties = std::get<StoppingPenaltyPath>(config.stopping).penalties;
      std::vector<DynpResolvedPenalty> resolved;
      std::vector<double> betas;
      resolved.reserve(penalties.size());
      betas.reserve(penalties.size());
      for (const Penalty& p : penalties) {
        LUNOR_ASSIGN(DynpResolvedPenalty r, dynp::resolve_penalty_beta(cost, p, n, view.d()));
        betas.push_back(r.beta);
        resolved.push_back(std::move(r));
      }
      notes.push_back(text::format("stopping=PenaltyPath(len={}), primary_index=0", penalties.size()));
      LUNOR_ASSIGN(std::vector<PenalizedSelection> selections,
                   dynp::run_dynp_penalty_path(cost, cache, view, vc, betas, every, ctx, start, counters));
      const std::size_t count = std::min(resolved.size(), selections.size());
      for (std::size_t i = 0; i < count; ++i) {
        notes.push_back(text::format(
            "penalty_path[{}]: penalty={}, beta={}, params_per_segment={} (model_default), change_count={}, "
            "objective={}, penalized_objective={}",
            i, penalty_debug(resolved[i].penalty), resolved[i].beta, resolved[i].params_per_segment,
            selections[i].change_count, selections[i].objective, selections[i].penalized_objective));
      }
      // Never empty: the stopping rule was checked to be a non-empty path.
      PenalizedSelection& primary = selections.front();
      answer = {std::move(primary.breakpoints), primary.objective, primary.change_count};
    }
    return dynp::finish_dynp_run(view, ctx, C::name(), start, counters, std::move(answer), std::move(notes),
                                 std::move(warnings));
  }
};

}  // namespace lunor
