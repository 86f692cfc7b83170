/*
 * Turns a pending conversion TypeError into one that names the offending parameter; other pending
 * exceptions pass through as they were.
 */
#include "arguments.hpp"

#include <string>

#include "core/text.hpp"
#include "options.hpp"

namespace lunor::py {

void rethrow_named(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
  // The original error is fetched and cleared here; if it carries no message, "invalid value"
  // becomes the reason.
  const std::string reason = FetchedError::take().message().value_or("invalid value");
  throw_py(PyExc_TypeError, text::format("argument '{}': {}", name, reason));
}

}  // namespace lunor::py
