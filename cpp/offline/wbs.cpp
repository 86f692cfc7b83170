/*
 * Holds the non-template parts of the WBS detector: the configuration check, the run notes and one
 * instantiation per cost model. The search itself is a header template that calls the two note
 * builders defined here.
 */
#include "offline/wbs.hpp"

#include "core/text.hpp"

namespace lunor {

Status WbsConfig::validate() const {
  LUNOR_TRY(validate_stopping_and_params(stopping, params_per_segment, "WbsConfig"));
  // An absent count is accepted and derived from n later; only an explicit zero is refused.
  if (num_intervals && *num_intervals == 0) {
    return LunorError::invalid_input("WbsConfig.num_intervals must be >= 1 when provided; got 0");
  }
  return {};
}

namespace wbs {

void add_interval_notes(std::vector<std::string>& notes, WbsIntervalStrategy strategy, std::uint64_t requested,
                        std::uint64_t effective) {
  notes.push_back(text::format("interval_strategy={}, requested_intervals={}, effective_intervals={}",
                               interval_strategy_name(strategy), requested, effective));
  // The first note is always added; this second one appears only when generation kept no interval.
  if (effective == 0) notes.emplace_back("no feasible WBS intervals under current constraints");
}

std::string final_note(std::uint64_t change_count, const RunCounters& counters) {
  // The search runs on the calling thread alone.
  return text::format(
      "final_change_count={}, cost_evals={}, candidates_considered={}, intervals_considered={}, used_parallel={}",
      change_count, counters.cost_evals, counters.candidates_considered, counters.intervals_considered, false);
}

}  // namespace wbs

// One explicit instantiation of the framed detector per cost model, for wbs::Search.
LUNOR_FOR_EACH_COST_MODEL(LUNOR_INSTANTIATE_DETECTOR, wbs::Search)

}  // namespace lunor
