#include "type_support.hpp"

namespace lunor::py {

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // The limited API of 3.9 has no PyType_GetName: read __name__.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace lunor::py
