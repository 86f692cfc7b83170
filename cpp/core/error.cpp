/*
 * Formats an error as text with its kind's prefix and raises internal invariant failures.
 */
#include "core/error.hpp"

namespace lunor {

std::string LunorError::display() const {
  switch (kind_) {
    case ErrorKind::InvalidInput:
      return "invalid input: " + message_;
    case ErrorKind::NumericalIssue:
      return "numerical issue: " + message_;
    case ErrorKind::NotSupported:
      return "not supported: " + message_;
    case ErrorKind::ResourceLimit:
      return "resource limit exceeded: " + message_;
    case ErrorKind::Cancelled:
      // Cancelled carries no message, so it falls through to the bare text below.
      break;
  }
  return "cancelled";
}

void invariant_failure(const std::string& what, std::source_location where) {
  // Always throws, as the noreturn declaration requires.
  throw InvariantViolation(what, where);
}

}  // namespace lunor
