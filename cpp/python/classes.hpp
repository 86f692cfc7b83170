// The module's classes and functions, as module initialisation registers them.
// Each type getter returns a borrowed reference to the class object, creating
// it on first use, or null with an exception set.
#pragma once

#include "py_ref.hpp"

namespace lunor::py {

PyObject* build_info_type();
PyObject* pruning_stats_type();
PyObject* segment_stats_type();
PyObject* diagnostics_type();
PyObject* offline_change_point_result_type();
PyObject* online_step_result_type();
PyObject* pelt_type();
PyObject* binseg_type();
PyObject* fpop_type();
PyObject* bocpd_type();
PyObject* cusum_type();
PyObject* page_hinkley_type();
PyObject* bocpd_state_type();
PyObject* cusum_state_type();
PyObject* page_hinkley_state_type();
PyObject* smoke_detector_type();

extern PyMethodDef detect_offline_def;
extern PyMethodDef smoke_detect_def;

}  // namespace lunor::py
