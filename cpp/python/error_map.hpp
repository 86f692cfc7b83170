// Engine errors to Python exceptions, and the boundary that every entry point
// of the module runs its body in.
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "py_ref.hpp"

namespace lunor::py {

// The Python exception types the binding raises for engine errors.
enum class PyErrorType { ValueError, FloatingPointError, NotImplementedError, RuntimeError };

// An exception not yet raised: its type and its single message argument. It
// holds no Python object, so it can be built without the interpreter lock.
struct PendingPyErr {
  PyErrorType type;
  std::string message;

  // Raises it in the interpreter (lock held). Always returns null, so an entry
  // point can `return pending.raise();`.
  PyObject* raise() &&;
};

// InvalidInput -> ValueError, NumericalIssue -> FloatingPointError,
// NotSupported -> NotImplementedError, ResourceLimit -> RuntimeError, each with
// the carried text alone; Cancelled -> RuntimeError "cancelled".
PendingPyErr lunor_error_to_pyerr(LunorError error);

// Sets the mapped exception of an engine error; returns null.
inline PyObject* raise_lunor_error(LunorError error) { return lunor_error_to_pyerr(std::move(error)).raise(); }

// The exception type for internal invariant failures: derived directly from
// BaseException so that handlers of Exception do not swallow a bug. Created
// once per process on first use; null with an exception set if that fails.
PyObject* invariant_violation_type();

// Reports an internal failure on standard error and raises the dedicated
// exception with `text` (or a fixed text when empty) as its argument.
void raise_invariant_violation(std::string_view text, const std::source_location* where);

namespace detail {
void raise_from_current_exception() noexcept;
}

// Runs the body of an entry point with the interpreter lock held. Whatever C++
// exception escapes the body becomes a Python exception: an invariant failure
// the dedicated BaseException subclass, exhausted memory MemoryError, a
// PyErrAlreadySet the exception already set. RAII guards inside the body
// (interpreter lock, borrow holds, references) have been unwound by then.
// Returns the body's value, or `failed` when it threw.
template <class F, class R = std::invoke_result_t<F&>>
R boundary(F&& body, R failed) noexcept {
  try {
    return body();
  } catch (...) {
    detail::raise_from_current_exception();
  }
  return failed;
}

}  // namespace lunor::py
