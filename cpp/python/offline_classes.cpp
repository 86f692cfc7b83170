// Pelt, Binseg and Fpop: offline detection in a fit-and-predict style. An
// object keeps the settings it was built with and, after fit, its own copy of
// one series; predict runs the same engine entry as detect_offline on that
// copy with the interpreter lock released. The three classes share one
// implementation and differ only in their description below.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "borrow.hpp"
#include "classes.hpp"
#include "core/text.hpp"
#include "dispatch.hpp"
#include "error_map.hpp"
#include "gil.hpp"
#include "numpy_interop.hpp"
#include "options.hpp"
#include "result_objects.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// What sets one class apart from the other two.
struct OfflineClass {
  // name heads the repr text; type_name is the name given to the type spec.
  const char* name;
  const char* type_name;
  // Signature head and one sentence, as Python splits them into
  // __text_signature__ and __doc__.
  const char* doc;
  // Selects the detector that predict passes to detect_with_spec.
  OfflineDetectorKind kind;
  // Constructor parameters in order, null-terminated, and the matching
  // argument format.
  const char* const* params;
  // "|" makes every parameter optional, with one "O" per entry in params; read_settings has five
  // slots, enough for Binseg's five.
  const char* format;
  // Without a model parameter the class always runs the L2 cost.
  bool has_model;
  // Only controls whether the repr shows max_depth; the setting itself is filled only when
  // "max_depth" is in params.
  bool has_max_depth;
};

// Order matters: the parser fills the slots of read_settings in this order, and the loop there
// reads them back by the same index.
constexpr const char* kPeltParams[] = {"model", "min_segment_len", "jump", "max_change_points", nullptr};
constexpr const char* kBinsegParams[] = {"model", "min_segment_len", "jump", "max_change_points", "max_depth",
                                         nullptr};
constexpr const char* kFpopParams[] = {"min_segment_len", "jump", "max_change_points", nullptr};

constexpr OfflineClass kPelt{"Pelt",
                             LUNOR_TYPE_NAME("Pelt"),
                             "Pelt(model=\"l2\", min_segment_len=2, jump=1, max_change_points=None)\n--\n\n"
                             "High-level Python interface for offline PELT detection.",
                             OfflineDetectorKind::Pelt,
                             kPeltParams,
                             "|OOOO:Pelt",
                             true,
                             false};
constexpr OfflineClass kBinseg{
    "Binseg",
    LUNOR_TYPE_NAME("Binseg"),
    "Binseg(model=\"l2\", min_segment_len=2, jump=1, max_change_points=None, max_depth=None)\n--\n\n"
    "High-level Python interface for offline BinSeg detection.",
    OfflineDetectorKind::BinSeg,
    kBinsegParams,
    "|OOOOO:Binseg",
    true,
    true};
constexpr OfflineClass kFpop{"Fpop",
                             LUNOR_TYPE_NAME("Fpop"),
                             "Fpop(min_segment_len=2, jump=1, max_change_points=None)\n--\n\n"
                             "High-level Python interface for offline FPOP detection.",
                             OfflineDetectorKind::Fpop,
                             kFpopParams,
                             "|OOO:Fpop",
                             false,
                             false};

// Any constructor argument left out keeps these defaults; both optionals stay empty unless given a
// value other than None.
struct OfflineSettings {
  PyCostModel model = PyCostModel::L2;
  std::uint64_t min_segment_len = 2;
  std::uint64_t jump = 1;
  std::optional<std::uint64_t> max_change_points;
  std::optional<std::uint64_t> max_depth;
};

// The payload of an object of any of the three classes.
struct OfflineDetector {
  explicit OfflineDetector(const OfflineSettings& s) : settings(s) {}
  // Fixed at construction; fit changes only fitted.
  const OfflineSettings settings;
  // Written only under an exclusive hold, so a view over it stays valid for
  // every shared holder.
  std::optional<OwnedSeries> fitted;
  // fit takes an exclusive hold, while predict and repr take shared holds; when a hold cannot be
  // had the method returns null at once.
  BorrowFlag borrow;
};

// An exact, case-sensitive comparison against the parameter names in the class tables.
bool is_param(const char* param, const char* name) { return std::strcmp(param, name) == 0; }

// ---- construction -------------------------------------------------------------------

