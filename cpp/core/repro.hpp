#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace lunor {

enum class ReproMode : std::uint8_t { Strict, Balanced, Fast };

// Stored names, as the result JSON writes them: "Strict", "Balanced", "Fast".
std::string_view repro_mode_name(ReproMode mode);
// Exact, case-sensitive match of a stored name.
Result<ReproMode> repro_mode_from_name(std::string_view name);

}  // namespace lunor
