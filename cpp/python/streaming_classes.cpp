// Bocpd, Cusum and PageHinkley: each object owns one streaming detector for
// its whole life and feeds it one observation (update) or a batch (update_many)
// at a time. The three classes share one implementation; they differ in their
// constructor, their engine detector and their text representation.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>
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
#include "online/checkpoint.hpp"
#include "online/checkpoint_file.hpp"
#include "options.hpp"
#include "result_objects.hpp"
#include "streaming_options.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// Batches of fewer cells than this run with the interpreter lock held: the
// release and re-acquisition would cost more than the work.
constexpr std::uint64_t kReleaseLockCells = 16;

// Rows per round of a batch: enough to make the lock's release and
// re-acquisition negligible, few enough that a round's engine results stay
// in the cache until their objects are made.
constexpr std::uint64_t kRoundRows = 1024;

// The payload inside every instance: the engine detector, moved in at construction, and the borrow
// flag each method takes first. update, update_many, reset and load_state take it exclusively;
// repr and save_state take it shared.
template <class Detector>
struct StreamingObject {
  explicit StreamingObject(Detector d) : detector(std::move(d)) {}
  Detector detector;
  BorrowFlag borrow;
};

// Steps run without progress, telemetry, cancellation or budgets; a batch
// without the interpreter lock is stopped by Ctrl-C between its rows.
struct DefaultContext {
  // Declared before `ctx` and so constructed first, because members are initialised in declaration
  // order and `ctx` is built from it.
  Constraints constraints;
  // Every step of every class runs with balanced reproducibility and hard-fail budgets.
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
};

// ---- the three classes --------------------------------------------------------------

// Cusum and PageHinkley: three numbers, then the two policies.
template <class Config>
struct BaselineArguments {
  // Prefix of the text representation.
  const char* name;
  // The null-terminated keyword list given to the parser. Its first three names also label the
  // numbers in the representation and in conversion errors.
  const char* const* params;
  const char* format;
  // Matched by index with `params[0..2]` and `defaults`.
  double Config::*fields[3];
  double defaults[3];
};

// The order must match `given[]` in read_baseline_config: the three numbers at 0..2, alert_policy
// at 3, late_data_policy at 4, then the parser's terminator.
constexpr const char* kCusumParams[] = {"drift", "threshold", "target_mean", "alert_policy", "late_data_policy",
                                        nullptr};
constexpr const char* kPageHinkleyParams[] = {"delta",        "threshold",        "initial_mean",
                                              "alert_policy", "late_data_policy", nullptr};

// A parse failure leaves the parser's exception set, and throw_pending carries it out.
template <class Config>
Config read_baseline_config(const BaselineArguments<Config>& a, PyObject* args, PyObject* kwargs) {
  // Only an omitted argument stays null and takes the default. A passed None goes to the converter
  // like any other value.
  PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, a.format, const_cast<char**>(a.params), &given[0], &given[1],
                                   &given[2], &given[3], &given[4])) {
    throw_pending();
  }
  Config config;
  // For example, Cusum(threshold=5) gives drift 0.0 and target_mean 0.0 from the defaults, with
  // threshold converted by convert_f64 under the name "threshold".
  for (int i = 0; i < 3; ++i) {
    config.*(a.fields[i]) = given[i] == nullptr ? a.defaults[i] : named_argument(a.params[i], convert_f64, given[i]);
  }
  // Baselines fall back to baseline_default; Bocpd uses bocpd_default instead.
  config.alert = parse_alert_policy(given[3], AlertPolicy::baseline_default());
  config.late_data = parse_late_data_policy(given[4]);
  return config;
}

