// A penalty turned into the constant beta charged per segment. The detectors
// read the configured params_per_segment by different rules (which value
// stands for the cost model's own count, whether 0 is refused, how the source
// is labelled); one routine serves them all, given the detector's rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/stopping.hpp"
#include "costs/model.hpp"

namespace lunor {

struct ResolvedPenalty {
  Penalty penalty;
  // "model_default", "model_default_auto", "config_override" or "config".
  std::string_view params_source;
  double beta = 0.0;
  // The per-segment count shown in the stopping note.
  std::uint64_t params_per_segment = 0;
};

// How a detector reads its params_per_segment.
struct PenaltyRule {
  // The value that stands for the cost model's own count.
  std::uint64_t model_default = 2;
  // Whether 0 is refused ("resolved params_per_segment must be >= 1; got 0");
  // otherwise 0 is the model default.
  bool zero_refused = true;
  // The source label of the model's own count.
  std::string_view default_label = "model_default";
};

// What penalty resolution needs of a cost model.
struct ModelPenaltyDefaults {
  std::string_view name;
  // The model's effective-parameter count for d; absent on overflow.
  std::optional<std::uint64_t> effective_params;
  std::uint64_t params_per_segment = 0;
};

Result<ResolvedPenalty> resolve_penalty(const PenaltyRule& rule, const Penalty& penalty, std::uint64_t n,
                                        std::uint64_t d, std::uint64_t params_per_segment,
                                        const ModelPenaltyDefaults& defaults);

// The stopping rule, then params_per_segment >= 1 ("{config}.params_per_segment
// must be >= 1; got 0"): the check of a configuration that refuses 0.
Status validate_stopping_and_params(const Stopping& stopping, std::uint64_t params_per_segment,
                                    std::string_view config);

template <CostModel M>
ModelPenaltyDefaults penalty_defaults(const M& model, std::uint64_t d) {
  return ModelPenaltyDefaults{M::name(), model.penalty_effective_params(d), model.penalty_params_per_segment()};
}

template <CostModel M>
Result<ResolvedPenalty> resolve_penalty(const PenaltyRule& rule, const M& model, const Penalty& penalty,
                                        std::uint64_t n, std::uint64_t d, std::uint64_t params_per_segment) {
  return resolve_penalty(rule, penalty, n, d, params_per_segment, penalty_defaults(model, d));
}

}  // namespace lunor
