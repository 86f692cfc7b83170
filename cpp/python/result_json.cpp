// OfflineChangePointResult.to_json and from_json: the object's stored fields
// to and from the engine's versioned result text. The engine reads, checks and
// writes the text; this file maps the fields and raises the Python errors.
#include <string>
#include <utility>

#include "core/schema_migration.hpp"
#include "core/unicode.hpp"
#include "error_map.hpp"
#include "result_methods.hpp"
#include "result_objects.hpp"
#include "type_support.hpp"

namespace lunor::py {

SegmentStats PySegmentStats::to_core(const PySegmentStats& s) {
  return {s.start, s.end, s.mean, s.variance, s.count, s.missing_count};
}

namespace {

BuildInfo build_info_to_core(const PyBuildInfo& b) {
  return {b.git_sha, b.git_dirty, b.compiler_version, b.target_triple, b.profile, b.features, b.abi};
}

ReproMode repro_mode_from_text(const std::string& text) {
  if (text == "strict") return ReproMode::Strict;
  if (text == "balanced") return ReproMode::Balanced;
  if (text != "fast") invariant_failure("a result object holds an unknown repro mode text");
  return ReproMode::Fast;
}

// The engine record of an object's diagnostics. Every field is set: the
// engine's defaults (its version text, the compile-time build) must not leak
// into a record that lacks them.
Diagnostics diagnostics_to_core(const PyDiagnostics& s, std::optional<json::Value> params) {
  Diagnostics d;
  d.n = s.n;
  d.d = s.d;
  d.schema_version = s.schema_version;
  d.engine_version = s.engine_version;
  d.runtime_ms = s.runtime_ms;
  d.notes = s.notes;
  d.warnings = s.warnings;
  d.algorithm = s.algorithm;
  d.cost_model = s.cost_model;
  d.seed = s.seed;
  d.repro_mode = repro_mode_from_text(s.repro_mode);
  d.thread_count = s.thread_count;
  d.blas_backend = s.blas_backend;
  d.cpu_features = s.cpu_features;
  d.build.reset();
  if (s.build) d.build = build_info_to_core(*s.build);
  d.params_json = std::move(params);
  d.pruning_stats.reset();
  if (s.pruning_stats) d.pruning_stats = PruningStats{s.pruning_stats->candidates_considered,
                                                      s.pruning_stats->candidates_pruned};
  d.missing_policy_applied = s.missing_policy_applied;
  d.missing_fraction = s.missing_fraction;
  d.effective_sample_count = s.effective_sample_count;
  return d;
}

PyObject* raise_value_error(const std::string& message) {
  PyRef text(to_str(message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

PyObject* to_json(const PyOfflineChangePointResult& s) {
  OfflineChangePointResultWire wire;
  wire.breakpoints = s.breakpoints;
  wire.change_points = s.change_points;  // as stored, not derived again
  wire.scores = s.scores;
  if (s.segments) {
    wire.segments.emplace();
    wire.segments->reserve(s.segments->size());
    for (const auto& segment : *s.segments) wire.segments->push_back(PySegmentStats::to_core(segment));
  }
  std::optional<json::Value> params;
  if (s.diagnostics.params_json) {
    auto parsed = json::parse_value(*s.diagnostics.params_json);
    if (!parsed.ok()) return raise_value_error("failed to parse diagnostics.params_json: " + parsed.error().display());
    params = std::move(parsed).value();
  }
  wire.diagnostics.diagnostics = diagnostics_to_core(s.diagnostics, std::move(params));
  wire.diagnostics.extra_fields = s.diagnostics_extras;
  wire.extra_fields = s.result_extras;
  return to_str(wire.serialize());
}

PyObject* from_json(PyObject* payload) {
  if (!PyUnicode_Check(payload)) {
    return raise_argument_type_error("from_json", "payload", "str", payload);
  }
  const auto text = utf8(payload);
  if (!text) return nullptr;
  // Only the emptiness test sees the trimmed text; the reader gets it whole
  // and allows JSON's own four white-space characters around the value.
  if (unicode::is_blank(*text)) return raise_value_error("from_json() requires a non-empty JSON string payload");
  auto wire = OfflineChangePointResultWire::read(*text);
  if (!wire.ok()) return raise_value_error("invalid OfflineChangePointResult JSON payload: " + wire.error().display());
  auto parts = std::move(wire).value().into_runtime_parts();
  if (!parts.ok()) return raise_lunor_error(std::move(parts).error());
  OfflineResultParts p = std::move(parts).value();
  // No build context is attached: the object shows the build the text held.
  PyOfflineChangePointResult state = PyOfflineChangePointResult::from(std::move(p.result));
  state.result_extras = std::move(p.result_extra_fields);
  state.diagnostics_extras = std::move(p.diagnostics_extra_fields);
  return new_offline_change_point_result(std::move(state));
}

}  // namespace

PyObject* raise_argument_type_error(const char* function, const char* argument, const char* expected,
                                    PyObject* given) {
  // The limited API has no direct view of a type's name: read __name__.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(given)), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U", function, argument, expected, name.get());
  return nullptr;
}

PyObject* offline_result_to_json(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* { return to_json(payload<PyOfflineChangePointResult>(self)); },
                  static_cast<PyObject*>(nullptr));
}

PyObject* offline_result_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"payload", nullptr};
        PyObject* payload_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_json", const_cast<char**>(kwlist), &payload_arg)) {
          return nullptr;
        }
        return from_json(payload_arg);
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace lunor::py