// What Cusum and PageHinkley share: built from their arguments, shown as their
// three numbers under the argument names, and checkpoints needing no check
// beyond the engine's. `Class` supplies `arguments`.
template <class Class, class D, class Config>
struct BaselineClass {
  using Detector = D;
  // `take` turns a rejected configuration from create into an exception, so no object is made.
  static Detector build(PyObject* args, PyObject* kwargs) {
    return take(Detector::create(read_baseline_config(Class::arguments, args, kwargs)));
  }
  // Reads the numbers back from the detector's stored configuration, not from the call arguments.
  // The two policies are not shown, e.g. "Cusum(drift=0, threshold=8, target_mean=0)" as formatted
  // by text::display.
  static std::string repr(const Detector& d) {
    const BaselineArguments<Config>& a = Class::arguments;
    const Config& c = d.config();
    return text::format("{}({}={}, {}={}, {}={})", a.name, a.params[0], text::display(c.*(a.fields[0])),
                        a.params[1], text::display(c.*(a.fields[1])), a.params[2], text::display(c.*(a.fields[2])));
  }
  // Baseline states get no check here beyond the detector's own check_state and the engine load.
  template <class State>
  static void check_state(const Detector& /*detector*/, const State& /*state*/) {}
  static void check_envelope(const Detector& /*detector*/, const CheckpointEnvelope& /*envelope*/) {}
};

// The traits bundle the streaming_* templates read: names, checkpoint functions, documentation and
// arguments.
struct CusumClass : BaselineClass<CusumClass, CusumDetector, CusumConfig> {
  static constexpr const char* type_name = LUNOR_TYPE_NAME("Cusum");
  static constexpr const char* state_type_name = LUNOR_TYPE_NAME("_CusumState");
  // Function pointers to the engine's checkpoint writers and reader, used by save_state and
  // load_state.
  static constexpr auto save = save_cusum_checkpoint;
  static constexpr auto save_file = save_cusum_checkpoint_file;
  static constexpr auto load = load_cusum_checkpoint;
  // The part before "\n--\n\n" is the signature Python shows; its defaults must agree with
  // `arguments.defaults`.
  static constexpr const char* doc =
      "Cusum(drift=0.0, threshold=8.0, target_mean=0.0, alert_policy=None, late_data_policy=None)\n--\n\n"
      "Stateful CUSUM detector for streaming updates.";
  // Defaults 0.0, 8.0 and 0.0 go to drift, threshold and target_mean, in that order.
  static constexpr BaselineArguments<CusumConfig> arguments{
      "Cusum",
      kCusumParams,
      "|OOOOO:Cusum",
      {&CusumConfig::drift, &CusumConfig::threshold, &CusumConfig::target_mean},
      {0.0, 8.0, 0.0}};
};

struct PageHinkleyClass : BaselineClass<PageHinkleyClass, PageHinkleyDetector, PageHinkleyConfig> {
  static constexpr const char* type_name = LUNOR_TYPE_NAME("PageHinkley");
  static constexpr const char* state_type_name = LUNOR_TYPE_NAME("_PageHinkleyState");
  static constexpr auto save = save_page_hinkley_checkpoint;
  static constexpr auto save_file = save_page_hinkley_checkpoint_file;
  static constexpr auto load = load_page_hinkley_checkpoint;
  static constexpr const char* doc =
      "PageHinkley(delta=0.01, threshold=8.0, initial_mean=0.0, alert_policy=None, late_data_policy=None)\n--\n\n"
      "Stateful Page-Hinkley detector for streaming updates.";
  // Defaults 0.01, 8.0 and 0.0 go to delta, threshold and initial_mean, in that order.
  static constexpr BaselineArguments<PageHinkleyConfig> arguments{
      "PageHinkley",
      kPageHinkleyParams,
      "|OOOOO:PageHinkley",
      {&PageHinkleyConfig::delta, &PageHinkleyConfig::threshold, &PageHinkleyConfig::initial_mean},
      {0.01, 8.0, 0.0}};
};

