/*
 * Prints and validates the Stopping and Penalty variants and turns a penalty into a number. Each
 * function tests the variant alternatives in turn and reaches the last one through std::get as the
 * fallback, so a new alternative has to be added to every chain. validate_stopping and
 * penalty_value_from_effective_params share one per-penalty check, so a manual penalty is accepted
 * or rejected the same way by both.
 */
#include "core/stopping.hpp"

#include <cmath>

#include "core/text.hpp"

namespace lunor {

using text::format;

std::string penalty_debug(const Penalty& p) {
  if (std::holds_alternative<PenaltyBIC>(p)) return "BIC";
  if (std::holds_alternative<PenaltyAIC>(p)) return "AIC";
  return "Manual(" + text::debug(std::get<PenaltyManual>(p).value) + ")";
}

std::string stopping_debug(const Stopping& s) {
  if (const auto* k = std::get_if<StoppingKnownK>(&s)) return format("KnownK({})", k->k);
  if (const auto* p = std::get_if<StoppingPenalized>(&s)) return "Penalized(" + penalty_debug(p->penalty) + ")";
  std::string out = "PenaltyPath([";
  const auto& list = std::get<StoppingPenaltyPath>(s).penalties;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += penalty_debug(list[i]);
  }
  return out + "])";
}

namespace {

// Only Manual carries a value to check, and BIC and AIC always pass. The negated comparison also
// rejects NaN, because NaN > 0.0 is false.
Status validate_penalty(const Penalty& p) {
  if (const auto* m = std::get_if<PenaltyManual>(&p)) {
    if (!std::isfinite(m->value) || !(m->value > 0.0)) {
      return LunorError::invalid_input(format("Penalty::Manual requires a finite value > 0.0; got {}", m->value));
    }
  }
  return {};
}

}  // namespace

Status validate_stopping(const Stopping& s) {
  if (const auto* k = std::get_if<StoppingKnownK>(&s)) {
    if (k->k == 0) return LunorError::invalid_input("Stopping::KnownK requires k >= 1; got 0");
    return {};
  }
  if (const auto* p = std::get_if<StoppingPenalized>(&s)) return validate_penalty(p->penalty);
  const auto& list = std::get<StoppingPenaltyPath>(s).penalties;
  if (list.empty()) {
    return LunorError::invalid_input("Stopping::PenaltyPath requires a non-empty penalty list; got length 0");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto st = validate_penalty(list[i]);
    if (!st.ok()) {
      // The position is added to the inner message, so the path [BIC, Manual(-1)] is reported as
      // PenaltyPath[1].
      return LunorError::invalid_input(format("Stopping::PenaltyPath[{}] is invalid: {}", i, st.error().display()));
    }
  }
  return {};
}

Result<double> penalty_value_from_effective_params(const Penalty& penalty, std::uint64_t n, std::uint64_t p) {
  // The penalty is checked first, so an invalid manual value fails before n or p are looked at.
  LUNOR_TRY(validate_penalty(penalty));
  if (n == 0) return LunorError::invalid_input("penalty_value_from_effective_params requires n >= 1; got n=0");
  if (p == 0) {
    return LunorError::invalid_input("penalty_value_from_effective_params requires effective_params >= 1; got 0");
  }
  const double nf = static_cast<double>(n);
  const double pf = static_cast<double>(p);
  // BIC gives p·ln n, so n = 100 and p = 3 give about 13.8. AIC gives 2p, which is 6 here. Manual
  // ignores both n and p.
  if (std::holds_alternative<PenaltyBIC>(penalty)) return std::log(nf) * pf;
  if (std::holds_alternative<PenaltyAIC>(penalty)) return pf + pf;
  return std::get<PenaltyManual>(penalty).value;
}

}  // namespace lunor