OfflineSettings read_settings(const OfflineClass& cls, PyObject* args, PyObject* kwargs) {
  PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, cls.format, const_cast<char**>(cls.params), &given[0], &given[1],
                                   &given[2], &given[3], &given[4])) {
    // The parser has already set the Python error; this turns it into an exception for boundary.
    throw_pending();
  }
  // Every argument is converted, in parameter order, before any is checked.
  OfflineSettings settings;
  // The text is parsed only after the loop, and only for classes with a model parameter, so Fpop
  // never parses it.
  std::string model = "l2";
  for (std::size_t i = 0; cls.params[i] != nullptr; ++i) {
    const char* param = cls.params[i];
    PyObject* value = given[i];
    // An argument left out keeps its default.
    if (value == nullptr) continue;
    if (is_param(param, "model")) {
      model = named_argument(param, convert_text, value);
    } else if (is_param(param, "min_segment_len")) {
      settings.min_segment_len = named_argument(param, convert_u64, value);
    } else if (is_param(param, "jump")) {
      settings.jump = named_argument(param, convert_u64, value);
    } else if (value != Py_None) {
      // max_change_points and max_depth: None is the same as leaving it out.
      const std::uint64_t v = named_argument(param, convert_u64, value);
      (is_param(param, "max_depth") ? settings.max_depth : settings.max_change_points) = v;
    }
  }
  // parse_cost_model folds case, so "L2" is accepted.
  if (cls.has_model) settings.model = parse_cost_model(model);
  if (settings.min_segment_len == 0) throw_py(PyExc_ValueError, "min_segment_len must be >= 1; got 0");
  if (settings.jump == 0) throw_py(PyExc_ValueError, "jump must be >= 1; got 0");
  // An empty optional never equals 0, so leaving max_depth out passes; only an explicit 0 is
  // rejected.
  if (settings.max_depth == std::uint64_t{0}) throw_py(PyExc_ValueError, "max_depth must be >= 1 when provided");
  return settings;
}

template <const OfflineClass& C>
PyObject* offline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        // Settings are checked before allocation, so bad arguments never create an object.
        const OfflineSettings settings = read_settings(C, args, kwargs);
        return new_instance<OfflineDetector>(reinterpret_cast<PyObject*>(type), settings);
      },
      static_cast<PyObject*>(nullptr));
}

// ---- fit --------------------------------------------------------------------------------

PyObject* offline_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"x", nullptr};
        PyObject* x = nullptr;
        // The parser has set the error; boundary passes the null back to Python.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:fit", const_cast<char**>(kwlist), &x)) return nullptr;
        OfflineDetector& det = payload<OfflineDetector>(self);
        // Exclusive, so fitted cannot change while a shared holder still reads from it.
        auto hold = ExclusiveHold::acquire(det.borrow);
        if (!hold) return nullptr;
        // A failed conversion leaves the previous series in place.
        std::optional<OwnedSeries> series = parse_owned_series(x);
        if (!series) return nullptr;
        det.fitted = std::move(series);
        // Returns self as a new reference, so det.fit(x).predict(pen=1.0) works.
        Py_INCREF(self);
        return self;
      },
      static_cast<PyObject*>(nullptr));
}

// ---- predict ----------------------------------------------------------------------------

// The stopping rule from predict's two optional arguments.
Stopping resolve_stopping(std::optional<double> pen, std::optional<std::uint64_t> n_bkps) {
  // Exactly one rule must be given; passing None counts as not given.
  if (!pen && !n_bkps) throw_py(PyExc_ValueError, "predict() requires exactly one of pen or n_bkps; got neither");
  if (pen && n_bkps) throw_py(PyExc_ValueError, "predict() requires exactly one of pen or n_bkps; got both");
  if (n_bkps) {
    if (*n_bkps == 0) throw_py(PyExc_ValueError, "predict() with n_bkps=... requires n_bkps >= 1; got 0");
    return StoppingKnownK{*n_bkps};
  }
  // NaN, infinities, 0.0 and negatives are all rejected; pen=3.5 gives PenaltyManual{3.5}.
  if (!std::isfinite(*pen) || *pen <= 0.0) {
    throw_py(PyExc_ValueError, text::format("predict() with pen=... requires a finite value > 0.0; got {}", *pen));
  }
  return StoppingPenalized{PenaltyManual{*pen}};
}

// The four settings the classes offer; everything else stays at its default.
Constraints run_constraints(const OfflineSettings& settings) {
  // Fields other than these four keep their Constraints defaults.
  Constraints constraints;
  constraints.max_change_points = settings.max_change_points;
  constraints.max_depth = settings.max_depth;
  constraints.min_segment_len = settings.min_segment_len;
  constraints.jump = settings.jump;
  return constraints;
}

