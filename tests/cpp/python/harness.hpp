// Helpers for tests of the binding inside an embedded interpreter: evaluate
// Python text with numpy bound as np, and take the pending exception apart.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "py_ref.hpp"

namespace lunor::py::testing {

// The namespace that eval and exec run in: numpy as np, plus whatever a test
// binds with `bind`.
PyObject* globals();
void bind(const char* name, PyObject* value);

// The value of a Python expression; fails the test on an exception.
PyRef eval(const std::string& expr);
// Runs Python statements; fails the test on an exception.
void exec(const std::string& code);

// The exception set by the code under test, cleared from the interpreter.
struct Raised {
  PyRef type;
  PyRef value;
  std::string message;  // str() of the exception
  bool is(PyObject* type) const;
};
std::optional<Raised> take_error();

std::string str_of(PyObject* o);

}  // namespace lunor::py::testing
