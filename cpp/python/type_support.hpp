// Shared pieces of the module's classes: heap types created once per process
// from a spec (final, no instance dictionary, no weak references), C++
// payloads placed inside Python objects, and the refusal of a constructor.
#pragma once

#include <new>
#include <utility>

#include "py_ref.hpp"

namespace lunor::py {

// Full type names carry the module path so that __module__ and __qualname__
// come out right.
#define LUNOR_TYPE_NAME(name) "lunor._lunor_native." name

// A class's type object, created from its spec the first time it is asked for
// and shared by every later use in the process. Interpreter lock held.
class LazyType {
 public:
  explicit constexpr LazyType(PyType_Spec* spec) noexcept : spec_(spec) {}
  // Borrowed reference, or null with an exception set.
  PyObject* get() {
    if (type_ == nullptr) type_ = PyType_FromSpec(spec_);
    return type_;
  }

 private:
  PyType_Spec* spec_;
  PyObject* type_ = nullptr;
};

// A Python object holding a C++ value after its header.
template <class Payload>
struct Instance {
  PyObject_HEAD
  Payload value;
};

template <class Payload>
Payload& payload(PyObject* self) noexcept {
  return reinterpret_cast<Instance<Payload>*>(self)->value;
}

// A new instance of `type` whose payload is built from `args`; null with an
// exception set.
template <class Payload, class... Args>
PyObject* new_instance(PyObject* type, Args&&... args) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&reinterpret_cast<Instance<Payload>*>(self)->value) Payload(std::forward<Args>(args)...);
  } catch (...) {
    // The payload was never built: free the bare object.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
    throw;
  }
  return self;
}

template <class Payload>
void dealloc_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Instance<Payload>*>(self)->value.~Payload();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);  // instances of heap types own a reference to their type
}

// tp_new of the classes Python code cannot instantiate:
// TypeError "No constructor defined for {}".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace lunor::py
