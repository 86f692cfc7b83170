/*
 * Checks that each LunorError kind maps to a fixed Python exception type carrying only its
 * message. The mapping can be built while the interpreter lock is released and raised later.
 * boundary turns each kind of failure in its body into a set exception plus the fallback value it
 * was given.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "error_map.hpp"
#include "gil.hpp"
#include "harness.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

TEST(ErrorMap, EachKindRaisesItsTypeWithTheBareMessage) {
  const struct {
    LunorError error;
    PyObject* type;
    const char* message;
  } cases[] = {
      {LunorError::invalid_input("detector='fpop' requires cost='l2'"), PyExc_ValueError,
       "detector='fpop' requires cost='l2'"},
      {LunorError::numerical_issue("non-finite objective"), PyExc_FloatingPointError, "non-finite objective"},
      {LunorError::not_supported("cache policy Approximate"), PyExc_NotImplementedError, "cache policy Approximate"},
      {LunorError::resource_limit("constraints.max_cost_evals exceeded: used=11, limit=10, budget_mode=HardFail"),
       PyExc_RuntimeError, "constraints.max_cost_evals exceeded: used=11, limit=10, budget_mode=HardFail"},
      {LunorError::cancelled(), PyExc_RuntimeError, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // raise_lunor_error sets the exception and returns null, so a caller can return its result
    // directly.
    EXPECT_EQ(raise_lunor_error(c.error), nullptr);
    auto raised = take_error();
    ASSERT_TRUE(raised);
    // Exact type: NotImplementedError is also a RuntimeError, so compare types.
    EXPECT_EQ(raised->type.get(), c.type);
    EXPECT_EQ(raised->message, c.message);
    PyRef args(PyObject_GetAttrString(raised->value.get(), "args"));
    ASSERT_TRUE(args);
    // A single argument is what makes str() of the exception equal the bare message.
    EXPECT_EQ(PyTuple_Size(args.get()), 1);
    EXPECT_EQ(PyObject_GetAttrString(raised->value.get(), "__cause__"), Py_None);
  }
}

TEST(ErrorMap, MappingNeedsNoInterpreter) {
  // Built without the interpreter lock, raised after taking it back.
  PendingPyErr pending = run_without_interpreter_lock(
      [] { return lunor_error_to_pyerr(LunorError::numerical_issue("objective is NaN")); });
  // The pending error holds its type as a PyErrorType value rather than a Python object, and
  // becomes a Python exception in raise().
  EXPECT_EQ(pending.type, PyErrorType::FloatingPointError);
  EXPECT_EQ(pending.message, "objective is NaN");
  std::move(pending).raise();
  auto raised = take_error();
  ASSERT_TRUE(raised);
  // FloatingPointError derives from ArithmeticError, so the subclass match holds.
  EXPECT_TRUE(raised->is(PyExc_ArithmeticError));
  EXPECT_FALSE(raised->is(PyExc_ValueError));
}

TEST(Boundary, InvariantFailureRaisesBaseExceptionSubclass) {
  PyObject* r = boundary([]() -> PyObject* { invariant_failure("segment [5, 3) out of range"); },
                         static_cast<PyObject*>(nullptr));
  EXPECT_EQ(r, nullptr);
  auto raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->is(invariant_violation_type()));
  EXPECT_TRUE(raised->is(PyExc_BaseException));
  // Deriving directly from BaseException keeps an `except Exception` in Python code from catching
  // an internal invariant failure.
  EXPECT_FALSE(raised->is(PyExc_Exception));
  EXPECT_EQ(raised->message, "segment [5, 3) out of range");
  bind("err", raised->value.get());
  EXPECT_EQ(eval("type(err).__bases__ == (BaseException,)").get(), Py_True);
  EXPECT_EQ(eval("type(err).__module__").get() != nullptr, true);
}

TEST(Boundary, EmptyInvariantTextGetsTheFixedText) {
  // An invariant violation with no text still carries the fixed text as its message.
  boundary([]() -> int { throw InvariantViolation(""); }, -1);
  auto raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->is(invariant_violation_type()));
  EXPECT_EQ(raised->message, "internal invariant violated");
}

TEST(Boundary, OtherFailuresOfTheBody) {
  EXPECT_EQ(boundary([]() -> int { throw std::bad_alloc(); }, -1), -1);
  auto raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->type.get(), PyExc_MemoryError);

  // A Python exception already set travels unchanged.
  boundary(
      []() -> int {
        PyErr_SetString(PyExc_KeyError, "k");
        throw PyErrAlreadySet{};
      },
      -1);
  raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->type.get(), PyExc_KeyError);

  // Any other C++ exception is a bug too, never an abort.
  boundary([]() -> int { throw std::out_of_range("index 9"); }, -1);
  raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->is(invariant_violation_type()));
  EXPECT_EQ(raised->message, "index 9");

  // A body that returns normally passes its value through and leaves no exception set.
  EXPECT_EQ(boundary([]() -> int { return 7; }, -1), 7);
  EXPECT_FALSE(PyErr_Occurred());
}