// Written out in full because its arguments are a model name, a hazard and an integer limit, and
// because loaded states must match its observation model.
struct BocpdClass {
  using Detector = BocpdDetector;
  static constexpr const char* type_name = LUNOR_TYPE_NAME("Bocpd");
  static constexpr const char* state_type_name = LUNOR_TYPE_NAME("_BocpdState");
  static constexpr auto save = save_bocpd_checkpoint;
  static constexpr auto save_file = save_bocpd_checkpoint_file;
  static constexpr auto load = load_bocpd_checkpoint;
  // The run statistics must belong to the detector's observation model; the
  // priors may differ.
  static void check_state(const Detector& d, const BocpdState& state) {
    // The alternative index of the detector's observation-model variant; each run statistic's
    // variant index must equal it.
    const std::size_t model = d.config().model.v.index();
    // Starts false for an empty list, so a state with no runs is refused. For example, with model
    // index 0, run_stats of indices {0, 0, 1} turns false at the third entry and raises
    // ValueError.
    bool compatible = !state.run_stats.empty();
    for (const ObservationStats& stats : state.run_stats) compatible = compatible && stats.index() == model;
    if (!compatible) {
      throw_py(PyExc_ValueError,
               text::format("incompatible Bocpd state for model '{}': state run_stats variant does not match "
                            "detector observation model",
                            observation_model_canonical_name(d.config().model)));
    }
  }
  static void check_envelope(const Detector& d, const CheckpointEnvelope& envelope) {
    // Decodes the envelope's "bocpd" state only to check it; a payload that does not decode raises
    // through `take`.
    check_state(d, take(load_state_from_checkpoint_envelope(envelope, "bocpd")));
  }
  static constexpr const char* doc =
      "Bocpd(model=\"gaussian_nig\", hazard=None, max_run_length=2000, alert_policy=None, late_data_policy=None)"
      "\n--\n\nStateful BOCPD detector for streaming updates.";
  static Detector build(PyObject* args, PyObject* kwargs) {
    // The order matches `given[]`: model, hazard, max_run_length, alert_policy, late_data_policy.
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
    // The raw object goes through, null when omitted, so parse_bocpd_hazard supplies the hazard
    // default.
    config.hazard = parse_bocpd_hazard(given[1]);
    config.max_run_length = static_cast<std::size_t>(max_run_length);
    config.alert = parse_alert_policy(given[3], AlertPolicy::bocpd_default());
    config.late_data = parse_late_data_policy(given[4]);
    // Engine validation of the assembled configuration; a refusal raises through `take`.
    return take(Detector::create(std::move(config)));
  }
  static std::string repr(const Detector& d) {
    const BocpdConfig& c = d.config();
    // Only the hazard's kind is shown. Any alternative other than ConstantHazard prints as
    // "geometric", with no parameters.
    const char* hazard = std::holds_alternative<ConstantHazard>(c.hazard.v) ? "constant" : "geometric";
    return text::format("Bocpd(model='{}', hazard='{}', max_run_length={})",
                        observation_model_canonical_name(c.model), hazard,
                        static_cast<std::uint64_t>(c.max_run_length));
  }
};

// ---- methods ------------------------------------------------------------------------

template <class C>
using Object = StreamingObject<typename C::Detector>;

// The detector is built before the instance is allocated, so a bad argument makes no Python
// object. Each method returns through `boundary` with a null fallback, the C API's failure value
// for these slots.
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
        // x_t is required and t_ns is optional.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:update", const_cast<char**>(kwlist), &x_arg, &t_arg)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        // If the hold cannot be taken, the method returns null without touching the detector.
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        // Converted only after the hold is taken. A conversion error raises before the engine
        // runs, leaving the detector unchanged.
        const double x = named_argument("x_t", convert_f64, x_arg);
        std::optional<std::int64_t> t_ns;
        // Omitted and None both mean a step without a timestamp.
        if (t_arg != nullptr && t_arg != Py_None) t_ns = named_argument("t_ns", convert_i64, t_arg);
        const DefaultContext context;
        // One observation is passed as a one-cell row.
        const double row[1] = {x};
        Result<OnlineStepResult> step = obj.detector.update(std::span<const double>(row), t_ns, context.ctx);
        // The engine's error becomes the Python exception, and raise_lunor_error's return value is
        // the method's result.
        if (!step.ok()) return raise_lunor_error(std::move(step).error());
        // The step is moved, so PyOnlineStepResult::from moves the alert reason text rather than
        // copying it.
        return new_online_step_result(PyOnlineStepResult::from(std::move(step).value()));
      },
      static_cast<PyObject*>(nullptr));
}

