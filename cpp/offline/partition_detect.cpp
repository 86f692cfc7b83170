#include "offline/partition_detect.hpp"

namespace lunor::partition {

using text::format;

void note_known_k(RunNotes& out, std::uint64_t k, const KnownKSearchResult& found) {
  out.notes.push_back(format("stopping=KnownK({}), selected_beta={}, search_iterations={}", k, found.selected_beta,
                             found.iterations));
}

void note_penalized(RunNotes& out, const ResolvedPenalty& resolved) {
  out.notes.push_back(format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                             penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment,
                             resolved.params_source));
}

void note_path_header(RunNotes& out, std::size_t count) {
  out.notes.push_back(format("stopping=PenaltyPath(len={}), primary_index=0", count));
}

void note_path_entry(RunNotes& out, std::size_t index, const ResolvedPenalty& resolved, const KernelResult& result) {
  out.notes.push_back(format(
      "penalty_path[{}]: penalty={}, beta={}, params_per_segment={} ({}), change_count={}, objective={}", index,
      penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment, resolved.params_source,
      result.change_count, result.objective));
}

void note_max_depth(RunNotes& out, std::uint64_t max_depth, std::string_view owner) {
  out.warnings.push_back(format("constraints.max_depth={} is ignored by {}", max_depth, owner));
}

void note_closing(RunNotes& out, const KernelResult& primary, std::string_view counter_label) {
  out.notes.push_back(format("final_objective={}, change_count={}", primary.objective, primary.change_count));
  out.notes.push_back(format("{}={}", counter_label, primary.run_cost_evals));
  out.notes.push_back(format("run_candidates_considered={}, run_candidates_pruned={}",
                             primary.run_candidates_considered, primary.run_candidates_pruned));
}

const Constraints& context_constraints(const ExecutionContext& ctx) {
  static const Constraints kDefaults;
  return ctx.constraints != nullptr ? *ctx.constraints : kDefaults;
}

Result<OfflineChangePointResult> finish_run(const DetectorTexts& texts, std::string_view cost_model,
                                            const TimeSeriesView& view, const ExecutionContext& ctx,
                                            Instant started_at, const DetectCounters& counters, RunNotes notes,
                                            KernelResult primary, std::string_view counter_label) {
  if (counters.budget_exceeded) notes.warnings.emplace_back(kSoftDegradeWarning);
  const std::uint64_t runtime_ms = elapsed_ms_since(started_at, MonotonicClock::now());
  ctx.record_scalar(texts.telemetry_keys[0], static_cast<double>(counters.cost_evals));
  ctx.record_scalar(texts.telemetry_keys[1], static_cast<double>(counters.candidates_considered));
  ctx.record_scalar(texts.telemetry_keys[2], static_cast<double>(counters.candidates_pruned));
  ctx.record_scalar(texts.telemetry_keys[3], static_cast<double>(runtime_ms));
  ctx.report_progress(1.0f);
  note_closing(notes, primary, counter_label);

  Diagnostics diagnostics;
  diagnostics.n = view.n();
  diagnostics.d = view.d();
  diagnostics.runtime_ms = runtime_ms;
  diagnostics.notes = std::move(notes.notes);
  diagnostics.warnings = std::move(notes.warnings);
  diagnostics.algorithm = std::string(texts.algorithm);
  diagnostics.cost_model = std::string(cost_model);
  diagnostics.repro_mode = ctx.repro_mode;
  diagnostics.pruning_stats = PruningStats{counters.candidates_considered, counters.candidates_pruned};
  return OfflineChangePointResult::create(view.n(), std::move(primary.breakpoints), std::move(diagnostics));
}

}  // namespace lunor::partition
