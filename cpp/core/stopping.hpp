// Stopping rules and penalties shared by every offline detector.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace lunor {

struct PenaltyBIC {
  friend bool operator==(const PenaltyBIC&, const PenaltyBIC&) = default;
};
struct PenaltyAIC {
  friend bool operator==(const PenaltyAIC&, const PenaltyAIC&) = default;
};
struct PenaltyManual {
  double value = 0.0;
  // Floating-point equality: a NaN is never equal to anything.
  friend bool operator==(const PenaltyManual& a, const PenaltyManual& b) { return a.value == b.value; }
};
using Penalty = std::variant<PenaltyBIC, PenaltyAIC, PenaltyManual>;

struct StoppingKnownK {
  std::uint64_t k = 0;
  friend bool operator==(const StoppingKnownK&, const StoppingKnownK&) = default;
};
struct StoppingPenalized {
  Penalty penalty;
  friend bool operator==(const StoppingPenalized&, const StoppingPenalized&) = default;
};
struct StoppingPenaltyPath {
  std::vector<Penalty> penalties;
  friend bool operator==(const StoppingPenaltyPath&, const StoppingPenaltyPath&) = default;
};
using Stopping = std::variant<StoppingKnownK, StoppingPenalized, StoppingPenaltyPath>;

// Debug texts: BIC, AIC, Manual(10.0), KnownK(3), Penalized(BIC),
// PenaltyPath([BIC, Manual(10.0)]).
std::string penalty_debug(const Penalty& p);
std::string stopping_debug(const Stopping& s);

Status validate_stopping(const Stopping& s);
// beta for one penalty, series length n and effective parameter count p.
Result<double> penalty_value_from_effective_params(const Penalty& penalty, std::uint64_t n, std::uint64_t p);

}  // namespace lunor
