// detect_offline: one complete offline detection on one series. Every
// argument is read and checked with the interpreter lock held; the lock is
// released for the engine work only (view, preprocessing, detection).
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "classes.hpp"
#include "core/text.hpp"
#include "dispatch.hpp"
#include "error_map.hpp"
#include "gil.hpp"
#include "numpy_interop.hpp"
#include "options.hpp"
#include "pipeline_options.hpp"
#include "result_objects.hpp"

namespace lunor::py {

namespace {

// A keyword argument of type str: its text, or TypeError naming it.
std::string str_argument(PyObject* value, const char* name, const char* fallback) {
  // Only an omitted keyword arrives here as null and yields `fallback`; an explicit None is handed
  // to convert_text like any other value.
  if (value == nullptr) return fallback;
  return named_argument(name, convert_text, value);
}

// An omitted return_diagnostics means true; an explicit None goes to convert_bool rather than
// counting as omitted.
bool bool_argument(PyObject* value, const char* name) {
  if (value == nullptr) return true;
  return named_argument(name, convert_bool, value);
}

// The comparison uses the folded text, but the ValueError quotes `raw` exactly as the caller
// passed it.
ReproMode parse_repro_mode(const std::string& raw) {
  const std::string folded = fold_ascii(raw);
  if (folded == "strict") return ReproMode::Strict;
  if (folded == "balanced") return ReproMode::Balanced;
  if (folded == "fast") return ReproMode::Fast;
  throw_py(PyExc_ValueError,
           text::format("unsupported repro_mode '{}'; expected one of: 'fast', 'balanced', 'strict'", raw));
}

// Three spellings select SegNeigh; for example "dynp" gives SegNeigh, which dispatch later turns
// into a DynpConfig.
OfflineDetectorKind parse_detector_kind(const std::string& raw) {
  const std::string folded = fold_ascii(raw);
  if (folded == "pelt") return OfflineDetectorKind::Pelt;
  if (folded == "binseg") return OfflineDetectorKind::BinSeg;
  if (folded == "fpop") return OfflineDetectorKind::Fpop;
  if (folded == "segneigh" || folded == "seg_neigh" || folded == "dynp") return OfflineDetectorKind::SegNeigh;
  throw_py(PyExc_ValueError,
           text::format("unsupported detector '{}'; expected one of: 'pelt', 'binseg', 'fpop', 'segneigh' "
                        "(aliases: 'seg_neigh', 'dynp')",
                        raw));
}

// Makes an explicit None behave like an omitted keyword, so both reach the same null checks below.
PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

// The finishing steps shared by every successful run: diagnostics kept or
// emptied, the call's own notes appended, the build context attached, and the
// Python object made.
PyObject* finish(OfflineChangePointResult result, bool return_diagnostics,
                 const std::vector<std::string>& preprocess_notes, const std::vector<std::string>& input_notes) {
  // `result` is taken by value, so the diagnostics can be edited in place and then moved into the
  // Python object. Declining diagnostics empties only the notes and warnings; every other field of
  // Diagnostics is kept.
  Diagnostics& diagnostics = result.diagnostics;
  if (!return_diagnostics) {
    diagnostics.notes.clear();
    diagnostics.warnings.clear();
  }
  // The call's own notes are appended after the clearing, so they appear even with
  // return_diagnostics=False.
  for (const std::string& note : preprocess_notes) diagnostics.notes.push_back(note);
  // Each input note gets a prefix; for example, the note "n" becomes "input: n". Preprocess notes
  // already carry "preprocess:" from preprocess_note.
  for (const std::string& note : input_notes) diagnostics.notes.push_back(text::format("input: {}", note));
  // This runs after the clearing, so whatever it adds is kept whether or not diagnostics were
  // requested.
  attach_python_adapter_build_context(diagnostics);
  return new_offline_change_point_result(PyOfflineChangePointResult::from(std::move(result)));
}

// boundary turns any C++ exception from the lambda (throw_py, named_argument, parsing) into the
// matching Python exception and returns the null given as `failed`.
PyObject* detect_offline(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"x",          "pipeline", "detector",   "cost",
                                       "constraints", "stopping", "preprocess", "repro_mode",
                                       "return_diagnostics", nullptr};
        PyObject* x = nullptr;
        PyObject* pipeline = nullptr;
        PyObject* detector_arg = nullptr;
        PyObject* cost_arg = nullptr;
        PyObject* constraints = nullptr;
        PyObject* stopping = nullptr;
        PyObject* preprocess = nullptr;
        PyObject* repro_arg = nullptr;
        PyObject* diagnostics_arg = nullptr;
        // "O|$OOOOOOOO" makes x the only positional argument; the `$` makes all eight others
        // keyword-only. On failure, the parser has already set the exception.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOO:detect_offline", const_cast<char**>(kwlist), &x,
                                         &pipeline, &detector_arg, &cost_arg, &constraints, &stopping, &preprocess,
                                         &repro_arg, &diagnostics_arg)) {
          return nullptr;
        }
        // Argument types, in parameter order.
        const std::string detector = str_argument(detector_arg, "detector", "pelt");
        const std::string cost = str_argument(cost_arg, "cost", "l2");
        const std::string repro_text = str_argument(repro_arg, "repro_mode", "balanced");
        const bool return_diagnostics = bool_argument(diagnostics_arg, "return_diagnostics");
        // None is mapped to null only after the type checks above, so the str and bool arguments
        // are never affected.
        pipeline = absent_if_none(pipeline);
        constraints = absent_if_none(constraints);
        stopping = absent_if_none(stopping);
        preprocess = absent_if_none(preprocess);

        // Since omitted and explicitly default values look the same here, detector="pelt" or
        // cost="l2" alongside a pipeline is accepted. repro_mode and return_diagnostics are
        // outside this check and apply to both forms.
        if (pipeline != nullptr) {
          const bool explicit_defaults = fold_ascii(detector) == "pelt" && fold_ascii(cost) == "l2" &&
                                         constraints == nullptr && stopping == nullptr && preprocess == nullptr;
          if (!explicit_defaults) {
            throw_py(PyExc_ValueError,
                     "detect_offline accepts either pipeline=... or explicit "
                     "detector/cost/constraints/stopping/preprocess arguments, not both");
          }
        }
        // repro_mode is parsed before x, so an unsupported mode raises ValueError without reading
        // the series.
        const ReproMode repro = parse_repro_mode(repro_text);
        std::optional<OwnedSeries> series = parse_owned_series(x);
        // parse_owned_series has already set the exception when it returns nullopt.
        if (!series) return nullptr;

        if (pipeline != nullptr) {
          // The spec reads Python objects, so it is parsed while the lock is still held; only the
          // view and the pipeline run unlocked.
          const PipelineSpec spec = parse_pipeline_spec(pipeline);
          // Ctrl-C reaches the pipeline form as it reaches the explicit one.
          SignalPoll poll;
          Result<OfflineChangePointResult> run =
              run_interruptible_without_interpreter_lock(poll, [&]() -> Result<OfflineChangePointResult> {
                // If making the view fails, LUNOR_ASSIGN returns that error from the lambda, and
                // it surfaces through raise_lunor_error below.
                LUNOR_ASSIGN(const TimeSeriesView view, series->view());
                return recommendation::execute_pipeline_with_repro_mode(view, spec, repro);
              });
          // The checks are ordered: a signal handler's exception first, then an engine error, then
          // the result.
          if (poll.restore_raised()) return nullptr;
          if (!run.ok()) return raise_lunor_error(std::move(run).error());
          // The pipeline form has no preprocess notes of its own, so it passes an empty list.
          return finish(std::move(run).value(), return_diagnostics, {}, series->notes);
        }

        // Every explicit option is parsed with the lock held, before it is released.
        // parsed_stopping is not const because it is moved into the run.
        const OfflineDetectorKind kind = parse_detector_kind(detector);
        const PyCostModel cost_model = parse_cost_model(cost);
        const Constraints parsed_constraints = parse_constraints(constraints);
        Stopping parsed_stopping = parse_stopping(stopping);
        // An omitted preprocess leaves this empty, and the run then receives a null pointer and
        // skips preprocessing.
        const std::optional<PreprocessPipeline> pipeline_steps = parse_preprocess(preprocess);

        SignalPoll poll;
        // The lambda captures by reference; series, pipeline_steps and the parsed options live in
        // this frame until the call returns.
        Result<ExplicitRun> run = run_interruptible_without_interpreter_lock(poll, [&] {
          return run_explicit(*series, pipeline_steps ? &*pipeline_steps : nullptr, kind, cost_model,
                              parsed_constraints, std::move(parsed_stopping), repro);
        });
        // A signal handler's exception (KeyboardInterrupt) wins over the
        // cancellation it caused.
        if (poll.restore_raised()) return nullptr;
        if (!run.ok()) return raise_lunor_error(std::move(run).error());
        ExplicitRun done = std::move(run).value();
        return finish(std::move(done.result), return_diagnostics, done.preprocess_notes, series->notes);
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace

// Casting through void(*)() converts the three-argument function to PyCFunction; with
// METH_KEYWORDS, Python passes kwargs as the third argument. The docstring text before "\n--\n\n"
// is what CPython reads as the signature.
PyMethodDef detect_offline_def = {
    "detect_offline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detect_offline)),
    METH_VARARGS | METH_KEYWORDS,
    "detect_offline(x, *, pipeline=None, detector=\"pelt\", cost=\"l2\", constraints=None, stopping=None, "
    "preprocess=None, repro_mode=\"balanced\", return_diagnostics=True)\n--\n\n"
    "Low-level power-user API for fully-specified offline detection."};

}  // namespace lunor::py
