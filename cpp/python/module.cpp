// Module definition and initialisation of lunor._lunor_native: created once
// per process, filled with the version, the classes and the functions in a
// fixed order, each name also listed in __all__.
#include <atomic>
#include <cstdint>

#include "classes.hpp"
#include "error_map.hpp"
#include "py_ref.hpp"

namespace lunor::py {

namespace {

constexpr const char* kVersion = "0.0.3";

// The classes in registration order. Each type object is created when it is
// first asked for; classes of later components slot in at their place.
struct ClassEntry {
  const char* name;
  PyObject* (*type)();
};

constexpr ClassEntry kClasses[] = {
    {"BuildInfo", build_info_type},
    {"PruningStats", pruning_stats_type},
    {"SegmentStats", segment_stats_type},
    {"Diagnostics", diagnostics_type},
    {"OfflineChangePointResult", offline_change_point_result_type},
    {"OnlineStepResult", online_step_result_type},
    {"Pelt", pelt_type},
    {"Binseg", binseg_type},
    {"Fpop", fpop_type},
    {"Bocpd", bocpd_type},
    {"Cusum", cusum_type},
    {"PageHinkley", page_hinkley_type},
    {"_BocpdState", bocpd_state_type},
    {"_CusumState", cusum_state_type},
    {"_PageHinkleyState", page_hinkley_state_type},
    {"SmokeDetector", smoke_detector_type},
};

// The module functions in registration order, after the classes.
PyMethodDef* const kFunctions[] = {
    &detect_offline_def,
    &smoke_detect_def,
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_lunor_native",
    "Python extension module entrypoint.",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module (-1: none yet) and the
// module object once it was filled successfully; both kept for the process.
std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

// Appends `name` to __all__ (creating the list on first use), then sets the
// attribute. -1 with an exception set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), value);
}

int module_body(PyObject* module) {
  PyRef version(PyUnicode_FromString(kVersion));
  if (!version || add_to_module(module, "__version__", version.get()) < 0) return -1;
  for (const auto& entry : kClasses) {
    PyObject* type = entry.type();
    if (type == nullptr || add_to_module(module, entry.name, type) < 0) return -1;
  }
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* def : kFunctions) {
    PyRef function(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function || add_to_module(module, def->ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

PyObject* initialise() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  std::int64_t recorded = -1;
  if (!g_interpreter_id.compare_exchange_strong(recorded, id) && recorded != id) {
    PyErr_SetString(PyExc_ImportError,
                    "lunor._lunor_native does not support sub-interpreters: it is already initialised in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module(PyModule_Create(&g_module_def));
  if (!module || module_body(module.get()) < 0) return nullptr;
  Py_INCREF(module.get());
  g_module = module.get();
  return module.release();
}

}  // namespace

}  // namespace lunor::py

PyMODINIT_FUNC PyInit__lunor_native(void) {
  return lunor::py::boundary(lunor::py::initialise, static_cast<PyObject*>(nullptr));
}
