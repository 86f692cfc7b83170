/*
 * Maps each ReproMode to its stored name and back; parsing accepts only the three exact names, so
 * any other text, including one that differs only in case, becomes an invalid-input error.
 */
#include "core/repro.hpp"

#include "core/text.hpp"

namespace lunor {

std::string_view repro_mode_name(ReproMode mode) {
  switch (mode) {
    case ReproMode::Strict:
      return "Strict";
    case ReproMode::Balanced:
      return "Balanced";
    case ReproMode::Fast:
      return "Fast";
  }
  // Reached only for a value outside the three enumerators, such as one made by casting an
  // integer.
  invariant_failure("unknown ReproMode");
}

Result<ReproMode> repro_mode_from_name(std::string_view name) {
  if (name == "Strict") return ReproMode::Strict;
  if (name == "Balanced") return ReproMode::Balanced;
  if (name == "Fast") return ReproMode::Fast;
  return LunorError::invalid_input(
      text::format("unknown variant `{}`, expected one of `Strict`, `Balanced`, `Fast`", name));
}

}  // namespace lunor
