/*
 * Resolves a configured penalty into beta under a detector's PenaltyRule, and checks a stopping
 * rule together with a nonzero params_per_segment.
 */
#include "offline/penalty.hpp"

#include <cmath>
#include <variant>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

using text::format;

Result<ResolvedPenalty> resolve_penalty(const PenaltyRule& rule, const Penalty& penalty, std::uint64_t n,
                                        std::uint64_t d, std::uint64_t params_per_segment,
                                        const ModelPenaltyDefaults& defaults) {
  const std::uint64_t p = params_per_segment;
  if (p == 0 && rule.zero_refused) {
    return LunorError::invalid_input("resolved params_per_segment must be >= 1; got 0");
  }
  // The source starts as "config", which a manual penalty with a nonzero count keeps.
  ResolvedPenalty out{penalty, "config", 0.0, p};
  if (const auto* manual = std::get_if<PenaltyManual>(&penalty)) {
    // The value is charged as given; the count is only shown.
    out.beta = manual->value;
    // Reached only when the rule allows 0; a count of 0 then shows the model's own count under the
    // default label, and beta is unaffected.
    if (p == 0) {
      out.params_source = rule.default_label;
      out.params_per_segment = defaults.params_per_segment;
    }
  } else {
    std::uint64_t effective = 0;
    // With model_default 2 and p=2, the model's own effective count replaces d*p; any other p
    // gives d*p, so d=3, p=4 gives 12.
    if (p == rule.model_default) {
      if (!defaults.effective_params) {
        return LunorError::invalid_input(
            format("model_default effective-params overflow for d={}, model={}", d, defaults.name));
      }
      effective = *defaults.effective_params;
      out.params_source = rule.default_label;
      out.params_per_segment = defaults.params_per_segment;
    } else {
      const std::optional<std::uint64_t> product = checked::mul(d, p);
      if (!product) {
        return LunorError::invalid_input(format(
            "effective params overflow: d * params_per_segment exceeds usize (d={}, params_per_segment={})", d, p));
      }
      effective = *product;
      out.params_source = "config_override";
    }
    LUNOR_ASSIGN(out.beta, penalty_value_from_effective_params(penalty, n, effective));
  }
  // Rejects NaN, infinity, zero and negatives, including a manual value; the negated comparison
  // also catches NaN.
  if (!std::isfinite(out.beta) || !(out.beta > 0.0)) {
    return LunorError::invalid_input(format("resolved penalty must be finite and > 0.0; got beta={}", out.beta));
  }
  return out;
}

Status validate_stopping_and_params(const Stopping& stopping, std::uint64_t params_per_segment,
                                    std::string_view config) {
  LUNOR_TRY(validate_stopping(stopping));
  // Unlike resolve_penalty, this check refuses 0 whatever a detector's rule says.
  if (params_per_segment == 0) {
    return LunorError::invalid_input(format("{}.params_per_segment must be >= 1; got 0", config));
  }
  return {};
}

}  // namespace lunor