template <const OfflineClass& C>
PyObject* offline_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"pen", "n_bkps", nullptr};
        PyObject* pen_arg = nullptr;
        PyObject* n_bkps_arg = nullptr;
        // "|$" makes both arguments optional and keyword-only, so predict(3.0) fails in the
        // parser.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:predict", const_cast<char**>(kwlist), &pen_arg,
                                         &n_bkps_arg)) {
          return nullptr;
        }
        OfflineDetector& det = payload<OfflineDetector>(self);
        // The shared hold keeps fitted in place for the whole run, including while the interpreter
        // lock is released.
        auto hold = SharedHold::acquire(det.borrow);
        if (!hold) return nullptr;
        std::optional<double> pen;
        std::optional<std::uint64_t> n_bkps;
        if (pen_arg != nullptr && pen_arg != Py_None) pen = named_argument("pen", convert_f64, pen_arg);
        if (n_bkps_arg != nullptr && n_bkps_arg != Py_None) n_bkps = named_argument("n_bkps", convert_u64, n_bkps_arg);
        // Argument errors come before the fitted check, so predict(pen=0.0) on an unfitted object
        // raises ValueError rather than RuntimeError.
        Stopping stopping = resolve_stopping(pen, n_bkps);
        if (!det.fitted) throw_py(PyExc_RuntimeError, "fit(...) must be called before predict(...)");

        const OwnedSeries& series = *det.fitted;
        const Constraints constraints = run_constraints(det.settings);
        // Fpop has no model parameter and always runs L2.
        const PyCostModel cost = C.has_model ? det.settings.model : PyCostModel::L2;
        // Interruptible by Ctrl-C like detect_offline.
        SignalPoll poll;
        // The lambda captures by reference; series, constraints and stopping all outlive the call,
        // and stopping is moved into the engine.
        Result<OfflineChangePointResult> run = run_interruptible_without_interpreter_lock(poll, [&] {
          return detect_with_spec(C.kind, cost, series, constraints, std::move(stopping), ReproMode::Balanced);
        });
        // An interrupt seen by the poll takes precedence over whatever the run returned.
        if (poll.restore_raised()) return nullptr;
        if (!run.ok()) return raise_lunor_error(std::move(run).error());
        OfflineChangePointResult result = std::move(run).value();
        // Notes produced when fit parsed the series are carried into the result, each prefixed
        // "fit: ".
        for (const std::string& note : series.notes) result.diagnostics.notes.push_back(text::format("fit: {}", note));
        attach_python_adapter_build_context(result.diagnostics);
        return new_offline_change_point_result(PyOfflineChangePointResult::from(std::move(result)));
      },
      static_cast<PyObject*>(nullptr));
}

// ---- text representation -------------------------------------------------------------

std::string optional_count(const std::optional<std::uint64_t>& v) {
  // 3 gives "Some(3)" and an empty optional gives "None".
  return v ? text::format("Some({})", *v) : std::string("None");
}

template <const OfflineClass& C>
PyObject* offline_repr(PyObject* self) {
  return boundary(
      [&]() -> PyObject* {
        OfflineDetector& det = payload<OfflineDetector>(self);
        auto hold = SharedHold::acquire(det.borrow);
        if (!hold) return nullptr;
        const OfflineSettings& s = det.settings;
        // Output follows the class's parameter order, with model only for Pelt and Binseg,
        // max_depth only for Binseg, and fitted last.
        std::string out = std::string(C.name) + "(";
        if (C.has_model) out += text::format("model='{}', ", cost_model_canonical_name(s.model));
        out += text::format("min_segment_len={}, jump={}, max_change_points={}, ", s.min_segment_len, s.jump,
                            optional_count(s.max_change_points));
        if (C.has_max_depth) out += text::format("max_depth={}, ", optional_count(s.max_depth));
        out += text::format("fitted={})", det.fitted.has_value());
        return to_str(out);
      },
      static_cast<PyObject*>(nullptr));
}

// ---- class objects ------------------------------------------------------------------

template <const OfflineClass& C>
PyMethodDef offline_methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offline_fit)), METH_VARARGS | METH_KEYWORDS,
     "fit($self, x)\n--\n\n"},
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offline_predict<C>)),
     METH_VARARGS | METH_KEYWORDS, "predict($self, *, pen=None, n_bkps=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each class gets its own slots so that new, predict and repr see its OfflineClass; fit and
// dealloc are shared because they do not depend on it.
template <const OfflineClass& C>
PyType_Slot offline_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(offline_new<C>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<OfflineDetector>)},
    {Py_tp_methods, offline_methods<C>},
    {Py_tp_repr, reinterpret_cast<void*>(offline_repr<C>)},
    {Py_tp_doc, const_cast<char*>(C.doc)},
    {0, nullptr},
};

// The basic size covers the Python header plus the OfflineDetector payload; without
// Py_TPFLAGS_BASETYPE the classes cannot be subclassed.
template <const OfflineClass& C>
PyType_Spec offline_spec = {C.type_name, static_cast<int>(sizeof(Instance<OfflineDetector>)), 0, Py_TPFLAGS_DEFAULT,
                            offline_slots<C>};

template <const OfflineClass& C>
PyObject* offline_type() {
  // Built once per class, on the first call.
  static LazyType type(&offline_spec<C>);
  return type.get();
}

}  // namespace

PyObject* pelt_type() { return offline_type<kPelt>(); }
PyObject* binseg_type() { return offline_type<kBinseg>(); }
PyObject* fpop_type() { return offline_type<kFpop>(); }

}  // namespace lunor::py
