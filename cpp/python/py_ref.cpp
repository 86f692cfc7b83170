/*
 * Implements the text, float and error helpers declared in the header; each failure returns null,
 * nullopt or false with the Python exception left set, except message, which clears it.
 */
#include "py_ref.hpp"

namespace lunor::py {

std::optional<std::string> utf8(PyObject* str) {
  // The limited API of 3.9 has no direct UTF-8 view of a str: encode to bytes.
  PyRef bytes(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(len));
}

PyObject* to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
}

bool append_floats(PyObject* iterable, std::vector<double>& out) {
  PyRef it(PyObject_GetIter(iterable));
  if (!it) return false;
  for (;;) {
    PyRef item(PyIter_Next(it.get()));
    // PyIter_Next returns null both at the end and on error; only a pending exception tells the
    // two apart.
    if (!item) return !PyErr_Occurred();
    const double v = PyFloat_AsDouble(item.get());
    // -1.0 is also a valid float, so it means failure only with an exception pending.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
  }
}

FetchedError FetchedError::take() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value an instance of type.
  PyErr_NormalizeException(&type, &value, &traceback);
  return FetchedError{PyRef(type), PyRef(value), PyRef(traceback)};
}

std::optional<std::string> FetchedError::message() const {
  std::optional<std::string> text;
  if (value) {
    PyRef str(PyObject_Str(value.get()));
    if (str) text = utf8(str.get());
  }
  PyErr_Clear();
  return text;
}

}  // namespace lunor::py
