/*
 * Writes the run notes of the segment-neighbourhood detector and instantiates Dynp for every cost
 * model. search in the header first writes the stopping notes: note_penalized once for a single
 * penalty, or note_path_entry once per path entry. It then calls close_run, so the final objective
 * and the work counters are always the last notes of a run.
 */
#include "offline/dynp.hpp"

namespace lunor {

namespace dynp {

void note_penalized(RunRecord& run, const ResolvedPenalty& resolved, const PenalizedSelection& selection) {
  run.notes.push_back(text::format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                                   penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment,
                                   resolved.params_source));
  run.notes.push_back(text::format("selected_penalized_objective={}", selection.penalized_objective));
}

void note_path_entry(RunRecord& run, std::size_t index, const ResolvedPenalty& resolved,
                     const PenalizedSelection& selection) {
  run.notes.push_back(text::format(
      "penalty_path[{}]: penalty={}, beta={}, params_per_segment={} ({}), change_count={}, objective={}, "
      "penalized_objective={}",
      index, penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment, resolved.params_source,
      selection.change_count, selection.objective, selection.penalized_objective));
}

std::vector<std::uint64_t> close_run(RunRecord& run, DynpAnswer answer) {
  run.notes.push_back(text::format("final_objective={}, change_count={}", answer.objective, answer.change_count));
  run.notes.push_back(text::format("cost_evals={}, candidates_considered={}", run.counters.cost_evals,
                                   run.counters.candidates_considered));
  // The answer is taken by value, so its breakpoints are moved out to the caller rather than
  // copied.
  return std::move(answer.breakpoints);
}

}  // namespace dynp

// Explicit instantiations matching the extern template declarations in the header.
LUNOR_FOR_EACH_COST_MODEL(template struct Dynp)

}  // namespace lunor
