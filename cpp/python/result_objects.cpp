// The six result classes: immutable snapshots without constructor, every
// attribute a read-only property that builds fresh Python values.
#include "result_objects.hpp"

#include <cstdio>
#include <functional>
#include <type_traits>

#include "block_pool.hpp"
#include "classes.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "error_map.hpp"
#include "result_methods.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// ---- State to fresh Python values -------------------------------------------

PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// Overload resolution picks the Python type from the field's C++ type: unsigned integers become
// int, double becomes float, bool becomes the shared True or False, and text becomes a str through
// to_str.
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& v) { return to_str(v); }
// Nested records become new instances of their own classes, so each read of an attribute such as
// diagnostics.build yields a new object that shares nothing with the stored state.
PyObject* to_py(const PyBuildInfo& v) { return new_build_info(v); }
PyObject* to_py(const PyPruningStats& v) { return new_pruning_stats(v); }
PyObject* to_py(const PySegmentStats& v) { return new_segment_stats(v); }
PyObject* to_py(const PyDiagnostics& v) { return new_diagnostics(v); }

template <class T>
PyObject* to_py(const std::vector<T>& items) {
  // The list is created at full length with empty slots; if any element fails to convert, PyRef
  // drops the half-filled list, and with it the elements already stored, before null is returned.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  // An empty optional reads as None, so a result without segments shows None rather than an empty
  // list.
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// A read-only property reading one stored field, or the value of an
// accessor where the stored form is packed.
template <class State, auto Member>
PyObject* field_getter(PyObject* self, void*) {
  // std::invoke lets Member be a data member pointer or a const member function; the online step
  // class's alert attribute takes the second path, as its repr also calls s.alert().
  return boundary([&]() -> PyObject* { return to_py(std::invoke(Member, payload<State>(self))); },
                  static_cast<PyObject*>(nullptr));
}

// The attribute name is the stringified member name and the setter is null, which makes each
// attribute read-only, so assignment raises AttributeError.
#define LUNOR_FIELD(State, field) \
  PyGetSetDef { #field, field_getter<State, &State::field>, nullptr, nullptr, nullptr }
#define LUNOR_END_FIELDS \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }

template <class State, std::string (*Repr)(const State&)>
PyObject* repr_slot(PyObject* self) {
  // Repr builds UTF-8 text that to_str decodes with surrogatepass, so lone surrogates from stored
  // text survive into the Python string.
  return boundary([&]() -> PyObject* { return to_str(Repr(payload<State>(self))); },
                  static_cast<PyObject*>(nullptr));
}

// ---- Representations ---------------------------------------------------------

bool is_printable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Outside ASCII, printable means not Other or Separator in Unicode terms,
  // which is what str.isprintable answers.
  PyRef ch(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  // Any failure, including an ordinal outside the range str accepts, clears the exception and
  // counts as not printable, so the caller writes the escape instead.
  PyRef answer(ch ? PyObject_CallMethod(ch.get(), "isprintable", nullptr) : nullptr);
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  return answer.get() == Py_True;
}

// Decodes one UTF-8 sequence (valid by construction; surrogates allowed).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte fixes how many continuation bytes follow and which of its bits carry data; e.g.
  // é is 0xC3 0xA9: one extra byte, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++i;
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      // continue inside the switch moves on to the next code point of the for loop, not past the
      // switch.
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      out.append(s.substr(start, i - start));
    } else {
      // Sixteen bytes hold the longest form: three lead characters, up to eight hex digits, a
      // brace and the terminator.
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    }
  }
  out.push_back('"');
}

// None, or Some("...") with the text escaped.
std::string optional_text(const std::optional<std::string>& v) {
  // e.g. an unset git_sha gives None and "abc" gives Some("abc").
  if (!v) return "None";
  std::string out = "Some(";
  append_quoted(out, *v);
  out.push_back(')');
  return out;
}

