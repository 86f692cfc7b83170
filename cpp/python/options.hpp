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

// The text of a dict key, or TypeError "{context} keys must be strings".
std::string key_text(PyObject* key, std::string_view context);
// Raises ValueError "unsupported {context} key '{name}'".
[[noreturn]] void unsupported_key(std::string_view context, std::string_view name);

// Visits a dict in iteration order: every key must be text; one among
// `accepted` (compared exactly) goes to `read` with its value, any other to
// `unknown` with its text (which raises, or returns to pass over the key).
template <class Read, class Unknown>
void read_dict_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted,
                    Read&& read, Unknown&& unknown);
// The same with any other key refused by unsupported_key.
template <class Read>
void read_dict_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted,
                    Read&& read);

// Keys must be text and among `accepted` (compared exactly); values are not
// looked at.
void reject_unknown_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted);

// The value under a text key, or an empty reference when the key is absent.
PyRef dict_get(PyObject* dict, std::string_view key);
// The value under `key` (None counts as present), or ValueError
// "{context} requires key '{key}' with a valid value".
PyRef required_dict_key(PyObject* dict, std::string_view key, std::string_view context);

// Visits the elements of a list index by index, each with a reference held
// for the visit: the visit may run Python code that resizes the list.
template <class Visit>
void for_each_list_item(PyObject* list, Visit&& visit);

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

// Finite and > 0.
bool finite_positive(double v);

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

template <class Read, class Unknown>
void read_dict_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted,
                    Read&& read, Unknown&& unknown) {
  for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    const std::string name = key_text(key, context);
    for (std::string_view a : accepted) {
      if (name == a) {
        read(name, value);
        return;
      }
    }
    unknown(name);
  });
}

template <class Read>
void read_dict_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted,
                    Read&& read) {
  read_dict_keys(dict, context, accepted, read, [&](const std::string& name) { unsupported_key(context, name); });
}

template <class Visit>
void for_each_list_item(PyObject* list, Visit&& visit) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef element = PyRef::borrow(PyList_GetItem(list, i));
    if (!element) throw_pending();
    visit(element.get());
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
