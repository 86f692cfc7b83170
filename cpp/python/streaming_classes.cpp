// Bocpd, Cusum and PageHinkley: each object owns one streaming detector for
// its whole life and feeds it one observation (update) or a batch (update_many)
// at a time. The three classes share one implementation; they differ in their
// constructor, their engine detector and their text representation.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "borrow.hpp"
#include "classes.hpp"
#include "core/detectors.hpp"
#include "core/text.hpp"
#include "error_map.hpp"
#include "gil.hpp"
#include "numpy_interop.hpp"
#include "online/baseline.hpp"
#include "online/bocpd.hpp"
#include "options.hpp"
#include "result_objects.hpp"
#include "streaming_options.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// Batches of fewer cells than this run with the interpreter lock held: the
// release and re-acquisition would cost more than the work.
constexpr std::uint64_t kReleaseLockCells = 16;

template <class T>
T take(Result<T> result) {
  if (!result.ok()) {
    raise_lunor_error(std::move(result).error());
    throw_pending();
  }
  return std::move(result).value();
}

template <class Detector>
struct StreamingObject {
  explicit StreamingObject(Detector d) : detector(std::move(d)) {}
  Detector detector;
  BorrowFlag borrow;
};

// Steps run without progress, telemetry, cancellation or budgets.
struct DefaultContext {
  Constraints constraints;
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
};

// ---- the three classes --------------------------------------------------------------

// Cusum and PageHinkley: three numbers, then the two policies.
template <class Config>
struct BaselineArguments {
  const char* const* params;
  const char* format;
  double Config::*fields[3];
  double defaults[3];
};

constexpr const char* kCusumParams[] = {"drift", "threshold", "target_mean", "alert_policy", "late_data_policy",
                                        nullptr};
constexpr const char* kPageHinkleyParams[] = {"delta",        "threshold",        "initial_mean",
                                              "alert_policy", "late_data_policy", nullptr};

template <class Config>
Config read_baseline_config(const BaselineArguments<Config>& a, PyObject* args, PyObject* kwargs) {
  PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, a.format, const_cast<char**>(a.params), &given[0], &given[1],
                                   &given[2], &given[3], &given[4])) {
    throw_pending();
  }
  Config config;
  for (int i = 0; i < 3; ++i) {
    config.*(a.fields[i]) = given[i] == nullptr ? a.defaults[i] : named_argument(a.params[i], convert_f64, given[i]);
  }
  config.alert = parse_alert_policy(given[3], AlertPolicy::baseline_default());
  config.late_data = parse_late_data_policy(given[4]);
  return config;
}

struct CusumClass {
  using Detector = CusumDetector;
  static constexpr const char* type_name = LUNOR_TYPE_NAME("Cusum");
  static constexpr const char* doc =
      "Cusum(drift=0.0, threshold=8.0, target_mean=0.0, alert_policy=None, late_data_policy=None)\n--\n\n"
      "Stateful CUSUM detector for streaming updates.";
  static Detector build(PyObject* args, PyObject* kwargs) {
    static const BaselineArguments<CusumConfig> a{
        kCusumParams,
        "|OOOOO:Cusum",
        {&CusumConfig::drift, &CusumConfig::threshold, &CusumConfig::target_mean},
        {0.0, 8.0, 0.0}};
    return take(Detector::create(read_baseline_config(a, args, kwargs)));
  }
  static std::string repr(const Detector& d) {
    const CusumConfig& c = d.config();
    return text::format("Cusum(drift={}, threshold={}, target_mean={})", text::display(c.drift),
                        text::display(c.threshold), text::display(c.target_mean));
  }
};

struct PageHinkleyClass {
  using Detector = PageHinkleyDetector;
  static constexpr const char* type_name = LUNOR_TYPE_NAME("PageHinkley");
  static constexpr const char* doc =
      "PageHinkley(delta=0.01, threshold=8.0, initial_mean=0.0, alert_policy=None, late_data_policy=None)\n--\n\n"
      "Stateful Page-Hinkley detector for streaming updates.";
  static Detector build(PyObject* args, PyObject* kwargs) {
    static const BaselineArguments<PageHinkleyConfig> a{
        kPageHinkleyParams,
        "|OOOOO:PageHinkley",
        {&PageHinkleyConfig::delta, &PageHinkleyConfig::threshold, &PageHinkleyConfig::initial_mean},
        {0.01, 8.0, 0.0}};
    return take(Detector::create(read_baseline_config(a, args, kwargs)));
  }
  static std::string repr(const Detector& d) {
    const PageHinkleyConfig& c = d.config();
    return text::format("PageHinkley(delta={}, threshold={}, initial_mean={})", text::display(c.delta),
                        text::display(c.threshold), text::display(c.initial_mean));
  }
};