// Adds to the exception pending at the end of a batch the index of the row it
// stopped at (`row`) and the results of the rows before it, which stay
// applied (`results`, the first `row` items of `list`; none without a list).
void attach_applied_rows(std::uint64_t row, PyObject* list) {
  // Nothing pending means nothing to annotate.
  if (!PyErr_Occurred()) return;
  // Taken out of the interpreter so that the slice and attribute calls below run with no exception
  // pending.
  FetchedError error = FetchedError::take();
  PyRef index(PyLong_FromUnsignedLongLong(row));
  // For example, a stop at row 1500 gives results = list[0:1500], all of whose items were set. A
  // batch refused before its list existed gets an empty list.
  PyRef results(list != nullptr ? PyList_GetSlice(list, 0, static_cast<Py_ssize_t>(row)) : PyList_New(0));
  if (!index || !results || PyObject_SetAttrString(error.value.get(), "row", index.get()) < 0 ||
      PyObject_SetAttrString(error.value.get(), "results", results.get()) < 0) {
    return;  // that failure is raised instead
  }
  // Hands the three references back, so the caller sees the original exception type with `row` and
  // `results` set on it.
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

// Rows begin..end-1 into `round`; without the interpreter lock when
// `release`, Ctrl-C then seen through `poll` between rows.
template <class Detector>
Status run_round(Detector& detector, const TimeSeriesView& view, std::uint64_t begin, std::uint64_t end,
                 bool release, SignalPoll& poll, std::vector<OnlineStepResult>& round) {
  const auto run = [&] {
    // Built inside, so that it takes up the poll installed for the round.
    const DefaultContext context;
    // A failed round may hold fewer than end-begin results; the caller advances by round.size().
    return update_rows(detector, view, begin, end, context.ctx, round);
  };
  // Below the cell threshold, the round runs directly with the interpreter lock held and no
  // polling.
  return release ? run_interruptible_without_interpreter_lock(poll, run) : run();
}

// Every exception out of a batch carries `row` and `results`: a batch refused
// before its first row (arguments, hold, conversion) stops at row 0, or at the
// row of its first non-finite value, and has applied nothing.
template <class C>
PyObject* streaming_update_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Where the batch is: the first row not yet applied (the row of the first
  // non-finite value when the whole batch is refused for one).
  std::uint64_t next_row = 0;
  // Declared outside the lambda so that attach_applied_rows can still slice it after a failure
  // inside.
  PyRef list;
  PyObject* out = boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"x_batch", nullptr};
        PyObject* batch = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_many", const_cast<char**>(kwlist), &batch)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        // The hold lasts through every round, including those run without the interpreter lock.
        // Another thread's update, reset or load_state on this object therefore fails to acquire
        // it, and cannot interleave with the batch.
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        // On refusal, next_row is set to the offending row, so the annotation below reports it.
        const std::optional<OwnedSeries> series = parse_owned_series(batch, &next_row);
        if (!series) return nullptr;
        // A width of 0 is counted as 1. For example, n=5, d=3 gives 15 cells, so the lock is kept;
        // n=4, d=4 gives 16, so it is released.
        const std::uint64_t width = series->d > 0 ? series->d : 1;
        // Tested by division so that n*width is never computed when it would wrap; an overflowing
        // size counts as large.
        const bool overflows = series->n > UINT64_MAX / width;
        const bool release = overflows || series->n * width >= kReleaseLockCells;
        Result<TimeSeriesView> view =
            release ? run_without_interpreter_lock([&] { return series->view(); }) : series->view();
        if (!view.ok()) return raise_lunor_error(std::move(view).error());

        // Rounds of rows: the engine runs one without the interpreter lock
        // into a reused buffer, then its result objects are made with the
        // lock held, so no second copy of every result is ever kept.
        const std::uint64_t n = view->n();
        // All n items are null until their rounds fill them.
        list = PyRef(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return nullptr;
        std::vector<OnlineStepResult> round;
        // At most one round's worth of space, e.g. 100 for a 100-row batch.
        round.reserve(static_cast<std::size_t>(std::min(n, kRoundRows)));
        SignalPoll poll;
        while (next_row < n) {
          // For n=2500 the rounds are [0,1024), [1024,2048) and [2048,2500).
          const std::uint64_t end = next_row + std::min(kRoundRows, n - next_row);
          round.clear();
          // One poll serves every round, so a Ctrl-C seen in any round stops the batch.
          Status status = run_round(obj.detector, *view, next_row, end, release, poll, round);
          // Runs even when the round failed, so rows applied before the failure appear in
          // `results`.
          if (!set_online_step_results(list.get(), static_cast<Py_ssize_t>(next_row), round)) return nullptr;
          next_row += round.size();
          if (!status.ok()) {
            // Ctrl-C's KeyboardInterrupt wins over the cancellation it caused.
            if (!poll.restore_raised()) raise_lunor_error(std::move(status).error());
            return nullptr;
          }
        }
        // Ownership passes to the caller and `list` is left empty; on success no annotation
        // follows.
        return list.release();
      },
      static_cast<PyObject*>(nullptr));
  // Only a failed batch is annotated, with the rows applied so far.
  if (out == nullptr) attach_applied_rows(next_row, list.get());
  return out;
}