std::string integer_list(const std::vector<std::uint64_t>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// ---- Engine records to object states ----------------------------------------

void attach_python_adapter_build_context(Diagnostics& diagnostics) {
  // Hands the extension's fixed feature list and ABI text to enrich_diagnostics_build for a record
  // made in this process; results read by from_json skip this and keep the build their text held.
  enrich_diagnostics_build(diagnostics, std::vector<std::string>{"extension-module", "vexil", "preprocess"},
                           std::string("mirel-abi3-py39"));
}

namespace {

// Positional initialisation: the order must follow PyBuildInfo's field order, the same order
// build_info_to_core uses on the way back to the engine.
PyBuildInfo build_info_from(BuildInfo b) {
  return {std::move(b.git_sha),  b.git_dirty,          std::move(b.compiler_version), std::move(b.target_triple),
          std::move(b.profile), std::move(b.features), std::move(b.abi)};
}

PySegmentStats segment_from(SegmentStats s) {
  return {s.start, s.end, std::move(s.mean), std::move(s.variance), s.count, s.missing_count};
}

// Inverse of repro_mode_from_text; Fast, and any value outside the three named modes, falls out of
// the switch to "fast".
std::string repro_mode_text(ReproMode mode) {
  switch (mode) {
    case ReproMode::Strict:
      return "strict";
    case ReproMode::Balanced:
      return "balanced";
    case ReproMode::Fast:
      break;
  }
  return "fast";
}

// Copies the engine record field by field into the object's state; params_json is kept as compact
// JSON text, which to_json parses again and the params_json attribute hands to Python's json
// module.
PyDiagnostics diagnostics_from(Diagnostics d) {
  PyDiagnostics out;
  if (d.params_json) out.params_json = json::write_value(*d.params_json);
  // A record without an engine version gets the fixed text here, and a schema version of 0 becomes
  // 1, so both attributes always hold a value.
  out.engine_version = d.engine_version ? std::move(*d.engine_version) : std::string("0.0.3");
  out.schema_version = d.schema_version == 0 ? 1 : d.schema_version;
  out.algorithm = std::move(d.algorithm);
  out.cost_model = std::move(d.cost_model);
  out.repro_mode = repro_mode_text(d.repro_mode);
  out.n = d.n;
  out.d = d.d;
  out.runtime_ms = d.runtime_ms;
  out.notes = std::move(d.notes);
  out.warnings = std::move(d.warnings);
  out.seed = d.seed;
  out.thread_count = d.thread_count;
  out.blas_backend = std::move(d.blas_backend);
  out.cpu_features = std::move(d.cpu_features);
  if (d.build) out.build = build_info_from(std::move(*d.build));
  if (d.pruning_stats) out.pruning_stats = PyPruningStats{d.pruning_stats->candidates_considered,
                                                          d.pruning_stats->candidates_pruned};
  out.missing_policy_applied = std::move(d.missing_policy_applied);
  out.missing_fraction = d.missing_fraction;
  out.effective_sample_count = d.effective_sample_count;
  return out;
}

}  // namespace

PyOfflineChangePointResult PyOfflineChangePointResult::from(OfflineChangePointResult result) {
  PyOfflineChangePointResult out;
  // Diagnostics are converted first because the change points below read the converted n.
  out.diagnostics = diagnostics_from(std::move(result.diagnostics));
  out.breakpoints = std::move(result.breakpoints);
  // The engine's change points are not trusted: every breakpoint below the
  // reference n, which is the record's n, or the last breakpoint when that is 0.
  std::uint64_t reference_n = out.diagnostics.n;
  // For example, n = 100 with breakpoints [30, 70, 100] gives [30, 70]; n = 0 with [40, 90] uses
  // 90 and gives [40]; no breakpoints give no change points.
  if (reference_n == 0 && !out.breakpoints.empty()) reference_n = out.breakpoints.back();
  for (const std::uint64_t b : out.breakpoints) {
    if (b < reference_n) out.change_points.push_back(b);
  }
  out.scores = std::move(result.scores);
  if (result.segments) {
    out.segments.emplace();
    out.segments->reserve(result.segments->size());
    for (auto& s : *result.segments) out.segments->push_back(segment_from(std::move(s)));
  }
  return out;
}

// Shows only four of the seven build fields, each as None or Some("...") with escapes.
std::string build_info_repr(const PyBuildInfo& s) {
  return text::format("BuildInfo(git_sha={}, target_triple={}, profile={}, abi={})", optional_text(s.git_sha),
                      optional_text(s.target_triple), optional_text(s.profile), optional_text(s.abi));
}

std::string pruning_stats_repr(const PyPruningStats& s) {
  return text::format("PruningStats(candidates_considered={}, candidates_pruned={})", s.candidates_considered,
                      s.candidates_pruned);
}

std::string segment_stats_repr(const PySegmentStats& s) {
  return text::format("SegmentStats(start={}, end={}, count={}, missing_count={})", s.start, s.end, s.count,
                      s.missing_count);
}

// The three text fields are placed between single quotes as stored, without the escaping
// optional_text applies.
std::string diagnostics_repr(const PyDiagnostics& s) {
  return text::format("Diagnostics(n={}, d={}, algorithm='{}', cost_model='{}', repro_mode='{}')", s.n, s.d,
                      s.algorithm, s.cost_model, s.repro_mode);
}

// Scores and segments appear only as counts, 0 when absent, e.g. scores_len=0 for a result without
// scores.
std::string offline_change_point_result_repr(const PyOfflineChangePointResult& s) {
  return text::format("OfflineChangePointResult(breakpoints={}, change_points={}, scores_len={}, segments_len={})",
                      integer_list(s.breakpoints), integer_list(s.change_points),
                      s.scores ? s.scores->size() : std::size_t{0}, s.segments ? s.segments->size() : std::size_t{0});
}

// p_change and run_length_mean go through text::fixed6 and text::fixed3, and alert goes through
// the accessor of the same name.
std::string online_step_result_repr(const PyOnlineStepResult& s) {
  return text::format("OnlineStepResult(t={}, p_change={}, alert={}, run_length_mode={}, run_length_mean={})", s.t,
                      text::fixed6(s.p_change), s.alert(), s.run_length_mode, text::fixed3(s.run_length_mean));
}

namespace {

// ---- Class definitions -------------------------------------------------------

PyObject* params_json_getter(PyObject* self, void*) {
  // Parses the stored text with Python's json.loads on every read, so each access returns a new
  // object that callers can change freely; an absent value reads as None.
  return boundary(
      [&]() -> PyObject* {
        const auto& text = payload<PyDiagnostics>(self).params_json;
        if (!text) Py_RETURN_NONE;
        PyRef json(PyImport_ImportModule("json"));
        if (!json) return nullptr;
        PyRef source(to_str(*text));
        if (!source) return nullptr;
        return PyObject_CallMethod(json.get(), "loads", "O", source.get());
      },
      static_cast<PyObject*>(nullptr));
}

PyGetSetDef build_info_fields[] = {
    LUNOR_FIELD(PyBuildInfo, git_sha),        LUNOR_FIELD(PyBuildInfo, git_dirty),
    LUNOR_FIELD(PyBuildInfo, compiler_version), LUNOR_FIELD(PyBuildInfo, target_triple),
    LUNOR_FIELD(PyBuildInfo, profile),        LUNOR_FIELD(PyBuildInfo, features),
    LUNOR_FIELD(PyBuildInfo, abi),            LUNOR_END_FIELDS,
};

PyGetSetDef pruning_stats_fields[] = {
    LUNOR_FIELD(PyPruningStats, candidates_considered),
    LUNOR_FIELD(PyPruningStats, candidates_pruned),
    LUNOR_END_FIELDS,
};

PyGetSetDef segment_stats_fields[] = {
    LUNOR_FIELD(PySegmentStats, start), LUNOR_FIELD(PySegmentStats, end),
    LUNOR_FIELD(PySegmentStats, mean),  LUNOR_FIELD(PySegmentStats, variance),
    LUNOR_FIELD(PySegmentStats, count), LUNOR_FIELD(PySegmentStats, missing_count),
    LUNOR_END_FIELDS,
};

// params_json has its own getter instead of LUNOR_FIELD, so Python sees the parsed value rather
// than the stored text.
PyGetSetDef diagnostics_fields[] = {
    LUNOR_FIELD(PyDiagnostics, n),
    LUNOR_FIELD(PyDiagnostics, d),
    LUNOR_FIELD(PyDiagnostics, schema_version),
    LUNOR_FIELD(PyDiagnostics, engine_version),
    LUNOR_FIELD(PyDiagnostics, runtime_ms),
    LUNOR_FIELD(PyDiagnostics, notes),
    LUNOR_FIELD(PyDiagnostics, warnings),
    LUNOR_FIELD(PyDiagnostics, algorithm),
    LUNOR_FIELD(PyDiagnostics, cost_model),
    LUNOR_FIELD(PyDiagnostics, seed),
    LUNOR_FIELD(PyDiagnostics, repro_mode),
    LUNOR_FIELD(PyDiagnostics, thread_count),
    LUNOR_FIELD(PyDiagnostics, blas_backend),
    LUNOR_FIELD(PyDiagnostics, cpu_features),
    LUNOR_FIELD(PyDiagnostics, build),
    PyGetSetDef{"params_json", params_json_getter, nullptr, nullptr, nullptr},
    LUNOR_FIELD(PyDiagnostics, pruning_stats),
    LUNOR_FIELD(PyDiagnostics, missing_policy_applied),
    LUNOR_FIELD(PyDiagnostics, missing_fraction),
    LUNOR_FIELD(PyDiagnostics, effective_sample_count),
    LUNOR_END_FIELDS,
};

PyGetSetDef offline_result_fields[] = {
    LUNOR_FIELD(PyOfflineChangePointResult, breakpoints),
    LUNOR_FIELD(PyOfflineChangePointResult, change_points),
    LUNOR_FIELD(PyOfflineChangePointResult, scores),
    LUNOR_FIELD(PyOfflineChangePointResult, segments),
    LUNOR_FIELD(PyOfflineChangePointResult, diagnostics),
    LUNOR_END_FIELDS,
};

PyGetSetDef online_step_fields[] = {
    LUNOR_FIELD(PyOnlineStepResult, t),
    LUNOR_FIELD(PyOnlineStepResult, p_change),
    LUNOR_FIELD(PyOnlineStepResult, alert),
    LUNOR_FIELD(PyOnlineStepResult, alert_reason),
    LUNOR_FIELD(PyOnlineStepResult, run_length_mode),
    LUNOR_FIELD(PyOnlineStepResult, run_length_mean),
    LUNOR_FIELD(PyOnlineStepResult, processing_latency_us),
    LUNOR_END_FIELDS,
};

// Slots shared by every result class: no constructor, read-only properties,
// one representation for both str and repr, identity equality and hash.
#define LUNOR_RESULT_SLOTS(State, fields, repr_fn)                               \
  {                                                                              \
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},                    \
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<State>)},       \
        {Py_tp_getset, fields},                                                  \
        {Py_tp_repr, reinterpret_cast<void*>(repr_slot<State, repr_fn>)}, {0, nullptr}, \
  }

