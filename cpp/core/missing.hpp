#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace lunor {

// What the caller allows for missing cells. The two middle variants are
// produced by no component; views built with them accept missing cells and
// check_missing_compatibility accepts them with every support.
enum class MissingPolicy : std::uint8_t { Error, Impute, Drop, Ignore };

// What a cost model accepts of missing cells.
enum class MissingSupport : std::uint8_t { Reject, MaskAware, NaNIgnoreLossy };

std::string_view missing_policy_name(MissingPolicy policy);
std::string_view missing_support_name(MissingSupport support);

// Only Ignore demands a MaskAware cost model.
Status check_missing_compatibility(MissingPolicy policy, MissingSupport support);

}  // namespace lunor
