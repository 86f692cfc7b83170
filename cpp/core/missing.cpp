/*
 * Gives the missing-value enums their names for messages and checks a policy against what a cost
 * model supports. The only pairing refused is the Ignore policy with any support other than
 * MaskAware. That pairing is reported as InvalidInput naming both values.
 */
#include "core/missing.hpp"

#include "core/text.hpp"

namespace lunor {

std::string_view missing_policy_name(MissingPolicy policy) {
  switch (policy) {
    case MissingPolicy::Error:
      return "Error";
    case MissingPolicy::Impute:
      return "Impute";
    case MissingPolicy::Drop:
      return "Drop";
    case MissingPolicy::Ignore:
      return "Ignore";
  }
  // Reached only for a value outside the enumerators, since the switch returns for each named one.
  invariant_failure("unknown MissingPolicy");
}

std::string_view missing_support_name(MissingSupport support) {
  switch (support) {
    case MissingSupport::Reject:
      return "Reject";
    case MissingSupport::MaskAware:
      return "MaskAware";
    case MissingSupport::NaNIgnoreLossy:
      return "NaNIgnoreLossy";
  }
  invariant_failure("unknown MissingSupport");
}

Status check_missing_compatibility(MissingPolicy policy, MissingSupport support) {
  // Ignore with NaNIgnoreLossy is refused; Error with Reject passes.
  if (support == MissingSupport::MaskAware || policy != MissingPolicy::Ignore) return {};
  return LunorError::invalid_input(
      text::format("incompatible missing handling: policy={} requires support=MaskAware, got support={}",
                   missing_policy_name(policy), missing_support_name(support)));
}

}  // namespace lunor
