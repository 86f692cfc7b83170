/*
 * Turns Python argument objects into the engine's settings types for the bindings: plain values,
 * integer sequences, stopping rules, constraints, cache policies, degradation plans and
 * preprocessing pipelines. Every failure leaves a Python error set and then throws
 * PyErrAlreadySet, so callers can unwind and report it; throw_py sets the error first, and
 * throw_pending is used where CPython or a helper has already set one. Option names given as text
 * are compared after ASCII lower-casing, so 'BIC' and 'bic' match. Dictionaries are walked entry
 * by entry, and any key that is not recognised raises ValueError naming that key.
 */
#include "options.hpp"

#include <cmath>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "error_map.hpp"
#include "numpy_api.hpp"

namespace lunor::py {

// ---- raising -------------------------------------------------------------------

void throw_py(PyObject* type, std::string_view message) {
  // If building the message string fails, no new error is set and the error from to_str is the one
  // that propagates; either way the function always throws.
  PyRef text(to_str(message));
  if (text) PyErr_SetObject(type, text.get());
  throw PyErrAlreadySet{};
}

void throw_pending() { throw PyErrAlreadySet{}; }

void dict_changed_size() { invariant_failure("dictionary changed size during iteration"); }
void dict_keys_changed() { invariant_failure("dictionary keys changed during iteration"); }

std::string type_name_of(PyObject* o) {
  // The limited API of 3.9 has no PyType_GetName: read __name__.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  std::optional<std::string> text;
  if (name && PyUnicode_Check(name.get())) text = utf8(name.get());
  if (!text) {
    // Clears whatever error a failed lookup or UTF-8 conversion left behind, so the fallback name
    // does not leave a stale error pending.
    PyErr_Clear();
    return "object";
  }
  return *text;
}

// ---- names and dictionaries -----------------------------------------------------

std::string fold_ascii(std::string_view name) {
  // Only the bytes 'A' to 'Z' change, so "Normal_FullCov" becomes "normal_fullcov" and the bytes
  // of non-ASCII characters pass through untouched.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_dict(PyObject* o) noexcept { return PyDict_Check(o) != 0; }
bool is_text(PyObject* o) noexcept { return PyUnicode_Check(o) != 0; }

std::string text_of(PyObject* str) {
  auto text = utf8(str);
  // An empty result means the conversion failed with a Python error already set.
  if (!text) throw_pending();
  return std::move(*text);
}

std::string key_text(PyObject* key, std::string_view context) {
  if (!is_text(key)) throw_py(PyExc_TypeError, text::format("{} keys must be strings", context));
  return text_of(key);
}

void unsupported_key(std::string_view context, std::string_view name) {
  throw_py(PyExc_ValueError, text::format("unsupported {} key '{}'", context, name));
}

void reject_unknown_keys(PyObject* dict, std::string_view context, std::initializer_list<std::string_view> accepted) {
  // The reader does nothing, so only the key checks take effect: any key outside the accepted list
  // raises.
  read_dict_keys(dict, context, accepted, [](const std::string&, PyObject*) {});
}

PyRef dict_get(PyObject* dict, std::string_view key) {
  PyRef name(to_str(key));
  if (!name) throw_pending();
  // GetItemWithError: a missing key and a failing lookup are told apart.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) throw_pending();
  // The value is owned by the dictionary; an empty PyRef is returned for a missing key.
  return PyRef::borrow(value);
}

PyRef required_dict_key(PyObject* dict, std::string_view key, std::string_view context) {
  PyRef value = dict_get(dict, key);
  // Only absence fails here; a key that is present with the value None passes and is left to the
  // caller's conversion.
  if (!value) throw_py(PyExc_ValueError, text::format("{} requires key '{}' with a valid value", context, key));
  return value;
}

// ---- value conversions ---------------------------------------------------------

std::string convert_text(PyObject* o) {
  if (!is_text(o)) throw_py(PyExc_TypeError, text::format("'{}' object cannot be converted to 'str'", type_name_of(o)));
  return text_of(o);
}

std::uint64_t convert_u64(PyObject* o) {
  // PyNumber_Index accepts int and objects with __index__, so 3 passes and 3.0 fails with
  // TypeError.
  PyRef index(PyNumber_Index(o));
  if (!index) throw_pending();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error sentinel and the legal value 2**64-1, so the pending error
  // decides which it is; negative or too-large values fail with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return static_cast<std::uint64_t>(v);
}

// NaN and infinities fail isfinite, and 0.0 fails the comparison.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

double convert_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is a legal result, so only a pending error marks a failed conversion.
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

namespace {

bool is_numpy_bool(PyObject* o) {
  // Loading the NumPy C API can fail; that failure only means the value is not a NumPy boolean, so
  // its error is cleared.
  if (!ensure_numpy_api()) {
    // Without NumPy nothing can be a NumPy boolean.
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(o, &PyBoolArrType_Type) != 0;
}

}  // namespace

bool convert_bool(PyObject* o) {
  // Only Python bools and NumPy booleans are accepted; an int such as 1 falls through to
  // TypeError.
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    // PyObject_IsTrue returns -1 on error, which has already set a Python exception.
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_pending();
    return truth == 1;
  }
  throw_py(PyExc_TypeError, text::format("'{}' object cannot be converted to 'bool'", type_name_of(o)));
}

std::vector<std::uint64_t> convert_u64_sequence(PyObject* o) {
  // A str passes PySequence_Check, so it is rejected first rather than being walked character by
  // character.
  if (is_text(o)) throw_py(PyExc_TypeError, "'str' object cannot be converted to a sequence of integers");
  if (!PySequence_Check(o)) {
    throw_py(PyExc_TypeError, text::format("'{}' object cannot be converted to 'Sequence'", type_name_of(o)));
  }
  std::vector<std::uint64_t> out;
  PyRef it(PyObject_GetIter(o));
  if (!it) throw_pending();
  // PyIter_Next returns null both at the end and on error; the pending-error check tells the two
  // apart.
  for (;;) {
    PyRef item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw_pending();
      return out;
    }
    out.push_back(convert_u64(item.get()));
  }
}

// ---- cost models -----------------------------------------------------------------

std::optional<PyCostModel> match_cost_model(std::string_view folded) {
  // The input must already be folded and must match an alias exactly; several spellings map to one
  // model.
  struct Alias {
    std::string_view name;
    PyCostModel model;
  };
  static constexpr Alias kAliases[] = {
      {"cosine", PyCostModel::Cosine},
      {"l1", PyCostModel::L1Median},
      {"l1_median", PyCostModel::L1Median},
      {"l2", PyCostModel::L2},
      {"normal", PyCostModel::Normal},
      {"normal_full_cov", PyCostModel::NormalFullCov},
      {"normal_fullcov", PyCostModel::NormalFullCov},
      {"normalfullcov", PyCostModel::NormalFullCov},
      {"rank", PyCostModel::Rank},
  };
  for (const Alias& a : kAliases) {
    if (folded == a.name) return a.model;
  }
  return std::nullopt;
}

PyCostModel parse_cost_model(std::string_view name) {
  // For example "L1" folds to "l1" and gives L1Median; the error message quotes the name as given
  // and lists only canonical names.
  if (const auto model = match_cost_model(fold_ascii(name))) return *model;
  throw_py(PyExc_ValueError,
           text::format("unsupported model '{}'; expected one of: 'cosine', 'l1_median', 'l2', 'normal', "
                        "'normal_full_cov', 'rank'",
                        name));
}

// ---- stopping ----------------------------------------------------------------------

namespace {

constexpr std::string_view kPenaltyTypeMessage = "stopping.penalty must be 'bic', 'aic', or a positive float";

Penalty read_penalty_value(PyObject* value) {
  // Text accepts only 'bic' or 'aic' in any case; any other string is a ValueError, not a type
  // error.
  if (is_text(value)) {
    const std::string raw = text_of(value);
    const std::string folded = fold_ascii(raw);
    if (folded == "bic") return PenaltyBIC{};
    if (folded == "aic") return PenaltyAIC{};
    throw_py(PyExc_ValueError,
             text::format("unsupported stopping.penalty '{}'; expected 'bic', 'aic', or a positive float", raw));
  }
  const double v = convert_or_type_error(convert_f64, value, kPenaltyTypeMessage);
  // A number must be finite and above zero: 0.5 gives PenaltyManual{0.5}, while 0, -1 or inf raise
  // ValueError.
  if (!finite_positive(v)) {
    throw_py(PyExc_ValueError, text::format("stopping.penalty numeric value must be finite and > 0.0; got {}", v));
  }
  return PenaltyManual{v};
}

}  // namespace

Stopping parse_stopping(PyObject* stopping) {
  // Only an absent argument gives the BIC default; None is not a dict and raises TypeError.
  if (stopping == nullptr) return StoppingPenalized{PenaltyBIC{}};
  if (!is_dict(stopping)) throw_py(PyExc_TypeError, "stopping must be a dict");
  // A flag and a value rather than an optional: g++ 12 cannot see through
  // the throwing paths and warns about an uninitialised optional.
  bool has_n_bkps = false;
  std::uint64_t n_bkps = 0;
  std::optional<double> pen;
  std::optional<Penalty> penalty;
  for_each_entry(stopping, [&](PyObject* key, PyObject* value) {
    const std::string name = key_text(key, "stopping");
    if (name == "n_bkps") {
      // None for n_bkps counts as not given.
      has_n_bkps = value != Py_None;
      if (has_n_bkps) n_bkps = convert_u64(value);
    } else if (name == "pen") {
      // None for pen leaves pen unset.
      pen.reset();
      if (value != Py_None) pen = convert_f64(value);
    } else if (name == "penalty") {
      penalty = read_penalty_value(value);
    } else {
      unsupported_key("stopping", name);
    }
  });
  // Combinations first, then the ranges of pen and n_bkps.
  if (pen && penalty) throw_py(PyExc_ValueError, "stopping accepts at most one of 'pen' or 'penalty'");
  if (pen) {
    if (!finite_positive(*pen)) {
      throw_py(PyExc_ValueError, text::format("stopping.pen must be finite and > 0.0; got {}", *pen));
    }
    // The range of pen is checked before the clash with n_bkps, so {"pen": -1.0, "n_bkps": 2}
    // reports the bad pen.
    if (has_n_bkps) throw_py(PyExc_ValueError, "stopping requires exactly one of n_bkps or (pen/penalty); got both");
    return StoppingPenalized{PenaltyManual{*pen}};
  }
  if (!has_n_bkps) {
    if (penalty) return StoppingPenalized{*penalty};
    throw_py(PyExc_ValueError, "stopping requires one of n_bkps, pen, or penalty");
  }
  if (penalty) throw_py(PyExc_ValueError, "stopping requires exactly one of n_bkps or (pen/penalty); got both");
  // Zero is rejected only after every combination check has passed.
  if (n_bkps == 0) throw_py(PyExc_ValueError, "stopping.n_bkps must be >= 1 when provided");
  return StoppingKnownK{n_bkps};
}

// ---- constraints -------------------------------------------------------------------

namespace {

constexpr std::string_view kCachePolicyTypeMessage = "constraints.cache_policy must be a string or dict";

std::optional<std::uint64_t> optional_u64(PyObject* value) {
  // None gives an empty optional, which leaves that limit unset.
  if (value == Py_None) return std::nullopt;
  return convert_u64(value);
}

}  // namespace

CachePolicy parse_cache_policy(PyObject* value) {
  // Only 'full' has a string form; 'budgeted' and 'approximate' carry parameters, so they get
  // their own message pointing to the dict form.
  if (is_text(value)) {
    const std::string raw = text_of(value);
    const std::string folded = fold_ascii(raw);
    if (folded == "full") return CachePolicyFull{};
    if (folded == "budgeted" || folded == "approximate") {
      throw_py(PyExc_ValueError,
               "constraints.cache_policy as string only supports 'full'; use dict form for other policies");
    }
    throw_py(PyExc_ValueError,
             text::format("unsupported constraints.cache_policy '{}'; expected 'full' or dict with kind", raw));
  }
  if (!is_dict(value)) throw_py(PyExc_TypeError, kCachePolicyTypeMessage);
  constexpr std::string_view context = "constraints.cache_policy";
  // kind is required in every dict; max_bytes is required for 'budgeted' and 'approximate', and
  // error_tolerance only for 'approximate'. No other key is read, and no value is range-checked
  // here.
  PyRef kind_value = required_dict_key(value, "kind", context);
  const std::string kind =
      convert_or_type_error(convert_text, kind_value.get(), "constraints.cache_policy.kind must be a string");
  const std::string folded = fold_ascii(kind);
  if (folded == "full") return CachePolicyFull{};
  if (folded == "budgeted" || folded == "approximate") {
    PyRef max_bytes_value = required_dict_key(value, "max_bytes", context);
    const std::uint64_t max_bytes = convert_or_type_error(convert_u64, max_bytes_value.get(),
                                                          "constraints.cache_policy.max_bytes must be an integer");
    // Example: {"kind": "Budgeted", "max_bytes": 1024} folds to "budgeted" and returns
    // CachePolicyBudgeted{1024}.
    if (folded == "budgeted") return CachePolicyBudgeted{max_bytes};
    PyRef tolerance_value = required_dict_key(value, "error_tolerance", context);
    const double tolerance = convert_or_type_error(convert_f64, tolerance_value.get(),
                                                   "constraints.cache_policy.error_tolerance must be a float");
    return CachePolicyApproximate{max_bytes, tolerance};
  }
  throw_py(PyExc_ValueError,
           text::format("unsupported constraints.cache_policy.kind '{}'; expected one of: 'full', 'budgeted', "
                        "'approximate'",
                        kind));
}

DegradationStep parse_degradation_step(PyObject* entry) {
  // The string shorthand exists only for the step that needs no parameters.
  if (is_text(entry)) {
    const std::string raw = text_of(entry);
    if (fold_ascii(raw) == "disable_uncertainty_bands") return DegradationDisableUncertaintyBands{};
    throw_py(PyExc_ValueError, text::format("unsupported constraints.degradation_plan step '{}'", raw));
  }
  if (!is_dict(entry)) {
    throw_py(PyExc_TypeError, "constraints.degradation_plan entries must be strings or dicts with 'kind'");
  }
  constexpr std::string_view context = "constraints.degradation_plan step";
  PyRef kind_value = required_dict_key(entry, "kind", context);
  const std::string kind =
      convert_or_type_error(convert_text, kind_value.get(), "constraints.degradation_plan step kind must be a string");
  const std::string folded = fold_ascii(kind);
  if (folded == "disable_uncertainty_bands") return DegradationDisableUncertaintyBands{};
  if (folded == "switch_cache_policy") {
    PyRef policy = required_dict_key(entry, "cache_policy", context);
    // The nested policy follows the same rules as constraints.cache_policy, so its errors name
    // that key.
    return DegradationSwitchCachePolicy{parse_cache_policy(policy.get())};
  }
  if (folded == "increase_jump") {
    PyRef factor_value = required_dict_key(entry, "factor", context);
    const std::uint64_t factor = convert_or_type_error(convert_u64, factor_value.get(),
                                                       "constraints.degradation_plan increase_jump.factor must be an integer");
    PyRef max_jump_value = required_dict_key(entry, "max_jump", context);
    const std::uint64_t max_jump = convert_or_type_error(
        convert_u64, max_jump_value.get(), "constraints.degradation_plan increase_jump.max_jump must be an integer");
    return DegradationIncreaseJump{factor, max_jump};
  }
  throw_py(PyExc_ValueError, text::format("unsupported constraints.degradation_plan step kind '{}'", kind));
}

Constraints parse_constraints(PyObject* constraints) {
  Constraints out;
  // An absent argument gives a default-constructed Constraints.
  if (constraints == nullptr) return out;
  if (!is_dict(constraints)) throw_py(PyExc_TypeError, "constraints must be a dict");
  for_each_entry(constraints, [&](PyObject* key, PyObject* value) {
    const std::string name = key_text(key, "constraints");
    if (name == "max_change_points") {
      // The limit keys take None to clear the value; min_segment_len and jump below do not accept
      // None.
      out.max_change_points = optional_u64(value);
    } else if (name == "max_depth") {
      out.max_depth = optional_u64(value);
    } else if (name == "time_budget_ms") {
      out.time_budget_ms = optional_u64(value);
    } else if (name == "max_cost_evals") {
      out.max_cost_evals = optional_u64(value);
    } else if (name == "memory_budget_bytes") {
      out.memory_budget_bytes = optional_u64(value);
    } else if (name == "max_cache_bytes") {
      out.max_cache_bytes = optional_u64(value);
    } else if (name == "cache_policy") {
      // Unlike the limit keys, None is not accepted for cache_policy.
      if (value == Py_None) throw_py(PyExc_TypeError, kCachePolicyTypeMessage);
      out.cache_policy = parse_cache_policy(value);
    } else if (name == "degradation_plan") {
      // The plan is cleared first, so None yields an empty plan; only a list is accepted, so a
      // tuple raises TypeError.
      out.degradation_plan.clear();
      if (value == Py_None) return;
      if (!PyList_Check(value)) throw_py(PyExc_TypeError, "constraints.degradation_plan must be a list");
      for_each_list_item(value,
                         [&](PyObject* entry) { out.degradation_plan.push_back(parse_degradation_step(entry)); });
    } else if (name == "candidate_splits") {
      if (value == Py_None) {
        out.candidate_splits.reset();
      } else {
        out.candidate_splits = convert_u64_sequence(value);
      }
    } else if (name == "min_segment_len") {
      // No range check happens here, so 0 passes this parser.
      out.min_segment_len = convert_u64(value);
    } else if (name == "jump") {
      out.jump = convert_u64(value);
    } else if (name == "allow_algorithm_fallback") {
      out.allow_algorithm_fallback = convert_bool(value);
    } else {
      unsupported_key("constraints", name);
    }
  });
  return out;
}

// ---- preprocess --------------------------------------------------------------------

namespace {

// Key checks of one step dictionary; `read` takes each accepted key.
template <class Read>
void read_step_dict(PyObject* dict, std::string_view step, std::initializer_list<std::string_view> keys, Read&& read) {
  read_dict_keys(dict, text::format("preprocess.{}", step), keys, read);
}

DetrendMethod read_detrend(PyObject* dict) {
  std::optional<std::string> method;
  std::optional<std::uint64_t> degree;
  read_step_dict(dict, "detrend", {"method", "degree"}, [&](const std::string& key, PyObject* value) {
    if (key == "method") {
      method = convert_or_type_error(convert_text, value, "preprocess.detrend.method must be a string");
    } else {
      degree = convert_or_type_error(convert_u64, value, "preprocess.detrend.degree must be an integer");
    }
  });
  if (!method) throw_py(PyExc_ValueError, "preprocess.detrend requires key 'method' with a valid value");
  const std::string folded = fold_ascii(*method);
  // 'linear' forbids degree and 'polynomial' requires it; a degree of 0 is not rejected here.
  if (folded == "linear") {
    if (degree) throw_py(PyExc_ValueError, "preprocess.detrend.method='linear' does not accept key 'degree'");
    return DetrendLinear{};
  }
  if (folded == "polynomial") {
    if (!degree) throw_py(PyExc_ValueError, "preprocess.detrend.method='polynomial' requires key 'degree'");
    return DetrendPolynomial{*degree};
  }
  throw_py(PyExc_ValueError,
           text::format("unsupported preprocess.detrend.method '{}'; expected one of: 'linear', 'polynomial'", *method));
}

DeseasonalizeMethod read_deseasonalize(PyObject* dict) {
  std::optional<std::string> method;
  std::optional<std::uint64_t> period;
  read_step_dict(dict, "deseasonalize", {"method", "period"}, [&](const std::string& key, PyObject* value) {
    if (key == "method") {
      method = convert_or_type_error(convert_text, value, "preprocess.deseasonalize.method must be a string");
    } else {
      period = convert_or_type_error(convert_u64, value, "preprocess.deseasonalize.period must be an integer");
    }
  });
  // Both keys are required before the method is looked at, so {"method": "STL_like", "period": 7}
  // gives DeseasonalizeStlLike{7}.
  if (!method) throw_py(PyExc_ValueError, "preprocess.deseasonalize requires key 'method' with a valid value");
  if (!period) throw_py(PyExc_ValueError, "preprocess.deseasonalize requires key 'period' with a valid value");
  const std::string folded = fold_ascii(*method);
  if (folded == "differencing") return DeseasonalizeDifferencing{*period};
  if (folded == "stl_like") return DeseasonalizeStlLike{*period};
  throw_py(PyExc_ValueError,
           text::format("unsupported preprocess.deseasonalize.method '{}'; expected one of: 'differencing', 'stl_like'",
                        *method));
}

WinsorizeConfig read_winsorize(PyObject* dict) {
  // These defaults hold for any quantile left out; the two quantiles are not compared with each
  // other here.
  WinsorizeConfig config{0.01, 0.99};
  read_step_dict(dict, "winsorize", {"lower_quantile", "upper_quantile"},
                 [&](const std::string& key, PyObject* value) {
                   if (key == "lower_quantile") {
                     config.lower_quantile = convert_or_type_error(
                         convert_f64, value, "preprocess.winsorize.lower_quantile must be a float");
                   } else {
                     config.upper_quantile = convert_or_type_error(
                         convert_f64, value, "preprocess.winsorize.upper_quantile must be a float");
                   }
                 });
  return config;
}

RobustScaleConfig read_robust_scale(PyObject* dict) {
  // Either field left out keeps the default set here.
  RobustScaleConfig config{1e-9, 1.4826};
  read_step_dict(dict, "robust_scale", {"mad_epsilon", "normal_consistency"},
                 [&](const std::string& key, PyObject* value) {
                   if (key == "mad_epsilon") {
                     config.mad_epsilon = convert_or_type_error(
                         convert_f64, value, "preprocess.robust_scale.mad_epsilon must be a float");
                   } else {
                     config.normal_consistency = convert_or_type_error(
                         convert_f64, value, "preprocess.robust_scale.normal_consistency must be a float");
                   }
                 });
  return config;
}

}  // namespace

std::optional<PreprocessPipeline> parse_preprocess(PyObject* preprocess) {
  // Both an absent argument and None mean no preprocessing.
  if (preprocess == nullptr || preprocess == Py_None) return std::nullopt;
  if (!is_dict(preprocess)) throw_py(PyExc_TypeError, "preprocess must be a dict");
  PreprocessConfig config;
  for_each_entry(preprocess, [&](PyObject* key, PyObject* value) {
    const std::string name = key_text(key, "preprocess");
    // The name is checked before the None test, so {"foo": None} still raises.
    const bool known = name == "detrend" || name == "deseasonalize" || name == "winsorize" || name == "robust_scale";
    if (!known) unsupported_key("preprocess", name);
    if (value == Py_None) return;  // the step stays out
    if (!is_dict(value)) throw_py(PyExc_TypeError, text::format("preprocess.{} must be a dict or None", name));
    if (name == "detrend") {
      config.detrend = read_detrend(value);
    } else if (name == "deseasonalize") {
      config.deseasonalize = read_deseasonalize(value);
    } else if (name == "winsorize") {
      config.winsorize = read_winsorize(value);
    } else {
      config.robust_scale = read_robust_scale(value);
    }
  });
  // A dict whose steps are all None, or an empty dict, behaves like None.
  if (!config.detrend && !config.deseasonalize && !config.winsorize && !config.robust_scale) return std::nullopt;
  auto pipeline = PreprocessPipeline::create(std::move(config));
  if (!pipeline.ok()) {
    // raise_lunor_error turns the engine error into a pending Python error, and throw_pending
    // carries it out as an exception.
    raise_lunor_error(std::move(pipeline).error());
    throw_pending();
  }
  return std::move(pipeline).value();
}

}  // namespace lunor::py
