/*
 * Keeps one process-wide globals dictionary, built on first use with the builtins and numpy as np,
 * runs test text through the builtin eval or exec against it, and turns the pending Python
 * exception into a Raised value. eval and exec report an exception as a test failure, and because
 * that report goes through take_error the exception is also cleared.
 */
#include "harness.hpp"

namespace lunor::py::testing {

namespace {
PyObject* g_globals = nullptr;

void fail_with_python_error(const std::string& what) {
  auto e = take_error();
  ADD_FAILURE() << what << ": " << (e ? e->message : "no exception");
}
}  // namespace

PyObject* globals() {
  if (g_globals == nullptr) {
    g_globals = PyDict_New();
    PyDict_SetItemString(g_globals, "__builtins__", PyEval_GetBuiltins());
    PyRef np(PyImport_ImportModule("numpy"));
    if (!np) fail_with_python_error("import numpy");
    PyDict_SetItemString(g_globals, "np", np.get());
  }
  return g_globals;
}

void bind(const char* name, PyObject* value) { PyDict_SetItemString(globals(), name, value); }

namespace {
PyRef run(const char* builtin, const std::string& source) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* fn = PyDict_GetItemString(builtins, builtin);
  PyRef text(PyUnicode_FromString(source.c_str()));
  // With only globals passed, Python uses the same dict as locals, so names that exec defines stay
  // visible to later eval and exec calls.
  return PyRef(PyObject_CallFunctionObjArgs(fn, text.get(), globals(), nullptr));
}
}  // namespace

PyRef eval(const std::string& expr) {
  PyRef r = run("eval", expr);
  if (!r) fail_with_python_error("eval(" + expr + ")");
  return r;
}

void exec(const std::string& code) {
  PyRef r = run("exec", code);
  if (!r) fail_with_python_error("exec:\n" + code);
}

// Matches subclasses too, unlike comparing the type pointer.
bool Raised::is(PyObject* t) const { return PyErr_GivenExceptionMatches(type.get(), t) != 0; }

std::string str_of(PyObject* o) {
  PyRef s(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "<str failed>";
  }
  auto text = utf8(s.get());
  return text ? *text : "<not utf-8>";
}

std::optional<Raised> take_error() {
  if (!PyErr_Occurred()) return std::nullopt;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(tb);
  Raised r{PyRef(type), PyRef(value), {}};
  r.message = value != nullptr ? str_of(value) : "";
  return r;
}

}  // namespace lunor::py::testing
