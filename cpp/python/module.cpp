// Module definition of lunor._lunor_native.
#include <Python.h>

namespace {

constexpr const char* kModuleDoc = "Native change-point detection engine for lunor.";
constexpr const char* kVersion = "0.0.3";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_lunor_native",
    kModuleDoc,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lunor_native(void) {
  PyObject* m = PyModule_Create(&g_module_def);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", kVersion) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
