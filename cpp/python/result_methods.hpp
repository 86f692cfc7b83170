// The methods of OfflineChangePointResult beyond attribute reads: the JSON
// round trip and plotting. result_objects.cpp registers them on the class.
#pragma once

#include "py_ref.hpp"

namespace lunor::py {

// to_json($self): the compact result text.
PyObject* offline_result_to_json(PyObject* self, PyObject* unused);
// from_json(payload), a static method: a new result object read from a text.
PyObject* offline_result_from_json(PyObject* unused, PyObject* args, PyObject* kwargs);
// plot($self, values=None, *, ax=None, ...): draws through matplotlib and
// returns the figure.
PyObject* offline_result_plot(PyObject* self, PyObject* args, PyObject* kwargs);

// TypeError "{function}() argument '{argument}' must be {expected}, not
// {type name of given}". Returns null.
PyObject* raise_argument_type_error(const char* function, const char* argument, const char* expected,
                                    PyObject* given);

}  // namespace lunor::py