struct BocpdClass {
  using Detector = BocpdDetector;
  static constexpr const char* type_name = LUNOR_TYPE_NAME("Bocpd");
  static constexpr const char* doc =
      "Bocpd(model=\"gaussian_nig\", hazard=None, max_run_length=2000, alert_policy=None, late_data_policy=None)"
      "\n--\n\nStateful BOCPD detector for streaming updates.";
  static Detector build(PyObject* args, PyObject* kwargs) {
    static const char* kParams[] = {"model", "hazard", "max_run_length", "alert_policy", "late_data_policy", nullptr};
    PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO:Bocpd", const_cast<char**>(kParams), &given[0],
                                     &given[1], &given[2], &given[3], &given[4])) {
      throw_pending();
    }
    const std::string model = given[0] == nullptr ? "gaussian_nig" : named_argument("model", convert_text, given[0]);
    const std::uint64_t max_run_length =
        given[2] == nullptr ? 2000 : named_argument("max_run_length", convert_u64, given[2]);
    BocpdConfig config;
    config.model = parse_observation_model(model);
    config.hazard = parse_bocpd_hazard(given[1]);
    config.max_run_length = static_cast<std::size_t>(max_run_length);
    config.alert = parse_alert_policy(given[3], AlertPolicy::bocpd_default());
    config.late_data = parse_late_data_policy(given[4]);
    return take(Detector::create(std::move(config)));
  }
  static std::string repr(const Detector& d) {
    const BocpdConfig& c = d.config();
    const char* hazard = std::holds_alternative<ConstantHazard>(c.hazard.v) ? "constant" : "geometric";
    return text::format("Bocpd(model='{}', hazard='{}', max_run_length={})",
                        observation_model_canonical_name(c.model), hazard,
                        static_cast<std::uint64_t>(c.max_run_length));
  }
};

// ---- methods ------------------------------------------------------------------------

template <class C>
using Object = StreamingObject<typename C::Detector>;

template <class C>
PyObject* streaming_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        typename C::Detector detector = C::build(args, kwargs);
        return new_instance<Object<C>>(reinterpret_cast<PyObject*>(type), std::move(detector));
      },
      static_cast<PyObject*>(nullptr));
}

template <class C>
PyObject* streaming_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"x_t", "t_ns", nullptr};
        PyObject* x_arg = nullptr;
        PyObject* t_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:update", const_cast<char**>(kwlist), &x_arg, &t_arg)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        const double x = named_argument("x_t", convert_f64, x_arg);
        std::optional<std::int64_t> t_ns;
        if (t_arg != nullptr && t_arg != Py_None) t_ns = named_argument("t_ns", convert_i64, t_arg);
        const DefaultContext context;
        const double row[1] = {x};
        Result<OnlineStepResult> step = obj.detector.update(std::span<const double>(row), t_ns, context.ctx);
        if (!step.ok()) return raise_lunor_error(std::move(step).error());
        return new_online_step_result(PyOnlineStepResult::from(step.value()));
      },
      static_cast<PyObject*>(nullptr));
}

// The batch on the owned copy; earlier rows stay applied when a later one fails.
template <class Detector>
Result<std::vector<OnlineStepResult>> run_batch(Detector& detector, const OwnedSeries& series) {
  LUNOR_ASSIGN(const TimeSeriesView view, series.view());
  const DefaultContext context;
  return update_many(detector, view, context.ctx);
}

template <class C>
PyObject* streaming_update_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"x_batch", nullptr};
        PyObject* batch = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_many", const_cast<char**>(kwlist), &batch)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        const std::optional<OwnedSeries> series = parse_owned_series(batch);
        if (!series) return nullptr;
        const std::uint64_t width = series->d > 0 ? series->d : 1;
        const bool overflows = series->n > UINT64_MAX / width;
        const bool release = overflows || series->n * width >= kReleaseLockCells;
        Result<std::vector<OnlineStepResult>> run =
            release ? run_without_interpreter_lock([&] { return run_batch(obj.detector, *series); })
                    : run_batch(obj.detector, *series);
        if (!run.ok()) return raise_lunor_error(std::move(run).error());
        const std::vector<OnlineStepResult>& steps = run.value();
        PyRef list(PyList_New(static_cast<Py_ssize_t>(steps.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          PyObject* item = new_online_step_result(PyOnlineStepResult::from(steps[i]));
          if (item == nullptr) return nullptr;
          if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
        }
        return list.release();
      },
      static_cast<PyObject*>(nullptr));
}

template <class C>
PyObject* streaming_reset(PyObject* self, PyObject* /*unused*/) {
  return boundary(
      [&]() -> PyObject* {
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        obj.detector.reset();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

template <class C>
PyObject* streaming_repr(PyObject* self) {
  return boundary(
      [&]() -> PyObject* {
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = SharedHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        return to_str(C::repr(obj.detector));
      },
      static_cast<PyObject*>(nullptr));
}

// ---- class objects ------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <class C>
PyMethodDef streaming_methods[] = {
    {"update", as_cfunction(streaming_update<C>), METH_VARARGS | METH_KEYWORDS,
     "update($self, x_t, t_ns=None)\n--\n\n"},
    {"update_many", as_cfunction(streaming_update_many<C>), METH_VARARGS | METH_KEYWORDS,
     "update_many($self, x_batch)\n--\n\n"},
    {"reset", as_cfunction(streaming_reset<C>), METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

template <class C>
PyType_Slot streaming_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(streaming_new<C>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Object<C>>)},
    {Py_tp_methods, streaming_methods<C>},
    {Py_tp_repr, reinterpret_cast<void*>(streaming_repr<C>)},
    {Py_tp_doc, const_cast<char*>(C::doc)},
    {0, nullptr},
};

template <class C>
PyType_Spec streaming_spec = {C::type_name, static_cast<int>(sizeof(Instance<Object<C>>)), 0, Py_TPFLAGS_DEFAULT,
                              streaming_slots<C>};

template <class C>
PyObject* streaming_type() {
  static LazyType type(&streaming_spec<C>);
  return type.get();
}

}  // namespace

PyObject* bocpd_type() { return streaming_type<BocpdClass>(); }
PyObject* cusum_type() { return streaming_type<CusumClass>(); }
PyObject* page_hinkley_type() { return streaming_type<PageHinkleyClass>(); }

}  // namespace lunor::py
