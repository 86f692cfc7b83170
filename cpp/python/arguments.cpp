#include "arguments.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "options.hpp"

namespace lunor::py {

void rethrow_named(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  PyRef type_ref(type), exc_ref(exc), tb_ref(tb);
  std::string reason = "invalid value";
  if (exc != nullptr) {
    PyRef text(PyObject_Str(exc));
    std::optional<std::string> t;
    if (text) t = utf8(text.get());
    if (t) reason = std::move(*t);
    PyErr_Clear();
  }
  throw_py(PyExc_TypeError, text::format("argument '{}': {}", name, reason));
}

}  // namespace lunor::py
