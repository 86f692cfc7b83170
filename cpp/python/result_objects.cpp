// The six result classes: immutable snapshots without constructor, every
// attribute a read-only property that builds fresh Python values.
#include "result_objects.hpp"

#include <type_traits>

#include "classes.hpp"
#include "core/text.hpp"
#include "error_map.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// ---- State to fresh Python values -------------------------------------------

PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& v) { return to_str(v); }
PyObject* to_py(const BuildInfoState& v) { return new_build_info(v); }
PyObject* to_py(const PruningStatsState& v) { return new_pruning_stats(v); }
PyObject* to_py(const SegmentStatsState& v) { return new_segment_stats(v); }
PyObject* to_py(const DiagnosticsState& v) { return new_diagnostics(v); }

template <class T>
PyObject* to_py(const std::vector<T>& items) {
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
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// A read-only property reading one stored field.
template <class State, auto Member>
PyObject* field_getter(PyObject* self, void*) {
  return boundary([&]() -> PyObject* { return to_py(payload<State>(self).*Member); },
                  static_cast<PyObject*>(nullptr));
}

#define LUNOR_FIELD(State, field) \
  PyGetSetDef { #field, field_getter<State, &State::field>, nullptr, nullptr, nullptr }
#define LUNOR_END_FIELDS \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }

template <class State, std::string (*Repr)(const State&)>
PyObject* repr_slot(PyObject* self) {
  return boundary([&]() -> PyObject* { return to_str(Repr(payload<State>(self))); },
                  static_cast<PyObject*>(nullptr));
}

// ---- Representations ---------------------------------------------------------

bool is_printable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Outside ASCII, printable means not Other or Separator in Unicode terms,
  // which is what str.isprintable answers.
  PyRef ch(PyUnicode_FromOrdinal(static_cast<int>(cp)));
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
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    }
  }
  out.push_back('"');
}

