// NumPy's C API for the binding. The API table is process-wide and loaded on
// first use (never at module import); only numpy_interop.cpp owns it.
#pragma once

#include "py_ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL lunor_numpy_array_api
#ifndef LUNOR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace lunor::py {

// Loads the API table if it is not loaded yet. False with a Python exception
// set when NumPy cannot be imported or is too old for this build.
bool ensure_numpy_api();

}  // namespace lunor::py