// The four plain record classes share the macro; OfflineChangePointResult adds methods and
// OnlineStepResult adds pool allocation, so both spell out their slots.
PyType_Slot build_info_slots[] = LUNOR_RESULT_SLOTS(PyBuildInfo, build_info_fields, build_info_repr);
PyType_Slot pruning_stats_slots[] = LUNOR_RESULT_SLOTS(PyPruningStats, pruning_stats_fields, pruning_stats_repr);
PyType_Slot segment_stats_slots[] = LUNOR_RESULT_SLOTS(PySegmentStats, segment_stats_fields, segment_stats_repr);
PyType_Slot diagnostics_slots[] = LUNOR_RESULT_SLOTS(PyDiagnostics, diagnostics_fields, diagnostics_repr);
// from_json and plot take keyword arguments, so their functions are cast to PyCFunction through
// void(*)() to fit the table; the docstrings' name(...) and -- lines give inspect the call
// signatures.
PyMethodDef offline_result_methods[] = {
    {"to_json", offline_result_to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offline_result_from_json)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_json(payload)\n--\n\n"},
    {"plot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offline_result_plot)),
     METH_VARARGS | METH_KEYWORDS,
     "plot($self, values=None, *, ax=None, title=None, breakpoint_color=\"crimson\", breakpoint_style=\"--\", "
     "line_width=1.5, show_legend=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot offline_result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyOfflineChangePointResult>)},
    {Py_tp_getset, offline_result_fields},
    {Py_tp_methods, offline_result_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<PyOfflineChangePointResult, offline_change_point_result_repr>)},
    {0, nullptr},
};
// dealloc_instance without its slot look-up per object.
void dealloc_online_step_result(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  payload<PyOnlineStepResult>(self).~PyOnlineStepResult();
  block_pool::free(self);
  Py_DECREF(tp);
}