// None, or Some("...") with the text escaped.
std::string optional_text(const std::optional<std::string>& v) {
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

std::string build_info_repr(const BuildInfoState& s) {
  return text::format("BuildInfo(git_sha={}, target_triple={}, profile={}, abi={})", optional_text(s.git_sha),
                      optional_text(s.target_triple), optional_text(s.profile), optional_text(s.abi));
}

std::string pruning_stats_repr(const PruningStatsState& s) {
  return text::format("PruningStats(candidates_considered={}, candidates_pruned={})", s.candidates_considered,
                      s.candidates_pruned);
}

std::string segment_stats_repr(const SegmentStatsState& s) {
  return text::format("SegmentStats(start={}, end={}, count={}, missing_count={})", s.start, s.end, s.count,
                      s.missing_count);
}

std::string diagnostics_repr(const DiagnosticsState& s) {
  return text::format("Diagnostics(n={}, d={}, algorithm='{}', cost_model='{}', repro_mode='{}')", s.n, s.d,
                      s.algorithm, s.cost_model, s.repro_mode);
}

std::string offline_change_point_result_repr(const OfflineChangePointResultState& s) {
  return text::format("OfflineChangePointResult(breakpoints={}, change_points={}, scores_len={}, segments_len={})",
                      integer_list(s.breakpoints), integer_list(s.change_points),
                      s.scores ? s.scores->size() : std::size_t{0}, s.segments ? s.segments->size() : std::size_t{0});
}

std::string online_step_result_repr(const OnlineStepResultState& s) {
  return text::format("OnlineStepResult(t={}, p_change={}, alert={}, run_length_mode={}, run_length_mean={})", s.t,
                      text::fixed6(s.p_change), s.alert, s.run_length_mode, text::fixed3(s.run_length_mean));
}

namespace {

// ---- Class definitions -------------------------------------------------------

PyObject* params_json_getter(PyObject* self, void*) {
  return boundary(
      [&]() -> PyObject* {
        const auto& text = payload<DiagnosticsState>(self).params_json;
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
    LUNOR_FIELD(BuildInfoState, git_sha),        LUNOR_FIELD(BuildInfoState, git_dirty),
    LUNOR_FIELD(BuildInfoState, compiler_version), LUNOR_FIELD(BuildInfoState, target_triple),
    LUNOR_FIELD(BuildInfoState, profile),        LUNOR_FIELD(BuildInfoState, features),
    LUNOR_FIELD(BuildInfoState, abi),            LUNOR_END_FIELDS,
};

PyGetSetDef pruning_stats_fields[] = {
    LUNOR_FIELD(PruningStatsState, candidates_considered),
    LUNOR_FIELD(PruningStatsState, candidates_pruned),
    LUNOR_END_FIELDS,
};

PyGetSetDef segment_stats_fields[] = {
    LUNOR_FIELD(SegmentStatsState, start), LUNOR_FIELD(SegmentStatsState, end),
    LUNOR_FIELD(SegmentStatsState, mean),  LUNOR_FIELD(SegmentStatsState, variance),
    LUNOR_FIELD(SegmentStatsState, count), LUNOR_FIELD(SegmentStatsState, missing_count),
    LUNOR_END_FIELDS,
};

PyGetSetDef diagnostics_fields[] = {
    LUNOR_FIELD(DiagnosticsState, n),
    LUNOR_FIELD(DiagnosticsState, d),
    LUNOR_FIELD(DiagnosticsState, schema_version),
    LUNOR_FIELD(DiagnosticsState, engine_version),
    LUNOR_FIELD(DiagnosticsState, runtime_ms),
    LUNOR_FIELD(DiagnosticsState, notes),
    LUNOR_FIELD(DiagnosticsState, warnings),
    LUNOR_FIELD(DiagnosticsState, algorithm),
    LUNOR_FIELD(DiagnosticsState, cost_model),
    LUNOR_FIELD(DiagnosticsState, seed),
    LUNOR_FIELD(DiagnosticsState, repro_mode),
    LUNOR_FIELD(DiagnosticsState, thread_count),
    LUNOR_FIELD(DiagnosticsState, blas_backend),
    LUNOR_FIELD(DiagnosticsState, cpu_features),
    LUNOR_FIELD(DiagnosticsState, build),
    PyGetSetDef{"params_json", params_json_getter, nullptr, nullptr, nullptr},
    LUNOR_FIELD(DiagnosticsState, pruning_stats),
    LUNOR_FIELD(DiagnosticsState, missing_policy_applied),
    LUNOR_FIELD(DiagnosticsState, missing_fraction),
    LUNOR_FIELD(DiagnosticsState, effective_sample_count),
    LUNOR_END_FIELDS,
};

PyGetSetDef offline_result_fields[] = {
    LUNOR_FIELD(OfflineChangePointResultState, breakpoints),
    LUNOR_FIELD(OfflineChangePointResultState, change_points),
    LUNOR_FIELD(OfflineChangePointResultState, scores),
    LUNOR_FIELD(OfflineChangePointResultState, segments),
    LUNOR_FIELD(OfflineChangePointResultState, diagnostics),
    LUNOR_END_FIELDS,
};

PyGetSetDef online_step_fields[] = {
    LUNOR_FIELD(OnlineStepResultState, t),
    LUNOR_FIELD(OnlineStepResultState, p_change),
    LUNOR_FIELD(OnlineStepResultState, alert),
    LUNOR_FIELD(OnlineStepResultState, alert_reason),
    LUNOR_FIELD(OnlineStepResultState, run_length_mode),
    LUNOR_FIELD(OnlineStepResultState, run_length_mean),
    LUNOR_FIELD(OnlineStepResultState, processing_latency_us),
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

PyType_Slot build_info_slots[] = LUNOR_RESULT_SLOTS(BuildInfoState, build_info_fields, build_info_repr);
PyType_Slot pruning_stats_slots[] = LUNOR_RESULT_SLOTS(PruningStatsState, pruning_stats_fields, pruning_stats_repr);
PyType_Slot segment_stats_slots[] = LUNOR_RESULT_SLOTS(SegmentStatsState, segment_stats_fields, segment_stats_repr);
PyType_Slot diagnostics_slots[] = LUNOR_RESULT_SLOTS(DiagnosticsState, diagnostics_fields, diagnostics_repr);
PyType_Slot offline_result_slots[] = LUNOR_RESULT_SLOTS(OfflineChangePointResultState, offline_result_fields,
                                                        offline_change_point_result_repr);
PyType_Slot online_step_slots[] =
    LUNOR_RESULT_SLOTS(OnlineStepResultState, online_step_fields, online_step_result_repr);

template <class State>
constexpr int basic_size() {
  return static_cast<int>(sizeof(Instance<State>));
}

PyType_Spec build_info_spec = {LUNOR_TYPE_NAME("BuildInfo"), basic_size<BuildInfoState>(), 0, Py_TPFLAGS_DEFAULT,
                               build_info_slots};
PyType_Spec pruning_stats_spec = {LUNOR_TYPE_NAME("PruningStats"), basic_size<PruningStatsState>(), 0,
                                  Py_TPFLAGS_DEFAULT, pruning_stats_slots};
PyType_Spec segment_stats_spec = {LUNOR_TYPE_NAME("SegmentStats"), basic_size<SegmentStatsState>(), 0,
                                  Py_TPFLAGS_DEFAULT, segment_stats_slots};
PyType_Spec diagnostics_spec = {LUNOR_TYPE_NAME("Diagnostics"), basic_size<DiagnosticsState>(), 0,
                                Py_TPFLAGS_DEFAULT, diagnostics_slots};
PyType_Spec offline_result_spec = {LUNOR_TYPE_NAME("OfflineChangePointResult"),
                                   basic_size<OfflineChangePointResultState>(), 0, Py_TPFLAGS_DEFAULT,
                                   offline_result_slots};
PyType_Spec online_step_spec = {LUNOR_TYPE_NAME("OnlineStepResult"), basic_size<OnlineStepResultState>(), 0,
                                Py_TPFLAGS_DEFAULT, online_step_slots};

LazyType g_build_info(&build_info_spec);
LazyType g_pruning_stats(&pruning_stats_spec);
LazyType g_segment_stats(&segment_stats_spec);
LazyType g_diagnostics(&diagnostics_spec);
LazyType g_offline_result(&offline_result_spec);
LazyType g_online_step(&online_step_spec);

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

PyObject* new_build_info(BuildInfoState state) { return make(g_build_info, std::move(state)); }
PyObject* new_pruning_stats(PruningStatsState state) { return make(g_pruning_stats, std::move(state)); }
PyObject* new_segment_stats(SegmentStatsState state) { return make(g_segment_stats, std::move(state)); }
PyObject* new_diagnostics(DiagnosticsState state) { return make(g_diagnostics, std::move(state)); }
PyObject* new_offline_change_point_result(OfflineChangePointResultState state) {
  return make(g_offline_result, std::move(state));
}
PyObject* new_online_step_result(OnlineStepResultState state) { return make(g_online_step, std::move(state)); }

}  // namespace lunor::py
