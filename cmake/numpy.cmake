# NumPy's C headers for the binding. The API targeted is NumPy 1.21's, built
# with NumPy 2 headers, so one module runs on NumPy 1.21+ and 2.x alike.
set(LUNOR_NUMPY_DEFINITIONS
  NPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION
  NPY_TARGET_VERSION=NPY_1_21_API_VERSION)

# Sets `out` to NumPy's include directory as the found interpreter sees it;
# empty when NumPy is missing (fatal with REQUIRED).
function(lunor_find_numpy_include out)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
    OUTPUT_VARIABLE include OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(include "")
    if("REQUIRED" IN_LIST ARGN)
      message(FATAL_ERROR "NumPy is needed to build the extension module")
    endif()
  endif()
  set(${out} "${include}" PARENT_SCOPE)
endfunction()
