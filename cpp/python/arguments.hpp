// Reading the arguments of the module's functions and methods: a value that a
// conversion refuses is reported under the parameter's name.
#pragma once

#include "py_ref.hpp"

namespace lunor::py {

// Replaces a pending TypeError by TypeError "argument '{name}': {reason}",
// the reason being the text of the original; any other pending exception
// (an OverflowError of an integer conversion) is kept. Throws
// PyErrAlreadySet in both cases.
[[noreturn]] void rethrow_named(const char* name);

// `convert(o)`, with its type failures named after the parameter.
template <class F>
auto named_argument(const char* name, F&& convert, PyObject* o) -> decltype(convert(o)) {
  try {
    return convert(o);
  } catch (const PyErrAlreadySet&) {
    rethrow_named(name);
  }
}

}  // namespace lunor::py
