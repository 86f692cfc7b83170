// Small helpers over the limited C API: an owning object reference and UTF-8
// text conversions. Every file of the binding includes Python through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lunor::py {

// Owns one strong reference; releases it on every way out of a scope.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  static PyRef borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// Thrown by code deep inside a call when a Python exception is already set;
// the boundary lets it through unchanged.
struct PyErrAlreadySet {};

// The text of a str as UTF-8 (lone surrogates kept by surrogatepass), or
// nullopt with a Python exception set.
std::optional<std::string> utf8(PyObject* str);
// A new str from UTF-8 text, or null with a Python exception set.
PyObject* to_str(std::string_view text);

// Appends the items of an iterable by the float protocol; false, with the
// Python exception set, when the object is not iterable or an item does not
// convert.
bool append_floats(PyObject* iterable, std::vector<double>& out);

// The pending exception, normalised and taken out of the interpreter.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;

  static FetchedError take();
  // str() of the exception as UTF-8, or nullopt when that fails; leaves no
  // exception pending either way.
  std::optional<std::string> message() const;
};

}  // namespace lunor::py
