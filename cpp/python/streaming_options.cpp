/*
 * Turns the Python values given to the streaming classes into engine settings: the observation
 * model, the BOCPD hazard, the alert policy and the late-data policy. Text is ASCII case folded
 * before matching, and dictionary forms are checked for unknown keys. Each reader raises a Python
 * exception at the first problem rather than returning an error code. Engine factories and
 * validators report through Status or Result, which check_status and take turn into the mapped
 * Python exception. The alert and late-data readers build the whole policy first and validate it
 * only at the end.
 */
#include "streaming_options.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "error_map.hpp"
#include "options.hpp"

namespace lunor::py {

// raise_lunor_error sets the mapped Python exception and throw_pending then unwinds the C++
// caller; an ok status returns without effect.
void check_status(Status status) {
  if (!status.ok()) {
    raise_lunor_error(std::move(status).error());
    throw_pending();
  }
}

namespace {

// Null means the caller left the argument out; None is treated the same, so both select the
// default.
bool is_absent(PyObject* o) noexcept { return o == nullptr || o == Py_None; }

// A missing key raises through required_dict_key, naming `context`; a present value that is not a
// float raises TypeError with `message`.
double value_as_f64(PyObject* dict, std::string_view key, std::string_view context, std::string_view message) {
  PyRef value = required_dict_key(dict, key, context);
  return convert_or_type_error(convert_f64, value.get(), message);
}

}  // namespace

// PyNumber_Index accepts ints and objects with __index__ but refuses floats. PyLong_AsLongLong
// returns -1 both for a real -1 and on overflow, so PyErr_Occurred tells them apart; for example
// 2**63 sets OverflowError and throws.
std::int64_t convert_i64(PyObject* o) {
  PyRef index(PyNumber_Index(o));
  if (!index) throw_pending();
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_pending();
  return static_cast<std::int64_t>(v);
}

ObservationModel parse_observation_model(std::string_view name) {
  const std::string folded = fold_ascii(name);
  // Each name and its alias give the same fixed prior; no prior parameters are read from Python
  // here.
  if (folded == "gaussian_nig" || folded == "gaussian") return ObservationModel{GaussianModel{0.0, 1.0, 1.0, 1.0}};
  if (folded == "poisson_gamma" || folded == "poisson") return ObservationModel{PoissonModel{1.0, 1.0}};
  if (folded == "bernoulli_beta" || folded == "bernoulli") return ObservationModel{BernoulliModel{1.0, 1.0}};
  throw_py(PyExc_ValueError,
           text::format("unsupported model '{}'; expected one of: 'gaussian_nig', 'poisson_gamma', 'bernoulli_beta'",
                        name));
}

std::string_view observation_model_canonical_name(const ObservationModel& model) {
  constexpr std::string_view kNames[] = {"gaussian_nig", "poisson_gamma", "bernoulli_beta"};
  // The name is picked by the variant's index, so this array's order has to follow the order of
  // the alternatives in model.v.
  return kNames[model.v.index()];
}

HazardSpec parse_bocpd_hazard(PyObject* hazard) {
  // Absent gives a default-constructed HazardSpec.
  if (is_absent(hazard)) return HazardSpec{};
  // The number path comes first, so ints and bools are numbers here.
  std::optional<double> number;
  // A failed number conversion leaves a Python error pending; it is cleared so the dictionary path
  // can raise its own message. For example 0.01 becomes a constant hazard, and {"kind":
  // "geometric", "mean_run_length": 200} a geometric one.
  try {
    number = convert_f64(hazard);
  } catch (const PyErrAlreadySet&) {
    PyErr_Clear();
  }
  // The factory may refuse the value; take raises the mapped exception.
  if (number) return HazardSpec{take(ConstantHazard::create(*number))};
  if (!is_dict(hazard)) throw_py(PyExc_TypeError, "hazard must be a float or dict");
  PyRef kind = required_dict_key(hazard, "kind", "hazard");
  if (!is_text(kind.get())) throw_py(PyExc_TypeError, "hazard.kind must be a string");
  const std::string kind_text = text_of(kind.get());
  const std::string folded = fold_ascii(kind_text);
  if (folded == "constant") {
    // Unknown keys are checked before the value is read, so {"kind": "constant", "pchange": 0.1}
    // reports the unknown key rather than the missing one.
    reject_unknown_keys(hazard, "hazard", {"kind", "p_change"});
    const double p = value_as_f64(hazard, "p_change", "hazard", "hazard.p_change must be a float");
    return HazardSpec{take(ConstantHazard::create(p))};
  }
  if (folded == "geometric") {
    reject_unknown_keys(hazard, "hazard", {"kind", "mean_run_length"});
    const double m = value_as_f64(hazard, "mean_run_length", "hazard", "hazard.mean_run_length must be a float");
    return HazardSpec{take(GeometricHazard::create(m))};
  }
  throw_py(PyExc_ValueError,
           text::format("unsupported hazard.kind '{}'; expected one of: 'constant', 'geometric'", kind_text));
}

AlertPolicy parse_alert_policy(PyObject* alert_policy, const AlertPolicy& base) {
  if (is_absent(alert_policy)) return base;
  if (!is_dict(alert_policy)) throw_py(PyExc_TypeError, "alert_policy must be a dict");
  AlertPolicy policy = base;
  // The two flags make cooldown and cooldown_steps aliases for one field that cannot both appear;
  // whichever the iteration reaches second raises ValueError.
  bool seen_cooldown = false;
  bool seen_cooldown_steps = false;
  constexpr std::string_view kClash = "alert_policy accepts only one of cooldown or cooldown_steps";
  for_each_entry(alert_policy, [&](PyObject* key, PyObject* value) {
    const std::string name = key_text(key, "alert_policy");
    if (name == "threshold") {
      policy.threshold = convert_or_type_error(convert_f64, value, "alert_policy.threshold must be a float");
    } else if (name == "hysteresis") {
      policy.hysteresis = convert_or_type_error(convert_f64, value, "alert_policy.hysteresis must be a float");
    } else if (name == "cooldown") {
      if (seen_cooldown_steps) throw_py(PyExc_ValueError, kClash);
      seen_cooldown = true;
      policy.cooldown_steps = convert_or_type_error(convert_u64, value, "alert_policy.cooldown must be an integer");
    } else if (name == "cooldown_steps") {
      if (seen_cooldown) throw_py(PyExc_ValueError, kClash);
      seen_cooldown_steps = true;
      policy.cooldown_steps =
          convert_or_type_error(convert_u64, value, "alert_policy.cooldown_steps must be an integer");
    } else if (name == "min_run_length") {
      policy.min_run_length =
          convert_or_type_error(convert_u64, value, "alert_policy.min_run_length must be an integer");
    } else {
      unsupported_key("alert_policy", name);
    }
  });
  // Validation runs after every key is applied, so checks that involve several fields see the
  // final values.
  check_status(policy.validate());
  return policy;
}

OverflowPolicy parse_overflow_policy(std::string_view name) {
  const std::string folded = fold_ascii(name);
  // Spellings without the underscore are accepted too.
  if (folded == "drop_oldest" || folded == "dropoldest") return OverflowPolicy::DropOldest;
  if (folded == "drop_newest" || folded == "dropnewest") return OverflowPolicy::DropNewest;
  if (folded == "error") return OverflowPolicy::Error;
  throw_py(PyExc_ValueError,
           text::format("unsupported late_data_policy.on_overflow '{}'; expected one of: 'drop_oldest', "
                        "'drop_newest', 'error'",
                        name));
}

LateDataPolicy parse_late_data_policy(PyObject* late_data_policy) {
  // An absent policy means reject.
  if (is_absent(late_data_policy)) return LateDataPolicy::reject();
  constexpr std::string_view kContext = "late_data_policy";
  if (is_text(late_data_policy)) {
    if (fold_ascii(text_of(late_data_policy)) == "reject") return LateDataPolicy::reject();
    // The string form cannot carry the delay and buffer settings, so only reject is accepted.
    throw_py(PyExc_ValueError, "late_data_policy as string supports only 'reject'; use dict form for buffered policies");
  }
  if (!is_dict(late_data_policy)) throw_py(PyExc_TypeError, "late_data_policy must be a string or dict");
  PyRef kind = required_dict_key(late_data_policy, "kind", kContext);
  if (!is_text(kind.get())) throw_py(PyExc_TypeError, "late_data_policy.kind must be a string");
  const std::string kind_text = text_of(kind.get());
  const std::string folded = fold_ascii(kind_text);
  if (folded == "reject") {
    reject_unknown_keys(late_data_policy, kContext, {"kind"});
    return LateDataPolicy::reject();
  }
  // Both buffered kinds take the same three required keys and differ only in the factory chosen
  // below.
  if (folded != "buffer_within_window" && folded != "reorder_by_timestamp") {
    throw_py(PyExc_ValueError,
             text::format("unsupported late_data_policy.kind '{}'; expected one of: 'reject', "
                          "'buffer_within_window', 'reorder_by_timestamp'",
                          kind_text));
  }
  reject_unknown_keys(late_data_policy, kContext, {"kind", "max_delay_ns", "max_buffer_items", "on_overflow"});
  // Each key is fetched right before its conversion.
  PyRef delay = required_dict_key(late_data_policy, "max_delay_ns", kContext);
  const std::int64_t max_delay_ns =
      convert_or_type_error(convert_i64, delay.get(), "late_data_policy.max_delay_ns must be an integer");
  PyRef items = required_dict_key(late_data_policy, "max_buffer_items", kContext);
  const std::uint64_t max_buffer_items =
      convert_or_type_error(convert_u64, items.get(), "late_data_policy.max_buffer_items must be an integer");
  PyRef overflow = required_dict_key(late_data_policy, "on_overflow", kContext);
  if (!is_text(overflow.get())) throw_py(PyExc_TypeError, "late_data_policy.on_overflow must be a string");
  const OverflowPolicy on_overflow = parse_overflow_policy(text_of(overflow.get()));
  // The kind checked above picks the factory; validate then checks the combined values, and a
  // refusal raises the mapped exception.
  const LateDataPolicy policy =
      folded == "buffer_within_window"
          ? LateDataPolicy::buffer_within_window(max_delay_ns, static_cast<std::size_t>(max_buffer_items), on_overflow)
          : LateDataPolicy::reorder_by_timestamp(max_delay_ns, static_cast<std::size_t>(max_buffer_items), on_overflow);
  check_status(policy.validate());
  return policy;
}

}  // namespace lunor::py