// As the other result classes, with the objects' memory from the block pool.
PyType_Slot online_step_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_alloc, reinterpret_cast<void*>(block_pool::alloc)},
    {Py_tp_free, reinterpret_cast<void*>(block_pool::free)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_online_step_result)},
    {Py_tp_getset, online_step_fields},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<PyOnlineStepResult, online_step_result_repr>)},
    {0, nullptr},
};
// An instance larger than one pool block fails the build instead of overrunning its block.
static_assert(sizeof(Instance<PyOnlineStepResult>) <= block_pool::kBlockBytes);

template <class State>
constexpr int basic_size() {
  return static_cast<int>(sizeof(Instance<State>));
}

// The flags are only Py_TPFLAGS_DEFAULT, so without the base-type flag the classes cannot be
// subclassed from Python, and an itemsize of 0 gives fixed-size objects.
PyType_Spec build_info_spec = {LUNOR_TYPE_NAME("BuildInfo"), basic_size<PyBuildInfo>(), 0, Py_TPFLAGS_DEFAULT,
                               build_info_slots};
PyType_Spec pruning_stats_spec = {LUNOR_TYPE_NAME("PruningStats"), basic_size<PyPruningStats>(), 0,
                                  Py_TPFLAGS_DEFAULT, pruning_stats_slots};
