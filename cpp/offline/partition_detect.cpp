/*
 * Formats the notes that search appends to a run's record. Each run gets one stopping line:
 * known-k, penalized, or a path header followed by one line per path entry. The closing lines for
 * the primary result come after it.
 */
#include "offline/partition_detect.hpp"

namespace lunor::partition {

using text::format;

void note_known_k(RunRecord& run, std::uint64_t k, const KnownKSearchResult& found) {
  run.notes.push_back(format("stopping=KnownK({}), selected_beta={}, search_iterations={}", k, found.selected_beta,
                             found.iterations));
}

void note_penalized(RunRecord& run, const ResolvedPenalty& resolved) {
  run.notes.push_back(format("stopping=Penalized({}), beta={}, params_per_segment={} ({})",
                             penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment,
                             resolved.params_source));
}

void note_path_header(RunRecord& run, std::size_t count) {
  run.notes.push_back(format("stopping=PenaltyPath(len={}), primary_index=0", count));
}

// The index matches the penalty's position in the path, so entry 0 is the primary result that the
// header names.
void note_path_entry(RunRecord& run, std::size_t index, const ResolvedPenalty& resolved, const KernelResult& result) {
  run.notes.push_back(format(
      "penalty_path[{}]: penalty={}, beta={}, params_per_segment={} ({}), change_count={}, objective={}", index,
      penalty_debug(resolved.penalty), resolved.beta, resolved.params_per_segment, resolved.params_source,
      result.change_count, result.objective));
}

// Pushes three lines in a fixed order. The counter label is passed in because search names the
// same run_cost_evals count "run_candidates_scored" for a penalty path.
void note_closing(RunRecord& run, const KernelResult& primary, std::string_view counter_label) {
  run.notes.push_back(format("final_objective={}, change_count={}", primary.objective, primary.change_count));
  run.notes.push_back(format("{}={}", counter_label, primary.run_cost_evals));
  run.notes.push_back(format("run_candidates_considered={}, run_candidates_pruned={}",
                             primary.run_candidates_considered, primary.run_candidates_pruned));
}

}  // namespace lunor::partition
