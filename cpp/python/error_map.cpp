/*
 * Converts engine errors into pending Python exceptions and raises them. It also lazily creates
 * the exception type for internal failures, caching it in a global, and maps whatever C++
 * exception boundary catches onto a Python exception. raise_from_current_exception relies on being
 * called inside a catch handler, because it rethrows the active exception.
 */
#include "error_map.hpp"

#include <cstdio>

namespace lunor::py {

namespace {

constexpr const char* kInvariantTypeName = "lunor._lunor_native.InternalInvariantError";
constexpr const char* kInvariantTypeDoc =
    "An internal invariant of the lunor engine failed. This is a bug in lunor, not a problem with the "
    "caller's input; it derives from BaseException so that `except Exception` does not hide it.";
constexpr std::string_view kInvariantFixedText = "internal invariant violated";

// RuntimeError is the fallback after the switch, also for values outside the enumerators.
PyObject* exception_type(PyErrorType type) {
  switch (type) {
    case PyErrorType::ValueError:
      return PyExc_ValueError;
    case PyErrorType::FloatingPointError:
      return PyExc_FloatingPointError;
    case PyErrorType::NotImplementedError:
      return PyExc_NotImplementedError;
    case PyErrorType::RuntimeError:
      break;
  }
  return PyExc_RuntimeError;
}

// If creation fails, this stays null, so the next call tries again.
PyObject* g_invariant_type = nullptr;  // created once, never released

}  // namespace

// into_message consumes the error, so each case moves its text straight into the pending
// exception.
PendingPyErr lunor_error_to_pyerr(LunorError error) {
  switch (error.kind()) {
    case ErrorKind::InvalidInput:
      return {PyErrorType::ValueError, std::move(error).into_message()};
    case ErrorKind::NumericalIssue:
      return {PyErrorType::FloatingPointError, std::move(error).into_message()};
    case ErrorKind::NotSupported:
      return {PyErrorType::NotImplementedError, std::move(error).into_message()};
    case ErrorKind::ResourceLimit:
      return {PyErrorType::RuntimeError, std::move(error).into_message()};
    case ErrorKind::Cancelled:
      break;
  }
  // Cancelled ignores any text the error carries and always yields "cancelled".
  return {PyErrorType::RuntimeError, "cancelled"};
}

PyObject* PendingPyErr::raise() && {
  PyRef text(to_str(message));
  if (!text) return nullptr;
  // One positional argument: the exception's args is (message,).
  PyErr_SetObject(exception_type(type), text.get());
  return nullptr;
}

PyObject* invariant_violation_type() {
  if (g_invariant_type == nullptr) {
    g_invariant_type =
        PyErr_NewExceptionWithDoc(kInvariantTypeName, kInvariantTypeDoc, PyExc_BaseException, nullptr);
  }
  return g_invariant_type;
}

void raise_invariant_violation(std::string_view text, const std::source_location* where) {
  // An empty text is replaced; for example, catch(...) passes {}, so the argument becomes
  // "internal invariant violated".
  if (text.empty()) text = kInvariantFixedText;
  // The report goes to stderr and is flushed before any Python call, so it appears even when the
  // type or message cannot be made.
  if (where != nullptr) {
    std::fprintf(stderr, "lunor: internal invariant violated at %s:%u (%s): %.*s\n", where->file_name(),
                 static_cast<unsigned>(where->line()), where->function_name(), static_cast<int>(text.size()),
                 text.data());
  } else {
    std::fprintf(stderr, "lunor: internal invariant violated: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  std::fflush(stderr);
  PyObject* type = invariant_violation_type();
  if (type == nullptr) return;  // its creation failed and left an exception
  PyRef message(to_str(text));
  if (!message) return;
  PyErr_SetObject(type, message.get());
}

namespace detail {

// The bare `throw;` rethrows the exception being handled, which is why this is called only from
// boundary's catch block. Catch clauses are tried in order, so InvariantViolation is matched
// before the general std::exception clause.
void raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrAlreadySet&) {
    // Without this, a PyErrAlreadySet with nothing pending would return null with no exception
    // set.
    if (!PyErr_Occurred()) raise_invariant_violation("an error was signalled without a Python exception", nullptr);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InvariantViolation& e) {
    raise_invariant_violation(e.what(), &e.where());
  } catch (const std::exception& e) {
    raise_invariant_violation(e.what(), nullptr);
  } catch (...) {
    raise_invariant_violation({}, nullptr);
  }
}

}  // namespace detail

}  // namespace lunor::py