PyType_Spec segment_stats_spec = {LUNOR_TYPE_NAME("SegmentStats"), basic_size<PySegmentStats>(), 0,
                                  Py_TPFLAGS_DEFAULT, segment_stats_slots};
PyType_Spec diagnostics_spec = {LUNOR_TYPE_NAME("Diagnostics"), basic_size<PyDiagnostics>(), 0,
                                Py_TPFLAGS_DEFAULT, diagnostics_slots};
PyType_Spec offline_result_spec = {LUNOR_TYPE_NAME("OfflineChangePointResult"),
                                   basic_size<PyOfflineChangePointResult>(), 0, Py_TPFLAGS_DEFAULT,
                                   offline_result_slots};
PyType_Spec online_step_spec = {LUNOR_TYPE_NAME("OnlineStepResult"), basic_size<PyOnlineStepResult>(), 0,
                                Py_TPFLAGS_DEFAULT, online_step_slots};

LazyType g_build_info(&build_info_spec);
LazyType g_pruning_stats(&pruning_stats_spec);
LazyType g_segment_stats(&segment_stats_spec);
LazyType g_diagnostics(&diagnostics_spec);
LazyType g_offline_result(&offline_result_spec);
LazyType g_online_step(&online_step_spec);

// decay_t strips the reference from a forwarded State&&, so new_instance is instantiated for the
// plain state type.
template <class State>
PyObject* make(LazyType& type, State&& state) {
  PyObject* tp = type.get();
  if (tp == nullptr) return nullptr;
  return new_instance<std::decay_t<State>>(tp, std::forward<State>(state));
}

}  // namespace

PyObject* build_info_type() { return g_build_info.get(); }
PyObject* pruning_stats_type() { return g_pruning_stats.get(); }
PyObject* segment_stats_type() { return g_segment_stats.get(); }
PyObject* diagnostics_type() { return g_diagnostics.get(); }
PyObject* offline_change_point_result_type() { return g_offline_result.get(); }
PyObject* online_step_result_type() { return g_online_step.get(); }

// Each takes its state by value and moves it into the new object, so callers can pass temporaries
// or moved records without a copy.
PyObject* new_build_info(PyBuildInfo state) { return make(g_build_info, std::move(state)); }
PyObject* new_pruning_stats(PyPruningStats state) { return make(g_pruning_stats, std::move(state)); }
PyObject* new_segment_stats(PySegmentStats state) { return make(g_segment_stats, std::move(state)); }
PyObject* new_diagnostics(PyDiagnostics state) { return make(g_diagnostics, std::move(state)); }
PyObject* new_offline_change_point_result(PyOfflineChangePointResult state) {
  return make(g_offline_result, std::move(state));
}
PyObject* new_online_step_result(PyOnlineStepResult state) { return make(g_online_step, std::move(state)); }

// Writes one new OnlineStepResult per step into list slots at, at+1 and so on; e.g. at = 2 with
// three steps fills slots 2 to 4. The list must already be long enough, and each step is moved
// from.
bool set_online_step_results(PyObject* list, Py_ssize_t at, std::span<OnlineStepResult> steps) {
  PyObject* type = g_online_step.get();
  if (type == nullptr) return false;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  for (OnlineStepResult& step : steps) {
    // new_instance without its two slot look-ups per object: the class's
    // memory is the pool's.
    PyObject* item = block_pool::alloc(tp, 0);
    if (item == nullptr) return false;
    // If building the state throws, the block goes back to the pool and the class reference is
    // dropped before rethrowing, the same release steps dealloc_online_step_result takes after its
    // destructor call.
    try {
      new (&payload<PyOnlineStepResult>(item)) PyOnlineStepResult(PyOnlineStepResult::from(std::move(step)));
    } catch (...) {
      block_pool::free(item);
      Py_DECREF(type);
      throw;
    }
    // PyList_SetItem takes the item's reference even when it fails, so no release is needed here;
    // items already written stay in the list.
    if (PyList_SetItem(list, at++, item) < 0) return false;
  }
  return true;
}

}  // namespace lunor::py
