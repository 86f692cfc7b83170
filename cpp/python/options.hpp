// Reading the module's option values: the shared rules of option
// dictionaries, the value conversions, the cost-model names and the stopping,
// constraints and preprocess dictionaries. Everything here runs with the
// interpreter lock held, before any engine work, and reports a refused option
// by setting the Python exception and throwing PyErrAlreadySet.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constraints.hpp"
#include "core/stopping.hpp"
#include "preprocess/preprocess.hpp"
#include "py_ref.hpp"
#include "selectors.hpp"

namespace lunor::py {

// ---- raising -------------------------------------------------------------------

// Sets `type` with the single message argument `message` and throws
// PyErrAlreadySet.
[[noreturn]] void throw_py(PyObject* type, std::string_view message);
// Throws PyErrAlreadySet for the exception already set.
[[noreturn]] void throw_pending();

// The class name of an object's type, for conversion messages.
std::string type_name_of(PyObject* o);

// ---- names and dictionaries -----------------------------------------------------

// A-Z folded to a-z; nothing else changes.
std::string fold_ascii(std::string_view name);

bool is_dict(PyObject* o) noexcept;
bool is_text(PyObject* o) noexcept;

// The UTF-8 text of a str (the object must be one).
std::string text_of(PyObject* str);

// Visits every entry of a dict in its iteration order with new references
// held for the visit. The dict changing under the visit is an internal
// failure.
template <class Visit>
void for_each_entry(PyObject* dict, Visit&& visit);

// Keys must be text and among `accepted` (compared exactly); values are not
// looked at.
void reject_unknown_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted);

// The value under `key` (None counts as present), or ValueError
// "{context} requires key '{key}' with a valid value".
PyRef required_dict_key(PyObject* dict, std::string_view key, std::string_view context);

// ---- value conversions ---------------------------------------------------------
// Each raises the interpreter's own TypeError or OverflowError on a value it
// cannot take.

// A str or subclass, as UTF-8.
std::string convert_text(PyObject* o);
// The integer protocol, 0 to 2^64 - 1.
std::uint64_t convert_u64(PyObject* o);
// The float protocol.
double convert_f64(PyObject* o);
// A Python bool or a NumPy boolean scalar.
bool convert_bool(PyObject* o);
// Any sequence but a str, each element by the integer conversion.
std::vector<std::uint64_t> convert_u64_sequence(PyObject* o);

// The conversion of `o`, with any failure replaced by TypeError `message`.
template <class F>
auto convert_or_type_error(F&& convert, PyObject* o, std::string_view message) -> decltype(convert(o));

// ---- cost models -----------------------------------------------------------------

// The model one of whose accepted names is `folded` (already folded).
std::optional<PyCostModel> match_cost_model(std::string_view folded);
// The model whose accepted names hold the folded text, else ValueError.
PyCostModel parse_cost_model(std::string_view name);

// ---- option dictionaries -------------------------------------------------------

// `stopping` may be null (absent): Penalized(BIC).
Stopping parse_stopping(PyObject* stopping);
// `constraints` may be null (absent): the defaults.
Constraints parse_constraints(PyObject* constraints);
CachePolicy parse_cache_policy(PyObject* value);
DegradationStep parse_degradation_step(PyObject* entry);
// `preprocess` may be null (absent). nullopt when no step is asked for;
// otherwise the validated pipeline.
std::optional<PreprocessPipeline> parse_preprocess(PyObject* preprocess);

// ---- template definitions --------------------------------------------------------

[[noreturn]] void dict_changed_size();
[[noreturn]] void dict_keys_changed();

template <class Visit>
void for_each_entry(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) dict_changed_size();
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (++seen > size) dict_keys_changed();
    // The visit may run Python code that edits the dict: keep our own
    // references for its whole length.
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    visit(k.get(), v.get());
  }
}

template <class F>
auto convert_or_type_error(F&& convert, PyObject* o, std::string_view message) -> decltype(convert(o)) {
  try {
    return convert(o);
  } catch (const PyErrAlreadySet&) {
    PyErr_Clear();
    throw_py(PyExc_TypeError, message);
  }
}

}  // namespace lunor::py