template <class C>
PyObject* streaming_reset(PyObject* self, PyObject* /*unused*/) {
  return boundary(
      [&]() -> PyObject* {
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        // Runs in place under the exclusive hold, so it cannot overlap a batch running without the
        // lock.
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
        // A shared hold, so the representation fails rather than reading the detector while a
        // mutating call holds it.
        auto hold = SharedHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        return to_str(C::repr(obj.detector));
      },
      static_cast<PyObject*>(nullptr));
}


// ---- checkpoints ----------------------------------------------------------------------

template <class C>
using StateOf = typename C::Detector::State;

// Declared ahead because load_state tests for the state wrapper before state_type is defined
// below.
template <class C>
PyObject* state_type();

// "bytes" writes the compact binary payload, "json" the JSON one.
PayloadCodec parse_checkpoint_format(const std::string& name) {
  // Compared after fold_ascii; the error message quotes the name as it was given.
  const std::string folded = fold_ascii(name);
  if (folded == "bytes") return PayloadCodec::Prax;
  if (folded == "json") return PayloadCodec::Json;
  throw_py(PyExc_ValueError,
           text::format("unsupported checkpoint format '{}'; expected one of: 'bytes', 'json'", name));
}

// Imports the module on every call. Each failure leaves its Python exception set and rethrows it;
// the result is a new reference owned by the returned PyRef.
PyRef call_module_function(const char* module, const char* function, PyObject* argument) {
  PyRef mod(PyImport_ImportModule(module));
  if (!mod) throw_pending();
  PyRef fn(PyObject_GetAttrString(mod.get(), function));
  if (!fn) throw_pending();
  PyRef out(PyObject_CallFunctionObjArgs(fn.get(), argument, nullptr));
  if (!out) throw_pending();
  return out;
}

std::optional<std::string> parse_checkpoint_path(PyObject* path) {
  if (path == nullptr || path == Py_None) return std::nullopt;
  // os.fspath accepts str, bytes and path-like objects. A bytes result fails the text check below
  // and raises TypeError.
  PyRef text = call_module_function("os", "fspath", path);
  if (!is_text(text.get())) throw_py(PyExc_TypeError, "checkpoint path must be str or os.PathLike[str]");
  std::string out = text_of(text.get());
  if (out.empty()) throw_py(PyExc_ValueError, "checkpoint path must be non-empty");
  return out;
}

PyObject* checkpoint_output(const CheckpointEnvelope& envelope, PayloadCodec codec) {
  // An encoding failure raises through `take`.
  const std::string encoded = take(encode_checkpoint_envelope(envelope));
  PyRef bytes(PyBytes_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size())));
  if (!bytes) throw_pending();
  if (codec == PayloadCodec::Prax) return bytes.release();
  // For "json" the same bytes go through json.loads, so the caller gets Python objects rather than
  // bytes.
  return call_module_function("json", "loads", bytes.get()).release();
}

