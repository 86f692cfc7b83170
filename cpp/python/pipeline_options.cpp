/*
 * Turns the `pipeline` dictionary of detect_offline into a PipelineSpec. parse_pipeline_spec first
 * refuses unknown top-level keys and reads the detector. The detector can be a kind name, a dict
 * with `kind`, or the tagged {'Offline': {...}} form, and each form reaches a per-detector reader
 * that starts from that detector's defaults. Cost, constraints, stopping, seed and preprocess
 * follow, and apply_pipeline_controls then writes the resolved stopping rule and seed back into
 * the detector. Stopping and penalty values take both the flat dictionary read by parse_stopping
 * and a single-key tagged form. Every refusal sets a Python exception through throw_py and leaves
 * by PyErrAlreadySet.
 */
#include "pipeline_options.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <variant>

#include "core/text.hpp"
#include "options.hpp"

namespace lunor::py {

namespace {

// Context named in messages when the detector is a kind name or a dict with `kind`; the tagged
// form passes its own bracketed context instead.
constexpr std::string_view kDetectorContext = "pipeline.detector";

// Presence only: a key whose value is None still counts, because dict_get gives an empty reference
// only for an absent key.
bool dict_has(PyObject* dict, std::string_view key) { return static_cast<bool>(dict_get(dict, key)); }

// The key and value of a dictionary holding exactly one entry.
std::pair<PyRef, PyRef> only_entry(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Callers check that the size is one before calling, so finding no entry means that precondition
  // was broken, not that the input was bad.
  if (!PyDict_Next(dict, &pos, &key, &value)) invariant_failure("only_entry: empty dictionary");
  // The entry is borrowed from the dict, so own references are taken and the pair stays usable
  // even if later Python code edits the dict.
  return {PyRef::borrow(key), PyRef::borrow(value)};
}

// Goes through a detector dictionary in iteration order: text keys only,
// `kind` skipped whatever its value, every other key among `keys` and handed
// to `read` with its value.
template <class Read>
void read_detector_dict(PyObject* dict, std::string_view context, std::string_view kind,
                        std::initializer_list<std::string_view> keys, Read&& read) {
  // The unknown-key callback passes over `kind` whatever its value, so a dict with `kind` can go
  // to the same readers; in the tagged form a stray `kind` is passed over too.
  read_dict_keys(dict, context, keys, read, [&](const std::string& name) {
    if (name == "kind") return;
    // `kind` here is the lower-case name the caller hands in, such as 'pelt', not the user's
    // spelling.
    throw_py(PyExc_ValueError,
             text::format("unsupported {} key '{}' for detector kind='{}'", context, name, kind));
  });
}

// The three fields PELT, FPOP and BinSeg share, read into `config`.
template <class Config>
Config read_partition_config(PyObject* dict, std::string_view context, std::string_view kind, Config config) {
  // Starts from `config`, the detector's defaults, so only keys that are present override; the
  // final else can only be cancel_check_every because the accepted list admits nothing else.
  read_detector_dict(dict, context, kind, {"stopping", "params_per_segment", "cancel_check_every"},
                     [&](const std::string& key, PyObject* value) {
                       if (key == "stopping") {
                         // Nested stopping takes the same flat-or-tagged forms as the top-level
                         // key; a non-None top-level pipeline.stopping later replaces it through
                         // apply_pipeline_controls.
                         config.stopping = parse_pipeline_stopping_compat(value);
                       } else if (key == "params_per_segment") {
                         config.params_per_segment = convert_u64(value);
                       } else {
                         config.cancel_check_every = convert_u64(value);
                       }
                     });
  return config;
}

// Penalized with BIC is the default stopping of PELT, FPOP, BinSeg and WBS; SegNeigh instead
// defaults to one known change point.
const Stopping kDefaultStopping = StoppingPenalized{PenaltyBIC{}};

PeltConfig default_pelt() { return PeltConfig{kDefaultStopping, 2, 1000}; }
FpopConfig default_fpop() { return FpopConfig{kDefaultStopping, 2, 1000}; }
// Differs from PELT and FPOP only in its second value, 0 instead of 2.
BinSegConfig default_binseg() { return BinSegConfig{kDefaultStopping, 0, 1000}; }
DynpConfig default_segneigh() { return DynpConfig{StoppingKnownK{1}, 1000}; }
WbsConfig default_wbs() {
  return WbsConfig{std::nullopt, kDefaultStopping, 2, 0, 1000, WbsIntervalStrategy::Random};
}

// The message texts say "pipeline.detector" in every form of the detector.
WbsIntervalStrategy parse_interval_strategy(PyObject* value) {
  if (!is_text(value)) throw_py(PyExc_TypeError, "pipeline.detector.interval_strategy must be a string");
  const std::string raw = text_of(value);
  // The comparison ignores ASCII case only; the error message quotes the raw text as given.
  const std::string folded = fold_ascii(raw);
  if (folded == "random") return WbsIntervalStrategy::Random;
  // The spellings with and without the underscore both name DeterministicGrid.
  if (folded == "deterministic_grid" || folded == "deterministicgrid") return WbsIntervalStrategy::DeterministicGrid;
  if (folded == "stratified") return WbsIntervalStrategy::Stratified;
  throw_py(PyExc_ValueError,
           text::format("unsupported pipeline.detector.interval_strategy '{}'; expected one of: 'random', "
                        "'deterministic_grid', 'stratified'",
                        raw));
}

// The float protocol, or nullopt with the conversion's error cleared.
std::optional<double> try_float(PyObject* value) {
  // PyFloat_AsDouble also takes ints, bools and objects with __float__, so 3 gives 3.0; -1.0 is a
  // real result, hence the PyErr_Occurred test.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    // Clearing the error lets the caller go on to try the dict form instead of seeing this
    // conversion error.
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

}  // namespace

// ---- detector ------------------------------------------------------------------

PeltConfig parse_pipeline_pelt_config(PyObject* dict, std::string_view context) {
  // Each wrapper only names the kind for messages and supplies that detector's defaults.
  return read_partition_config(dict, context, "pelt", default_pelt());
}

FpopConfig parse_pipeline_fpop_config(PyObject* dict, std::string_view context) {
  return read_partition_config(dict, context, "fpop", default_fpop());
}

BinSegConfig parse_pipeline_binseg_config(PyObject* dict, std::string_view context) {
  return read_partition_config(dict, context, "binseg", default_binseg());
}

DynpConfig parse_pipeline_segneigh_config(PyObject* dict, std::string_view context) {
  DynpConfig config = default_segneigh();
  // SegNeigh has no params_per_segment, so that key is refused here with the kind-naming message.
  read_detector_dict(dict, context, "segneigh", {"stopping", "cancel_check_every"},
                     [&](const std::string& key, PyObject* value) {
                       if (key == "stopping") {
                         config.stopping = parse_pipeline_stopping_compat(value);
                       } else {
                         config.cancel_check_every = convert_u64(value);
                       }
                     });
  return config;
}

WbsConfig parse_pipeline_wbs_config(PyObject* dict, std::string_view context) {
  WbsConfig config = default_wbs();
  read_detector_dict(dict, context, "wbs",
                     {"stopping", "params_per_segment", "cancel_check_every", "seed", "num_intervals",
                      "interval_strategy"},
                     [&](const std::string& key, PyObject* value) {
                       if (key == "stopping") {
                         config.stopping = parse_pipeline_stopping_compat(value);
                       } else if (key == "params_per_segment") {
                         config.params_per_segment = convert_u64(value);
                       } else if (key == "cancel_check_every") {
                         config.cancel_check_every = convert_u64(value);
                       } else if (key == "seed") {
                         config.seed = convert_u64(value);
                       } else if (key == "num_intervals") {
                         // Reset first so an explicit None leaves no interval count set; any other
                         // value must pass the integer conversion.
                         config.num_intervals.reset();
                         if (value != Py_None) config.num_intervals = convert_u64(value);
                       } else {
                         // The only accepted key left at this point is interval_strategy.
                         config.interval_strategy = parse_interval_strategy(value);
                       }
                     });
  return config;
}

OfflineDetectorConfig parse_pipeline_detector_kind(const std::string& kind, PyObject* dict) {
  // Folding makes 'PELT', 'Pelt' and 'pelt' equal; the error message quotes the kind as written.
  const std::string folded = fold_ascii(kind);
  // A null dict means the detector came as a bare string and the defaults stand; otherwise the
  // dict, which still holds `kind`, is read under kDetectorContext.
  if (folded == "pelt") return dict ? parse_pipeline_pelt_config(dict, kDetectorContext) : default_pelt();
  if (folded == "binseg") return dict ? parse_pipeline_binseg_config(dict, kDetectorContext) : default_binseg();
  if (folded == "fpop") return dict ? parse_pipeline_fpop_config(dict, kDetectorContext) : default_fpop();
  // Three spellings share the DynpConfig reader.
  if (folded == "segneigh" || folded == "seg_neigh" || folded == "dynp") {
    return dict ? parse_pipeline_segneigh_config(dict, kDetectorContext) : default_segneigh();
  }
  if (folded == "wbs") return dict ? parse_pipeline_wbs_config(dict, kDetectorContext) : default_wbs();
  throw_py(PyExc_ValueError,
           text::format("unsupported pipeline.detector.kind '{}'; expected one of: 'pelt', 'binseg', 'fpop', "
                        "'segneigh' (aliases: 'seg_neigh', 'dynp'), 'wbs'",
                        kind));
}

namespace {

// {"Offline": {"<Variant>": {...}}}, {"Online": ...} refused.
OfflineDetectorConfig parse_pipeline_detector_vexil(PyObject* detector) {
  // Exactly one outer key, so {'Offline': ..., 'x': ...} is refused before either value is looked
  // at.
  if (PyDict_Size(detector) != 1) {
    throw_py(PyExc_ValueError, "pipeline.detector vexil form must contain exactly one key: 'Offline' or 'Online'");
  }
  // The outer key is compared exactly, so 'offline' in lower case matches neither branch and
  // reaches the final error.
  if (PyRef offline = dict_get(detector, "Offline")) {
    if (!is_dict(offline.get())) throw_py(PyExc_TypeError, "pipeline.detector['Offline'] must be a dict");
    if (PyDict_Size(offline.get()) != 1) {
      throw_py(PyExc_ValueError,
               "pipeline.detector['Offline'] must contain exactly one key: 'Pelt', 'BinSeg', 'Fpop', 'SegNeigh', or "
               "'Wbs'");
    }
    // The size was checked to be one just above, as only_entry requires.
    auto [key, inner] = only_entry(offline.get());
    const std::string variant = key_text(key.get(), "pipeline.detector['Offline']");
    if (!is_dict(inner.get())) {
      throw_py(PyExc_TypeError, text::format("pipeline.detector['Offline']['{}'] must be a dict", variant));
    }
    // The variant name is folded, so 'PELT' is accepted too, but the context passed on always uses
    // the canonical spelling such as ['Pelt'].
    const std::string folded = fold_ascii(variant);
    if (folded == "pelt") return parse_pipeline_pelt_config(inner.get(), "pipeline.detector['Offline']['Pelt']");
    if (folded == "binseg") {
      return parse_pipeline_binseg_config(inner.get(), "pipeline.detector['Offline']['BinSeg']");
    }
    if (folded == "fpop") return parse_pipeline_fpop_config(inner.get(), "pipeline.detector['Offline']['Fpop']");
    // Unlike the kind form, 'seg_neigh' is not accepted here; only SegNeigh and Dynp, in any ASCII
    // case.
    if (folded == "segneigh" || folded == "dynp") {
      return parse_pipeline_segneigh_config(inner.get(), "pipeline.detector['Offline']['SegNeigh']");
    }
    if (folded == "wbs") return parse_pipeline_wbs_config(inner.get(), "pipeline.detector['Offline']['Wbs']");
    throw_py(PyExc_ValueError,
             text::format("unsupported pipeline.detector['Offline'] variant '{}'; expected one of: 'Pelt', "
                          "'BinSeg', 'Fpop', 'SegNeigh', 'Wbs'",
                          variant));
  }
  // After the one-key check this is the only other expected key, and it gets its own message
  // because online detectors are refused by detect_offline.
  if (dict_has(detector, "Online")) {
    throw_py(PyExc_ValueError, "detect_offline does not accept online pipeline detectors");
  }
  throw_py(PyExc_ValueError,
           "unsupported pipeline.detector vexil form; expected one of: {'Offline': {...}} or {'Online': {...}}");
}

}  // namespace

OfflineDetectorConfig parse_pipeline_detector(PyObject* detector) {
  // A plain string is a kind name with all defaults.
  if (is_text(detector)) return parse_pipeline_detector_kind(text_of(detector), nullptr);
  if (!is_dict(detector)) throw_py(PyExc_TypeError, "pipeline.detector must be a string or dict");
  PyRef kind = dict_get(detector, "kind");
  // Without `kind` the dict must be the tagged form; with `kind` it is read flat, and only `kind`
  // plus that detector's own keys are allowed.
  if (!kind) return parse_pipeline_detector_vexil(detector);
  if (!is_text(kind.get())) throw_py(PyExc_TypeError, "pipeline.detector.kind must be a string");
  return parse_pipeline_detector_kind(text_of(kind.get()), detector);
}

// ---- cost --------------------------------------------------------------------------

CostConfig parse_pipeline_cost(PyObject* value) {
  if (!is_text(value)) throw_py(PyExc_TypeError, "pipeline.cost must be a string");
  const std::string raw = text_of(value);
  const std::string folded = fold_ascii(raw);
  // Names shared with the other entry points come from match_cost_model, and each listed model
  // maps to the CostConfig of the same name.
  if (const auto model = match_cost_model(folded)) {
    switch (*model) {
      case PyCostModel::Cosine:
        return CostConfig::Cosine;
      case PyCostModel::L1Median:
        return CostConfig::L1Median;
      case PyCostModel::L2:
        return CostConfig::L2;
      case PyCostModel::Normal:
        return CostConfig::Normal;
      case PyCostModel::NormalFullCov:
        return CostConfig::NormalFullCov;
      case PyCostModel::Rank:
        return CostConfig::Rank;
    }
  }
  // Folding keeps underscores, so 'l1median' is an extra spelling taken here; 'nig' and 'none' are
  // read only by this reader.
  if (folded == "l1median") return CostConfig::L1Median;
  if (folded == "nig") return CostConfig::Nig;
  // 'none' is parsed here but parse_pipeline_spec refuses it afterwards.
  if (folded == "none") return CostConfig::None;
  throw_py(PyExc_ValueError,
           text::format("unsupported pipeline.cost '{}'; expected one of: 'cosine', 'l1_median', 'l2', 'normal', "
                        "'normal_full_cov', 'nig', 'rank', 'none'",
                        raw));
}

// ---- stopping ----------------------------------------------------------------------

Penalty parse_pipeline_penalty_compat(PyObject* value) {
  // Text is tried first: only 'bic' or 'aic', in any ASCII case.
  if (is_text(value)) {
    const std::string raw = text_of(value);
    const std::string folded = fold_ascii(raw);
    if (folded == "bic") return PenaltyBIC{};
    if (folded == "aic") return PenaltyAIC{};
    throw_py(PyExc_ValueError,
             text::format("unsupported penalty '{}'; expected one of: 'bic', 'aic', or {'Manual': <positive-float>}",
                          raw));
  }
  // Then any number: for example 2 becomes PenaltyManual{2.0}, and True becomes 1.0 since bool is
  // an int; 0, negatives, NaN and infinities are refused.
  if (const auto v = try_float(value)) {
    if (!finite_positive(*v)) {
      throw_py(PyExc_ValueError, text::format("manual penalty value must be finite and > 0.0; got {}", *v));
    }
    return PenaltyManual{*v};
  }
  // A dict cannot convert to float, so it arrives here after try_float has failed and cleared its
  // error.
  if (is_dict(value)) {
    if (PyDict_Size(value) != 1) throw_py(PyExc_ValueError, "penalty dict form must contain exactly one key: 'Manual'");
    auto [key, inner] = only_entry(value);
    const std::string name = key_text(key.get(), "penalty dict");
    if (name != "Manual") {
      throw_py(PyExc_ValueError, text::format("unsupported penalty dict key '{}'; expected 'Manual'", name));
    }
    // Inside the dict, a value that will not convert gets this fixed TypeError instead of the
    // interpreter's own.
    const double v = convert_or_type_error(convert_f64, inner.get(), "penalty['Manual'] must be a positive float");
    if (!finite_positive(v)) {
      throw_py(PyExc_ValueError, text::format("penalty['Manual'] must be finite and > 0.0; got {}", v));
    }
    return PenaltyManual{v};
  }
  throw_py(PyExc_TypeError, "penalty must be 'bic', 'aic', a positive float, or {'Manual': <positive-float>}");
}

Stopping parse_pipeline_stopping_compat(PyObject* value) {
  if (!is_dict(value)) throw_py(PyExc_TypeError, "pipeline.stopping must be a dict");
  // A key of the flat form counts even when its value is None.
  if (dict_has(value, "n_bkps") || dict_has(value, "pen") || dict_has(value, "penalty")) {
    // The flat form goes whole to parse_stopping, which applies its own key rules.
    return parse_stopping(value);
  }
  // Otherwise it is the tagged form: exactly one key, compared case-sensitively.
  if (PyDict_Size(value) != 1) {
    throw_py(PyExc_ValueError,
             "pipeline.stopping vexil form must have exactly one key: 'KnownK', 'Penalized', or 'PenaltyPath'");
  }
  auto [key, inner] = only_entry(value);
  const std::string name = key_text(key.get(), "pipeline.stopping");
  if (name == "PenaltyPath") {
    // Only a list or list subclass is taken; a tuple is refused.
    if (!PyList_Check(inner.get())) throw_py(PyExc_TypeError, "pipeline.stopping['PenaltyPath'] must be a list");
    if (PyList_Size(inner.get()) == 0) throw_py(PyExc_ValueError, "pipeline.stopping['PenaltyPath'] must not be empty");
    std::vector<Penalty> penalties;
    // Each element can be any of the three penalty forms; the first bad element raises and stops
    // the reading.
    for_each_list_item(inner.get(),
                       [&](PyObject* element) { penalties.push_back(parse_pipeline_penalty_compat(element)); });
    return StoppingPenaltyPath{std::move(penalties)};
  }
  if (name == "Penalized") return StoppingPenalized{parse_pipeline_penalty_compat(inner.get())};
  if (name == "KnownK") {
    const std::uint64_t k =
        convert_or_type_error(convert_u64, inner.get(), "pipeline.stopping['KnownK'] must be an integer");
    // Only 0 reaches this check: a negative value already failed the conversion and became the
    // TypeError above.
    if (k < 1) throw_py(PyExc_ValueError, "pipeline.stopping['KnownK'] must be >= 1");
    return StoppingKnownK{k};
  }
  throw_py(PyExc_ValueError,
           text::format("unsupported pipeline.stopping vexil key '{}'; expected one of: 'KnownK', 'Penalized', "
                        "'PenaltyPath'",
                        name));
}

// ---- controls ----------------------------------------------------------------------

Stopping pipeline_detector_stopping(const OfflineDetectorConfig& config) { return detector_stopping(config); }

void apply_pipeline_controls(OfflineDetectorConfig& config, const Stopping& stopping,
                             std::optional<std::uint64_t> seed) {
  // Every variant's stopping field is overwritten; parse_pipeline_spec passes the detector's own
  // rule when no top-level stopping is given, so that rule survives in that case.
  std::visit([&](auto& c) { c.stopping = stopping; }, config);
  if (!seed) return;
  auto* wbs = std::get_if<WbsConfig>(&config);
  // A seed with any detector but WBS is an error rather than being ignored.
  if (wbs == nullptr) throw_py(PyExc_ValueError, "pipeline.seed is only supported for detector='wbs'");
  wbs->seed = *seed;
}

// ---- the whole dictionary ----------------------------------------------------------

PipelineSpec parse_pipeline_spec(PyObject* pipeline) {
  if (!is_dict(pipeline)) throw_py(PyExc_TypeError, "pipeline must be a dict");
  // Unknown top-level keys are refused before any value is read.
  reject_unknown_keys(pipeline, "pipeline", {"detector", "cost", "constraints", "stopping", "preprocess", "seed"});
  // The detector is read first because the FPOP cost check and the stopping default depend on it;
  // a None value passes this lookup and is then refused as neither string nor dict.
  PyRef detector_value = required_dict_key(pipeline, "detector", "pipeline");
  OfflineDetectorConfig detector = parse_pipeline_detector(detector_value.get());

  // L2 is the cost when the key is absent or None.
  CostConfig cost = CostConfig::L2;
  PyRef cost_value = dict_get(pipeline, "cost");
  if (cost_value && cost_value.get() != Py_None) {
    cost = parse_pipeline_cost(cost_value.get());
    if (cost == CostConfig::None) {
      throw_py(PyExc_ValueError,
               "detect_offline requires pipeline.cost to be one of: 'cosine', 'l1_median', 'l2', 'normal', "
               "'normal_full_cov', 'nig', 'rank'");
    }
    // FPOP runs only with L2; since L2 is the default, leaving the cost out never triggers this.
    if (std::holds_alternative<FpopConfig>(detector) && cost != CostConfig::L2) {
      throw_py(PyExc_ValueError, "pipeline.detector='fpop' requires pipeline.cost='l2'");
    }
  }

  // Default-constructed constraints when the key is absent.
  Constraints constraints;
  // Unlike the other keys, a present None is handed on (and refused there).
  if (PyRef value = dict_get(pipeline, "constraints")) constraints = parse_constraints(value.get());

  // The default is whatever the detector carries, its defaults or its nested `stopping`; a
  // non-None top-level stopping takes precedence.
  Stopping stopping = pipeline_detector_stopping(detector);
  PyRef stopping_value = dict_get(pipeline, "stopping");
  if (stopping_value && stopping_value.get() != Py_None) stopping = parse_pipeline_stopping_compat(stopping_value.get());

  std::optional<std::uint64_t> seed;
  PyRef seed_value = dict_get(pipeline, "seed");
  if (seed_value && seed_value.get() != Py_None) {
    // Negative, too large or non-integer seeds all become this one TypeError.
    seed = convert_or_type_error(convert_u64, seed_value.get(), "pipeline.seed must be an integer when provided");
  }
  // Runs once stopping and seed are both resolved; a seed given with a non-WBS detector is refused
  // here, before preprocess is read.
  apply_pipeline_controls(detector, stopping, seed);

  std::optional<PreprocessConfig> preprocess;
  PyRef preprocess_value = dict_get(pipeline, "preprocess");
  if (preprocess_value && preprocess_value.get() != Py_None) {
    // nullopt from parse_preprocess, meaning no step was asked for, leaves preprocess unset;
    // otherwise the validated pipeline's config is stored.
    if (auto steps = parse_preprocess(preprocess_value.get())) preprocess = steps->config();
  }

  PipelineSpec spec;
  // A WBS run always carries its seed, the given one or the detector's own.
  if (const auto* wbs = std::get_if<WbsConfig>(&detector)) seed = wbs->seed;
  spec.detector = std::move(detector);
  spec.cost = cost;
  spec.constraints = std::move(constraints);
  spec.stopping = std::move(stopping);
  spec.preprocess = std::move(preprocess);
  // For a non-WBS detector this stays nullopt, since apply_pipeline_controls refused any seed that
  // was given.
  spec.seed = seed;
  return spec;
}

}  // namespace lunor::py
