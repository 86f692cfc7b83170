#include "offline/wbs.hpp"

namespace lunor {

Status WbsConfig::validate() const {
  LUNOR_TRY(validate_stopping(stopping));
  if (params_per_segment == 0) {
    return LunorError::invalid_input("WbsConfig.params_per_segment must be >= 1; got 0");
  }
  if (num_intervals && *num_intervals == 0) {
    return LunorError::invalid_input("WbsConfig.num_intervals must be >= 1 when provided; got 0");
  }
  return {};
}

namespace wbs {

Result<binseg::ResolvedPenalty> resolve_penalty_with_defaults(const Penalty& penalty, std::uint64_t n,
                                                              std::uint64_t d, std::uint64_t params_per_segment,
                                                              const binseg::ModelPenaltyDefaults& defaults) {
  if (params_per_segment == 0) {
    return LunorError::invalid_input("resolved params_per_segment must be >= 1; got 0");
  }
  // Binary segmentation reads 0 as the model's own count where WBS reads 2;
  // otherwise the two resolve alike.
  const bool model_default = params_per_segment == 2 && !std::holds_alternative<PenaltyManual>(penalty);
  LUNOR_ASSIGN(binseg::ResolvedPenalty resolved,
               binseg::resolve_penalty_with_defaults(penalty, n, d, model_default ? 0 : params_per_segment,
                                                     defaults));
  if (model_default) resolved.source = "model_default";
  return resolved;
}

void add_interval_notes(std::vector<std::string>& notes, WbsIntervalStrategy strategy, std::uint64_t requested,
                        std::uint64_t effective) {
  notes.push_back(text::format("interval_strategy={}, requested_intervals={}, effective_intervals={}",
                               interval_strategy_name(strategy), requested, effective));
  if (effective == 0) notes.emplace_back("no feasible WBS intervals under current constraints");
}

LunorError penalty_path_refused(std::size_t length) {
  return LunorError::not_supported(
      text::format("WBS penalty sweep is deferred for this issue; got PenaltyPath of length {}", length));
}

}  // namespace wbs

template struct Wbs<CostL2Mean>;
template struct Wbs<CostL1Median>;
template struct Wbs<CostNormalMeanVar>;
template struct Wbs<CostNormalFullCov>;
template struct Wbs<CostCosine>;
template struct Wbs<CostRank>;
template struct Wbs<CostNIGMarginal>;
template struct Wbs<CostAR>;

}  // namespace lunor
