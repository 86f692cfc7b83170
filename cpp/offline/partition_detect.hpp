// The detector frame shared by PELT and FPOP: validation, the cost cache,
// the search chosen by the stopping rule, notes, warnings, telemetry and the
// result. The two detectors differ only in the texts of `DetectorTexts`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
#include "offline/partition.hpp"

namespace lunor::partition {

struct DetectorTexts {
  std::string_view algorithm;        // "pelt"
  std::string_view owner;            // "PELT", as in "... is ignored by PELT"
  std::string_view kernel_note;      // the first note, or empty for none
  std::string_view telemetry_keys[4];  // cost_evals, candidates_considered, candidates_pruned, runtime_ms
  RoutineNames routines;
};

// The texts of one run, kept apart from the search so that the search code
// stays free of string handling.
struct RunNotes {
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
};

void note_known_k(RunNotes& out, std::uint64_t k, const KnownKSearchResult& found);
void note_penalized(RunNotes& out, const ResolvedPenalty& resolved);
void note_path_header(RunNotes& out, std::size_t count);
void note_path_entry(RunNotes& out, std::size_t index, const ResolvedPenalty& resolved, const KernelResult& result);
void note_max_depth(RunNotes& out, std::uint64_t max_depth, std::string_view owner);
void note_closing(RunNotes& out, const KernelResult& primary, std::string_view counter_label);

// Steps 12 to 17 of a run: run time, warnings, telemetry, final progress,
// closing notes, diagnostics and the result.
Result<OfflineChangePointResult> finish_run(const DetectorTexts& texts, std::string_view cost_model,
                                            const TimeSeriesView& view, const ExecutionContext& ctx,
                                            Instant started_at, const DetectCounters& counters, RunNotes notes,
                                            KernelResult primary, std::string_view counter_label);

const Constraints& context_constraints(const ExecutionContext& ctx);

// A run after the configuration checks: `stopping` has been validated and
// `params_per_segment` is at least 1.
template <CostModel M>
Result<OfflineChangePointResult> detect_run(const M& model, const Stopping& stopping, std::uint64_t params_per_segment,
                                            std::uint64_t cancel_check_every, const TimeSeriesView& view,
                                            const ExecutionContext& ctx, const DetectorTexts& texts) {
  const std::uint64_t n = view.n();
  LUNOR_ASSIGN(const ValidatedConstraints constraints, validate_constraints(context_constraints(ctx), n));
  LUNOR_TRY(model.validate(view));
  LUNOR_TRY(check_missing_compatibility(view.missing_policy(), M::missing_support()));
  LUNOR_ASSIGN(const typename M::Cache cache, model.precompute(view, constraints.cache_policy));
  const Instant started_at = MonotonicClock::now();
  const std::uint64_t every = cancel_check_every == 0 ? 1 : cancel_check_every;

  RunNotes notes;
  if (!texts.kernel_note.empty()) notes.notes.emplace_back(texts.kernel_note);
  DetectCounters counters;
  std::string_view counter_label = "run_cost_evals";
  if (constraints.max_depth) note_max_depth(notes, *constraints.max_depth, texts.owner);

  KernelResult primary;
  if (const auto* known = std::get_if<StoppingKnownK>(&stopping)) {
    LUNOR_ASSIGN(KnownKSearchResult found, run_known_k(model, cache, n, constraints, known->k, every, ctx,
                                                       started_at, counters, texts.routines));
    note_known_k(notes, known->k, found);
    primary = std::move(found.result);
  } else if (const auto* penalized = std::get_if<StoppingPenalized>(&stopping)) {
    LUNOR_ASSIGN(const ResolvedPenalty resolved,
                 resolve_penalty_beta(model, penalized->penalty, n, view.d(), params_per_segment));
    note_penalized(notes, resolved);
    LUNOR_ASSIGN(primary, run_penalized(model, cache, n, constraints, true, resolved.beta, every, ctx, started_at,
                                        counters, texts.routines));
  } else {
    const auto& path = std::get<StoppingPenaltyPath>(stopping);
    std::vector<ResolvedPenalty> resolved;
    std::vector<double> betas;
    resolved.reserve(path.penalties.size());
    betas.reserve(path.penalties.size());
    for (const Penalty& penalty : path.penalties) {
      LUNOR_ASSIGN(ResolvedPenalty r, resolve_penalty_beta(model, penalty, n, view.d(), params_per_segment));
      betas.push_back(r.beta);
      resolved.push_back(std::move(r));
    }
    note_path_header(notes, path.penalties.size());
    LUNOR_ASSIGN(std::vector<KernelResult> results, run_penalty_path(model, cache, n, constraints, betas, every, ctx,
                                                                     started_at, counters, texts.routines));
    for (std::size_t j = 0; j < results.size(); ++j) note_path_entry(notes, j, resolved[j], results[j]);
    if (results.empty()) invariant_failure("PenaltyPath validated to be non-empty");
    primary = std::move(results.front());
    counter_label = "run_candidates_scored";
  }
  return finish_run(texts, M::name(), view, ctx, started_at, counters, std::move(notes), std::move(primary),
                    counter_label);
}

}  // namespace lunor::partition
