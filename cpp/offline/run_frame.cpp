/*
 * Opens and closes an offline run. It resolves the context's constraints and adds a detector's
 * opening note and warnings. At the end it turns the record's counters, elapsed time and texts
 * into telemetry, diagnostics and the result. open_run goes before the search and finish_run after
 * it; finish_run moves the notes and warnings out of the record, so the record holds none
 * afterwards.
 */
#include "offline/run_frame.hpp"

#include "core/diagnostics.hpp"
#include "core/text.hpp"

namespace lunor {

const Constraints& context_constraints(const ExecutionContext& ctx) {
  // Built once as a function-local static, so the returned reference outlives the call when the
  // context carries no constraints.
  static const Constraints kDefaults;
  return ctx.constraints != nullptr ? *ctx.constraints : kDefaults;
}

void open_run(const RunTexts& texts, RunRecord& record) {
  if (!texts.opening_note.empty()) record.notes.emplace_back(texts.opening_note);
  if (!texts.opening_warning.empty()) record.warnings.emplace_back(texts.opening_warning);
  // Warns only when the detector names itself as ignoring max_depth and a max_depth is actually
  // set.
  if (!texts.ignores_max_depth.empty() && record.constraints.max_depth) {
    record.warnings.push_back(text::format("constraints.max_depth={} is ignored by {}",
                                           *record.constraints.max_depth, texts.ignores_max_depth));
  }
}

Result<OfflineChangePointResult> finish_run(const RunTexts& texts, std::string_view cost_model, RunRecord& record,
                                            std::vector<std::uint64_t> breakpoints) {
  const RunCounters& counters = record.counters;
  const ExecutionContext& ctx = record.ctx;
  // Added before the warnings move into the diagnostics, so the soft-degrade warning comes after
  // every earlier warning.
  if (counters.budget_exceeded) record.warnings.emplace_back(kSoftDegradeWarning);
  const std::uint64_t runtime_ms = elapsed_ms_since(record.started_at, MonotonicClock::now());
  const auto record_counter = [&](std::string_view name, std::uint64_t value) {
    // Keys read offline.<algorithm>.<name>, e.g. offline.pelt.cost_evals; counts become doubles,
    // exact up to 2^53.
    ctx.record_scalar(text::format("offline.{}.{}", texts.algorithm, name), static_cast<double>(value));
  };
  record_counter("cost_evals", counters.cost_evals);
  record_counter("candidates_considered", counters.candidates_considered);
  if (texts.reports_pruning) record_counter("candidates_pruned", counters.candidates_pruned);
  if (texts.reports_intervals) record_counter("intervals_considered", counters.intervals_considered);
  record_counter("runtime_ms", runtime_ms);
  ctx.report_progress(1.0f);

  Diagnostics diagnostics;
  diagnostics.n = record.n();
  diagnostics.d = record.d();
  diagnostics.runtime_ms = runtime_ms;
  diagnostics.notes = std::move(record.notes);
  diagnostics.warnings = std::move(record.warnings);
  diagnostics.algorithm = std::string(texts.algorithm);
  diagnostics.cost_model = std::string(cost_model);
  diagnostics.seed = record.seed;
  diagnostics.repro_mode = ctx.repro_mode;
  if (texts.reports_pruning) {
    diagnostics.pruning_stats = PruningStats{counters.candidates_considered, counters.candidates_pruned};
  }
  return OfflineChangePointResult::create(record.n(), std::move(breakpoints), std::move(diagnostics));
}

}  // namespace lunor
