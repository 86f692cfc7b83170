// Reading the settings of the streaming classes from Python values: the
// observation model name, the hazard, the alert policy and the late-data
// policy. Each reader raises (PyErrAlreadySet) on the first problem.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "online/alert_policy.hpp"
#include "online/bocpd_model.hpp"
#include "online/event_time.hpp"
#include "error_map.hpp"
#include "py_ref.hpp"

namespace lunor::py {

// An engine failure raised as its mapped Python exception (PyErrAlreadySet).
void check_status(Status status);
template <class T>
T take(Result<T> result) {
  if (!result.ok()) {
    raise_lunor_error(std::move(result).error());
    throw PyErrAlreadySet{};
  }
  return std::move(result).value();
}

// The integer protocol, the signed 64-bit range.
std::int64_t convert_i64(PyObject* o);

// A model name or its alias, ASCII case folded, with its fixed prior.
ObservationModel parse_observation_model(std::string_view name);
// "gaussian_nig", "poisson_gamma" or "bernoulli_beta".
std::string_view observation_model_canonical_name(const ObservationModel& model);

// `hazard` may be null (left out), None, a number or a dictionary.
HazardSpec parse_bocpd_hazard(PyObject* hazard);
// Null or None gives `base` unchecked; a dictionary overrides its keys.
AlertPolicy parse_alert_policy(PyObject* alert_policy, const AlertPolicy& base);
LateDataPolicy parse_late_data_policy(PyObject* late_data_policy);
OverflowPolicy parse_overflow_policy(std::string_view name);

}  // namespace lunor::py