constexpr std::string_view kNotBytes = "checkpoint bytes input must be a bytes-like value";

// Any sequence of integers 0..255 but a str.
std::string bytes_of_sequence(PyObject* state) {
  // A str is a sequence too, but it is refused outright.
  if (is_text(state)) throw_py(PyExc_TypeError, kNotBytes);
  // A negative size means the object has no length; that error is replaced by the fixed TypeError.
  const Py_ssize_t n = PySequence_Size(state);
  if (n < 0) {
    PyErr_Clear();
    throw_py(PyExc_TypeError, kNotBytes);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(state, i));
    if (!item) {
      PyErr_Clear();
      throw_py(PyExc_TypeError, kNotBytes);
    }
    // bytes and bytearray items are ints 0..255 and pass. In [1, 2, 300], the 300 raises the same
    // TypeError.
    const std::uint64_t v = convert_or_type_error(convert_u64, item.get(), kNotBytes);
    if (v > 255) throw_py(PyExc_TypeError, kNotBytes);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

CheckpointEnvelope decode_checkpoint_input(PyObject* state, bool json_form) {
  if (!json_form) return take(decode_checkpoint_envelope(bytes_of_sequence(state)));
  // JSON-form input is serialised again with json.dumps and decoded from that text. A dict from
  // save_state(format="json") therefore round-trips.
  PyRef text = call_module_function("json", "dumps", state);
  return take(decode_checkpoint_envelope(text_of(text.get())));
}

template <class C>
PyObject* streaming_save_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"format", "path", nullptr};
        PyObject* format_arg = nullptr;
        PyObject* path_arg = nullptr;
        // Both arguments are keyword-only.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:save_state", const_cast<char**>(kwlist), &format_arg,
                                         &path_arg)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        // Saving only reads the detector, so a shared hold suffices.
        auto hold = SharedHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        const std::string format = format_arg == nullptr ? "bytes" : named_argument("format", convert_text, format_arg);
        const PayloadCodec codec = parse_checkpoint_format(format);
        const std::optional<std::string> path = parse_checkpoint_path(path_arg);
        if (path) {
          // With a path, the file is written and None returned; a write failure raises through
          // `take`.
          take(C::save_file(obj.detector, *path, codec));
          Py_RETURN_NONE;
        }
        return checkpoint_output(take(C::save(obj.detector, codec)), codec);
      },
      static_cast<PyObject*>(nullptr));
}

// Every check runs on this one envelope before the state is replaced.
template <class C>
void load_envelope(typename C::Detector& detector, const CheckpointEnvelope& envelope) {
  // A Bocpd envelope for another observation model is refused here, before load changes the
  // detector.
  C::check_envelope(detector, envelope);
  check_status(C::load(detector, envelope));
}

template <class C>
PyObject* streaming_load_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        static const char* kwlist[] = {"state", "format", "path", nullptr};
        PyObject* state = nullptr;
        PyObject* format_arg = nullptr;
        PyObject* path_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OO:load_state", const_cast<char**>(kwlist), &state,
                                         &format_arg, &path_arg)) {
          return nullptr;
        }
        Object<C>& obj = payload<Object<C>>(self);
        auto hold = ExclusiveHold::acquire(obj.borrow);
        if (!hold) return nullptr;
        // None counts as omitted.
        if (state == Py_None) state = nullptr;
        std::optional<std::string> format;
        if (format_arg != nullptr && format_arg != Py_None) format = named_argument("format", convert_text, format_arg);
        const std::optional<std::string> path = parse_checkpoint_path(path_arg);
        if (state != nullptr && path) {
          throw_py(PyExc_ValueError, "load_state accepts either 'state' or 'path', not both");
        }
        if (path && format) throw_py(PyExc_ValueError, "load_state does not accept 'format' when loading from path");
        if (path) {
          // One read of the file serves both the checks and the load, so a
          // file replaced meanwhile cannot slip past the checks.
          load_envelope<C>(obj.detector, take(read_checkpoint_file(*path, checkpoint_file_limit(obj.detector))));
          Py_RETURN_NONE;
        }
        if (state == nullptr) throw_py(PyExc_ValueError, "load_state requires checkpoint 'state' bytes/json or 'path'");
        PyObject* wrapper = state_type<C>();
        // Creating the wrapper type can fail; its exception is then pending.
        if (wrapper == nullptr) return nullptr;
        // A state wrapper object is loaded directly from its payload, with no encoding or
        // decoding.
        if (PyObject_TypeCheck(state, reinterpret_cast<PyTypeObject*>(wrapper))) {
          const StateOf<C>& wrapped = payload<StateOf<C>>(state);
          C::check_state(obj.detector, wrapped);
          // A state object may come from a detector with another
          // configuration (a longer max_run_length, a buffering policy).
          check_status(obj.detector.check_state(wrapped));
          obj.detector.load_state(wrapped);
          Py_RETURN_NONE;
        }
        // An explicit format decides. Without one, a dict is read as JSON and anything else as
        // bytes, so load_state(b"...") and load_state(some_dict) need no format.
        const bool json_form = format ? parse_checkpoint_format(*format) == PayloadCodec::Json : is_dict(state);
        load_envelope<C>(obj.detector, decode_checkpoint_input(state, json_form));
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

