// The segment-neighbourhood detector: exact optimal segmentation for a known
// number of change points, or the best trade-off between fit and a penalty
// (one penalty or a whole path of them, all from one sweep), run inside the
// offline run frame. One instance per cost model; callers fill both fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/cost_models.hpp"
#include "offline/dynp_kernels.hpp"
#include "offline/run_frame.hpp"

namespace lunor {

namespace dynp {

inline constexpr RunTexts kRunTexts{"dynp", "Dynp", "", "", false};

// The primary answer of one run, whatever the stopping rule.
struct DynpAnswer {
  std::vector<std::uint64_t> breakpoints;
  double objective = 0.0;
  std::uint64_t change_count = 0;
};

void note_penalized(RunRecord& run, const ResolvedPenalty& resolved, const PenalizedSelection& selection);
void note_path_entry(RunRecord& run, std::size_t index, const ResolvedPenalty& resolved,
                     const PenalizedSelection& selection);
// The closing notes; answers the breakpoints.
std::vector<std::uint64_t> close_run(RunRecord& run, DynpAnswer answer);

template <CostModel C>
Result<std::vector<std::uint64_t>> search(RunFrame<C>& run, const Stopping& stopping) {
  const std::uint64_t n = run.n();
  const ValidatedConstraints& vc = run.constraints;
  if (const auto* known = std::get_if<StoppingKnownK>(&stopping)) {
    run.notes.push_back(text::format("stopping=KnownK({})", known->k));
    LUNOR_ASSIGN(DynpKnownKResult r, run_dynp_known_k(run.model, run.cache, n, vc, known->k, run.every, run.ctx,
                                                      run.started_at, run.counters));
    return close_run(run, {std::move(r.breakpoints), r.objective, r.change_count});
  }
  if (const auto* penalized = std::get_if<StoppingPenalized>(&stopping)) {
    LUNOR_ASSIGN(const ResolvedPenalty resolved, resolve_penalty_beta(run.model, penalized->penalty, n, run.d()));
    LUNOR_ASSIGN(PenalizedSelection sel, run_dynp_penalized(run.model, run.cache, run.view, vc, run.every,
                                                            resolved.beta, run.ctx, run.started_at, run.counters));
    note_penalized(run, resolved, sel);
    return close_run(run, {std::move(sel.breakpoints), sel.objective, sel.change_count});
  }
  const auto& penalties = std::get<StoppingPenaltyPath>(stopping).penalties;
  std::vector<ResolvedPenalty> resolved;
  std::vector<double> betas;
  resolved.reserve(penalties.size());
  betas.reserve(penalties.size());
  for (const Penalty& p : penalties) {
    LUNOR_ASSIGN(ResolvedPenalty r, resolve_penalty_beta(run.model, p, n, run.d()));
    betas.push_back(r.beta);
    resolved.push_back(std::move(r));
  }
  run.notes.push_back(text::format("stopping=PenaltyPath(len={}), primary_index=0", penalties.size()));
  LUNOR_ASSIGN(std::vector<PenalizedSelection> selections,
               run_dynp_penalty_path(run.model, run.cache, run.view, vc, betas, run.every, run.ctx, run.started_at,
                                     run.counters));
  const std::size_t count = std::min(resolved.size(), selections.size());
  for (std::size_t i = 0; i < count; ++i) note_path_entry(run, i, resolved[i], selections[i]);
  // Never empty: the stopping rule was checked to be a non-empty path.
  PenalizedSelection& primary = selections.front();
  return close_run(run, {std::move(primary.breakpoints), primary.objective, primary.change_count});
}

}  // namespace dynp

template <CostModel C>
struct Dynp {
  DynpConfig config;
  C cost_model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
    return run_offline(config, cost_model, view, ctx, dynp::kRunTexts,
                       [&](RunFrame<C>& run) { return dynp::search(run, config.stopping); });
  }
};

LUNOR_FOR_EACH_COST_MODEL(extern template struct Dynp)

}  // namespace lunor
