// What the result classes store: owned snapshots, copied again into fresh
// Python values on every attribute read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/detectors.hpp"
#include "core/diagnostics.hpp"
#include "core/json_value.hpp"
#include "core/results.hpp"
#include "py_ref.hpp"

namespace lunor::py {

struct PyBuildInfo {
  std::optional<std::string> git_sha;
  std::optional<bool> git_dirty;
  std::optional<std::string> compiler_version;
  std::optional<std::string> target_triple;
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> abi;
};

struct PyPruningStats {
  std::uint64_t candidates_considered = 0;
  std::uint64_t candidates_pruned = 0;
};

struct PySegmentStats {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::vector<double>> mean;
  std::optional<std::vector<double>> variance;
  std::uint64_t count = 0;
  std::uint64_t missing_count = 0;

  // The engine record: the six fields copied unchanged, nothing recomputed.
  static SegmentStats to_core(const PySegmentStats& segment);
};

struct PyDiagnostics {
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  std::uint32_t schema_version = 1;
  std::string engine_version;
  std::optional<std::uint64_t> runtime_ms;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::string algorithm;
  std::string cost_model;
  std::optional<std::uint64_t> seed;
  std::string repro_mode;  // "strict", "balanced" or "fast"
  std::optional<std::uint64_t> thread_count;
  std::optional<std::string> blas_backend;
  std::optional<std::vector<std::string>> cpu_features;
  std::optional<PyBuildInfo> build;
  std::optional<std::string> params_json;  // compact JSON text, parsed on each read
  std::optional<PyPruningStats> pruning_stats;
  std::optional<std::string> missing_policy_applied;
  std::optional<double> missing_fraction;
  std::optional<std::uint64_t> effective_sample_count;
};

struct PyOfflineChangePointResult {
  std::vector<std::uint64_t> breakpoints;
  std::vector<std::uint64_t> change_points;
  std::optional<std::vector<double>> scores;
  std::optional<std::vector<PySegmentStats>> segments;
  PyDiagnostics diagnostics;
  // Keys of the stored result form that its reader did not recognise, at
  // result level and inside the diagnostics; written back at the same level.
  json::Value::Object result_extras;
  json::Value::Object diagnostics_extras;

  // The state of a Python result object for an engine result: parameters as
  // compact JSON text, engine version "0.0.3" when the record has none,
  // schema version 0 read as 1, change points derived again from the
  // breakpoints, no extras. Never fails.
  static PyOfflineChangePointResult from(OfflineChangePointResult result);
};

// Six words, so that an object fills one 64-byte block of Python's
// allocator: a long update_many keeps one per row. Alerts, reasons and steps
// without a measured latency are rare, and only such a step allocates the
// side record holding them.
struct PyOnlineStepResult {
  struct Rare {
    bool alert = false;
    std::optional<std::string> alert_reason;
    bool has_latency = false;
  };

  std::uint64_t t = 0;
  double p_change = 0.0;
  std::uint64_t run_length_mode = 0;
  double run_length_mean = 0.0;
  // 0 when the step has none (see `rare`).
  std::uint64_t latency_us = 0;
  // Null: no alert, no reason, and a latency.
  std::unique_ptr<const Rare> rare;

  bool alert() const noexcept { return rare != nullptr && rare->alert; }
  const std::optional<std::string>& alert_reason() const noexcept {
    static const std::optional<std::string> kNone;
    return rare != nullptr ? rare->alert_reason : kNone;
  }
  std::optional<std::uint64_t> processing_latency_us() const noexcept {
    if (rare != nullptr && !rare->has_latency) return std::nullopt;
    return latency_us;
  }

  // The seven fields of an engine step result, taken unchanged (the reason
  // moved out of an rvalue).
  template <class Step>
  static PyOnlineStepResult from(Step&& step) {
    PyOnlineStepResult r{step.t, step.p_change, step.run_length_mode, step.run_length_mean,
                         step.processing_latency_us.value_or(0), nullptr};
    if (step.alert || step.alert_reason.has_value() || !step.processing_latency_us.has_value()) {
      r.rare = std::make_unique<const Rare>(
          Rare{step.alert, std::forward<Step>(step).alert_reason, step.processing_latency_us.has_value()});
    }
    return r;
  }
};

// Writes the binding's build description into an engine record: features
// "extension-module", "preprocess", "vexil" and the ABI tag of this module.
void attach_python_adapter_build_context(Diagnostics& diagnostics);

// New objects of the result classes; null with an exception set.
PyObject* new_build_info(PyBuildInfo state);
PyObject* new_pruning_stats(PyPruningStats state);
PyObject* new_segment_stats(PySegmentStats state);
PyObject* new_diagnostics(PyDiagnostics state);
PyObject* new_offline_change_point_result(PyOfflineChangePointResult state);
PyObject* new_online_step_result(PyOnlineStepResult state);
// Sets the items at, at+1, ... of `list` (still empty there) to new
// OnlineStepResult objects for `steps` in order, moving their texts out.
// False with an exception set when one cannot be made; items set before stay.
bool set_online_step_results(PyObject* list, Py_ssize_t at, std::span<OnlineStepResult> steps);

// The text forms of the representations.
std::string build_info_repr(const PyBuildInfo& s);
std::string pruning_stats_repr(const PyPruningStats& s);
std::string segment_stats_repr(const PySegmentStats& s);
std::string diagnostics_repr(const PyDiagnostics& s);
std::string offline_change_point_result_repr(const PyOfflineChangePointResult& s);
std::string online_step_result_repr(const PyOnlineStepResult& s);

}  // namespace lunor::py
