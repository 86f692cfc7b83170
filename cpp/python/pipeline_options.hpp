// Reading the `pipeline` dictionary of detect_offline into a PipelineSpec:
// the detector in its three forms (a kind name, a dict with `kind`, the
// externally tagged {"Offline": {...}}), the cost name, constraints,
// stopping in its flat and tagged forms, seed and preprocessing. Runs with
// the interpreter lock held and raises like the other option readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/recommendation.hpp"
#include "py_ref.hpp"

namespace lunor::py {

// The whole dictionary, in its fixed reading order.
PipelineSpec parse_pipeline_spec(PyObject* pipeline);

// The `detector` value in any of its forms.
OfflineDetectorConfig parse_pipeline_detector(PyObject* detector);
// A kind name with its defaults, or with `dict` read under "pipeline.detector".
OfflineDetectorConfig parse_pipeline_detector_kind(const std::string& kind, PyObject* dict);

PeltConfig parse_pipeline_pelt_config(PyObject* dict, std::string_view context);
FpopConfig parse_pipeline_fpop_config(PyObject* dict, std::string_view context);
BinSegConfig parse_pipeline_binseg_config(PyObject* dict, std::string_view context);
DynpConfig parse_pipeline_segneigh_config(PyObject* dict, std::string_view context);
WbsConfig parse_pipeline_wbs_config(PyObject* dict, std::string_view context);

CostConfig parse_pipeline_cost(PyObject* value);
Stopping parse_pipeline_stopping_compat(PyObject* value);
Penalty parse_pipeline_penalty_compat(PyObject* value);

// A copy of the stopping rule the configuration carries.
Stopping pipeline_detector_stopping(const OfflineDetectorConfig& config);
// The resolved stopping rule replaces the detector's own; a seed goes into a
// WBS configuration and is refused for any other detector.
void apply_pipeline_controls(OfflineDetectorConfig& config, const Stopping& stopping,
                             std::optional<std::uint64_t> seed);

}  // namespace lunor::py