// ---- state wrappers ---------------------------------------------------------------------

template <class C>
PyType_Slot state_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<StateOf<C>>)},
    {0, nullptr},
};

// Objects of these types carry only a detector state, with new and dealloc slots. load_state
// recognises them through its type check.
template <class C>
PyType_Spec state_spec = {C::state_type_name, static_cast<int>(sizeof(Instance<StateOf<C>>)), 0,
                          Py_TPFLAGS_DEFAULT, state_slots<C>};

template <class C>
PyObject* state_type() {
  // One static per class: each state type is created on the first call and reused after.
  static LazyType type(&state_spec<C>);
  return type.get();
}

// ---- class objects ------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F f) {
  // Goes through a generic function pointer type so that three-parameter keyword functions fit the
  // PyMethodDef field.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// One method table per class, all sharing the template implementations above.
template <class C>
PyMethodDef streaming_methods[] = {
    {"update", as_cfunction(streaming_update<C>), METH_VARARGS | METH_KEYWORDS,
     "update($self, x_t, t_ns=None)\n--\n\n"},
    {"update_many", as_cfunction(streaming_update_many<C>), METH_VARARGS | METH_KEYWORDS,
     "update_many($self, x_batch)\n--\n\n"},
    {"reset", as_cfunction(streaming_reset<C>), METH_NOARGS, "reset($self)\n--\n\n"},
    {"save_state", as_cfunction(streaming_save_state<C>), METH_VARARGS | METH_KEYWORDS,
     "save_state($self, *, format=\"bytes\", path=None)\n--\n\n"},
    {"load_state", as_cfunction(streaming_load_state<C>), METH_VARARGS | METH_KEYWORDS,
     "load_state($self, state=None, *, format=None, path=None)\n--\n\n"},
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

// The instance size covers the payload of Object<C> inside Instance.
template <class C>
PyType_Spec streaming_spec = {C::type_name, static_cast<int>(sizeof(Instance<Object<C>>)), 0, Py_TPFLAGS_DEFAULT,
                              streaming_slots<C>};

template <class C>
PyObject* streaming_type() {
  // One class object per C, created on the first call and returned on every later one.
  static LazyType type(&streaming_spec<C>);
  return type.get();
}

}  // namespace

// The module-level accessors: each returns the lazily created class object of its template
// instantiation.
PyObject* bocpd_type() { return streaming_type<BocpdClass>(); }
PyObject* cusum_type() { return streaming_type<CusumClass>(); }
PyObject* page_hinkley_type() { return streaming_type<PageHinkleyClass>(); }
PyObject* bocpd_state_type() { return state_type<BocpdClass>(); }
PyObject* cusum_state_type() { return state_type<CusumClass>(); }
PyObject* page_hinkley_state_type() { return state_type<PageHinkleyClass>(); }

}  // namespace lunor::py
