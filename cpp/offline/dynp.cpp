#include "offline/dynp.hpp"

namespace lunor::dynp {

std::string max_depth_ignored_warning(std::uint64_t max_depth) {
  return text::format("constraints.max_depth={} is ignored by Dynp", max_depth);
}

Result<OfflineChangePointResult> finish_dynp_run(const TimeSeriesView& view, const ExecutionContext& ctx,
                                                 std::string_view cost_model_name, Instant start,
                                                 const DynpRunCounters& counters, DynpAnswer answer,
                                                 std::vector<std::string> notes, std::vector<std::string> warnings) {
  if (counters.budget_exceeded) warnings.emplace_back(kSoftDegradeWarning);
  const std::uint64_t runtime_ms = elapsed_ms_since(start, MonotonicClock::now());
  ctx.record_scalar("offline.dynp.cost_evals", static_cast<double>(counters.cost_evals));
  ctx.record_scalar("offline.dynp.candidates_considered", static_cast<double>(counters.candidates_considered));
  ctx.record_scalar("offline.dynp.runtime_ms", static_cast<double>(runtime_ms));
  ctx.report_progress(1.0f);
  notes.push_back(text::format("final_objective={}, change_count={}", answer.objective, answer.change_count));
  notes.push_back(
      text::format("cost_evals={}, candidates_considered={}", counters.cost_evals, counters.candidates_considered));

  Diagnostics diagnostics;
  diagnostics.n = view.n();
  diagnostics.d = view.d();
  diagnostics.runtime_ms = runtime_ms;
  diagnostics.notes = std::move(notes);
  diagnostics.warnings = std::move(warnings);
  diagnostics.algorithm = "dynp";
  diagnostics.cost_model = std::string(cost_model_name);
  diagnostics.repro_mode = ctx.repro_mode;
  return OfflineChangePointResult::create(view.n(), std::move(answer.breakpoints), std::move(diagnostics));
}

}  // namespace lunor::dynp
