// A minimal detector class and function for packaging smoke tests: they take
// a sequence of numbers and report how many there were, with no engine work.
#include <cstdint>
#include <string>
#include <vector>

#include "borrow.hpp"
#include "classes.hpp"
#include "error_map.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

constexpr const char* kSequenceError = "expected a sequence of float values for smoke detection";

// A reported length only sizes the first allocation; an object may report any
// length, so the reservation is capped and the vector grows past it if needed.
constexpr Py_ssize_t kMaxReservedValues = 1 << 16;

bool fill_from_sequence(PyObject* values, std::vector<double>& out) {
  if (PyUnicode_Check(values) || !PySequence_Check(values)) return false;
  const Py_ssize_t reported = PySequence_Size(values);
  if (reported < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(reported < kMaxReservedValues ? reported : kMaxReservedValues));
  }
  return append_floats(values, out);
}

// A list of doubles from a sequence of numbers, or TypeError with the fixed
// message whatever went wrong underneath.
std::optional<std::vector<double>> parse_sequence(PyObject* values) {
  std::vector<double> out;
  if (!fill_from_sequence(values, out)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kSequenceError);
    return std::nullopt;
  }
  return out;
}

PyObject* count_list(std::uint64_t count) {
  PyRef list(PyList_New(1));
  if (!list) return nullptr;
  PyObject* item = PyLong_FromUnsignedLongLong(count);
  if (item == nullptr) return nullptr;
  PyList_SetItem(list.get(), 0, item);  // steals item
  return list.release();
}

struct SmokeDetector {
  std::uint64_t count = 0;
  BorrowFlag borrow;
};

PyObject* smoke_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":SmokeDetector", const_cast<char**>(kwlist))) return nullptr;
        return new_instance<SmokeDetector>(reinterpret_cast<PyObject*>(type));
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* smoke_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"values", nullptr};
        PyObject* values = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:fit", const_cast<char**>(kwlist), &values)) return nullptr;
        auto& det = payload<SmokeDetector>(self);
        auto hold = ExclusiveHold::acquire(det.borrow);
        if (!hold) return nullptr;
        auto parsed = parse_sequence(values);
        if (!parsed) return nullptr;
        det.count = parsed->size();
        Py_INCREF(self);
        return self;
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* smoke_predict(PyObject* self, PyObject*) {
  return boundary(
      [&]() -> PyObject* {
        auto& det = payload<SmokeDetector>(self);
        auto hold = SharedHold::acquire(det.borrow);
        if (!hold) return nullptr;
        return count_list(det.count);
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* smoke_detect(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"values", nullptr};
        PyObject* values = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:smoke_detect", const_cast<char**>(kwlist), &values)) {
          return nullptr;
        }
        auto parsed = parse_sequence(values);
        if (!parsed) return nullptr;
        return count_list(parsed->size());
      },
      static_cast<PyObject*>(nullptr));
}

PyMethodDef smoke_methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(smoke_fit)), METH_VARARGS | METH_KEYWORDS,
     "fit($self, values)\n--\n\n"},
    {"predict", smoke_predict, METH_NOARGS, "predict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const std::string& smoke_detector_doc() {
  // Assembled once per process, when the class object is first created.
  static const std::string doc = std::string("SmokeDetector") + "()" + "\n--\n\n" +
                                 "Minimal placeholder detector used to validate Python packaging + wheel smoke tests.";
  return doc;
}

PyType_Slot smoke_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(smoke_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SmokeDetector>)},
    {Py_tp_methods, smoke_methods},
    {Py_tp_doc, nullptr},  // filled in when the type is first created
    {0, nullptr},
};

PyType_Spec smoke_spec = {LUNOR_TYPE_NAME("SmokeDetector"), static_cast<int>(sizeof(Instance<SmokeDetector>)), 0,
                          Py_TPFLAGS_DEFAULT, smoke_slots};

}  // namespace

PyObject* smoke_detector_type() {
  static LazyType type(&smoke_spec);
  smoke_slots[3].pfunc = const_cast<char*>(smoke_detector_doc().c_str());
  return type.get();
}

PyMethodDef smoke_detect_def = {
    "smoke_detect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(smoke_detect)),
    METH_VARARGS | METH_KEYWORDS, "smoke_detect(values)\n--\n\nOne-shot placeholder smoke detector function."};

}  // namespace lunor::py
