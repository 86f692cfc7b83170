// Runs the binding's tests inside one embedded interpreter that can import
// numpy. The interpreter is left running at exit, as an extension module
// would see it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "py_ref.hpp"

// The interpreter and NumPy keep memory until the process ends; under
// LeakSanitizer only leaks outside them count.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:_multiarray_umath\nleak:_multiarray_tests\nleak:numpy\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Python objects from the system allocator, so that the sanitizers see
  // them and what they point to.
  setenv("PYTHONMALLOC", "malloc", 1);
  Py_InitializeEx(0);
  PyObject* path = PySys_GetObject("path");  // borrowed
  lunor::py::PyRef site(PyUnicode_FromString(LUNOR_TEST_SITE_PACKAGES));
  if (path == nullptr || PyList_Insert(path, 0, site.get()) < 0) return 2;
  return RUN_ALL_TESTS();
}
