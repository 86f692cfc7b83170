"""detect_offline(pipeline=...): the dictionary in all its forms against the
explicit options, every refused dictionary with its exact message, what the
engine refuses when the pipeline runs, penalty paths, the NIG cost and WBS."""

import re

import numpy as np
import pytest

from known_series import mean_shift_series, notes_matching
from lunor import detect_offline

X, TRUTH = mean_shift_series()


def check_raises(exc_type, message, pipeline, x=X, **kwargs):
    with pytest.raises(BaseException) as info:
        detect_offline(x, pipeline=pipeline, **kwargs)
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    if message is not None:
        assert str(info.value) == message
        assert info.value.args == (message,)


class Text(str):
    pass


class Mapping(dict):
    pass


class Number:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


# ---- accepted forms: the same run as the explicit options -------------------------------

SEGNEIGH_ONE = {"detector": "segneigh", "stopping": {"n_bkps": 1}}

ACCEPTED = [
    # pipeline, explicit keyword arguments of the same run
    ({"detector": "PELT"}, {}),
    ({"detector": "pelt", "cost": None, "stopping": None, "preprocess": None, "seed": None}, {}),
    ({"detector": Text("pelt"), "cost": Text("L2")}, {}),
    (Mapping(detector="pelt"), {}),
    ({"detector": {"kind": "pelt"}}, {}),
    ({"detector": {"kind": "Pelt", "params_per_segment": 2, "cancel_check_every": 0}}, {}),
    ({"detector": {"Offline": {"Pelt": {}}}}, {}),
    ({"detector": {"Offline": {"PELT": {"cancel_check_every": 7}}}}, {}),
    # A kind inside the tagged form is skipped: the key decides.
    ({"detector": {"Offline": {"Pelt": {"kind": "binseg"}}}}, {}),
    ({"detector": "segneigh"}, SEGNEIGH_ONE),
    ({"detector": "seg_neigh"}, SEGNEIGH_ONE),
    ({"detector": "DYNP"}, SEGNEIGH_ONE),
    ({"detector": {"kind": "dynp", "stopping": {"KnownK": 3}}}, {"detector": "segneigh", "stopping": {"n_bkps": 3}}),
    ({"detector": {"Offline": {"SegNeigh": {}}}}, SEGNEIGH_ONE),
    ({"detector": {"Offline": {"segneigh": {}}}}, SEGNEIGH_ONE),
    ({"detector": {"Offline": {"dynp": {}}}}, SEGNEIGH_ONE),
    ({"detector": "fpop"}, {"detector": "fpop"}),
    ({"detector": "fpop", "cost": "L2"}, {"detector": "fpop"}),
    ({"detector": "fpop", "cost": None}, {"detector": "fpop"}),
    ({"detector": {"Offline": {"Fpop": {"stopping": {"pen": 4.0}}}}}, {"detector": "fpop", "stopping": {"pen": 4.0}}),
    ({"detector": "binseg", "stopping": {"KnownK": 3}}, {"detector": "binseg", "stopping": {"n_bkps": 3}}),
    ({"detector": {"Offline": {"BinSeg": {"params_per_segment": 2}}}}, {"detector": "binseg"}),
    # Cost names, those of the explicit form and the pipeline's own spelling.
    ({"detector": "pelt", "cost": "l1median"}, {"cost": "l1_median"}),
    ({"detector": "pelt", "cost": "L1"}, {"cost": "l1_median"}),
    ({"detector": "pelt", "cost": "normal"}, {"cost": "normal"}),
    ({"detector": "pelt", "cost": "NormalFullCov"}, {"cost": "normal_full_cov"}),
    ({"detector": "segneigh", "cost": "rank", "stopping": {"KnownK": 3}},
     {"detector": "segneigh", "cost": "rank", "stopping": {"n_bkps": 3}}),
    ({"detector": "pelt", "cost": "cosine"}, {"cost": "cosine"}),
    # Stopping in both forms, and the top level winning over the detector's.
    ({"detector": "pelt", "stopping": {"n_bkps": 2}}, {"stopping": {"n_bkps": 2}}),
    ({"detector": "pelt", "stopping": {"pen": 30.0, "n_bkps": None}}, {"stopping": {"pen": 30.0}}),
    ({"detector": "pelt", "stopping": {"KnownK": 3}}, {"stopping": {"n_bkps": 3}}),
    ({"detector": {"kind": "pelt", "stopping": {"pen": 5.0}}, "stopping": {"KnownK": 3}},
     {"stopping": {"n_bkps": 3}}),
    ({"detector": {"kind": "pelt", "stopping": {"KnownK": 2}}}, {"stopping": {"n_bkps": 2}}),
    ({"detector": "pelt", "stopping": {"Penalized": {"Manual": 10}}}, {"stopping": {"pen": 10.0}}),
    ({"detector": "pelt", "stopping": {"Penalized": 10.0}}, {"stopping": {"pen": 10.0}}),
    ({"detector": "pelt", "stopping": {"Penalized": Number(10.0)}}, {"stopping": {"pen": 10.0}}),
    ({"detector": "pelt", "stopping": {"Penalized": "AIC"}}, {"stopping": {"penalty": "aic"}}),
    ({"detector": "pelt", "stopping": {"Penalized": "bic"}}, {"stopping": {"penalty": "bic"}}),
    ({"detector": "pelt", "stopping": {"Penalized": True}}, {"stopping": {"pen": 1.0}}),
    # Constraints and preprocessing reach the run.
    ({"detector": "binseg", "stopping": {"KnownK": 3}, "constraints": {"min_segment_len": 5, "jump": 5}},
     {"detector": "binseg", "stopping": {"n_bkps": 3}, "constraints": {"min_segment_len": 5, "jump": 5}}),
    ({"detector": "pelt", "constraints": {"candidate_splits": [50, 100, 150]}},
     {"constraints": {"candidate_splits": [50, 100, 150]}}),
    ({"detector": "pelt", "preprocess": {"winsorize": {}, "robust_scale": {}}},
     {"preprocess": {"winsorize": {}, "robust_scale": {}}}),
    ({"detector": "pelt", "preprocess": {"detrend": None}}, {}),
]


@pytest.mark.parametrize("pipeline, explicit", ACCEPTED)
def test_accepted_forms_run_like_the_explicit_options(pipeline, explicit):
    a = detect_offline(X, pipeline=pipeline)
    b = detect_offline(X, **explicit)
    assert a.breakpoints == b.breakpoints
    assert a.change_points == b.change_points
    assert a.diagnostics.algorithm == b.diagnostics.algorithm
    assert a.diagnostics.cost_model == b.diagnostics.cost_model
    assert a.breakpoints[-1] == len(X)


def test_plain_pipeline_runs_pelt_l2_bic_with_the_model_default():
    result = detect_offline(X, pipeline={"detector": "pelt"})
    assert result.change_points == TRUTH
    assert result.diagnostics.algorithm == "pelt"
    assert result.diagnostics.cost_model == "l2_mean"
    (note,) = notes_matching(result, "stopping=")
    assert re.fullmatch(r"stopping=Penalized\(BIC\), beta=[0-9.]+, params_per_segment=2 \(model_default\)", note)


def test_detector_settings_reach_the_detector():
    result = detect_offline(X, pipeline={"detector": {"kind": "pelt", "params_per_segment": 5}})
    (note,) = notes_matching(result, "stopping=")
    assert note.endswith("params_per_segment=5 (config_override)")
    # BinSeg's default is 0, the cost model's own count.
    result = detect_offline(X, pipeline={"detector": "binseg", "cost": "normal"})
    (note,) = notes_matching(result, "stopping=")
    assert note.endswith("(model_default_auto)")


def test_pipeline_results_carry_no_preprocessing_notes():
    pre = {"winsorize": {"lower_quantile": 0.05, "upper_quantile": 0.95}}
    a = detect_offline(X, pipeline={"detector": "pelt", "preprocess": pre})
    b = detect_offline(X, preprocess=pre)
    assert not [n for n in a.diagnostics.notes if n.startswith("preprocess:")]
    assert notes_matching(b, "preprocess:winsorize")
    assert a.breakpoints == b.breakpoints


def test_repro_mode_diagnostics_flag_and_input_notes():
    x = np.asfortranarray(mean_shift_series(d=2)[0])
    result = detect_offline(x, pipeline={"detector": "pelt"}, repro_mode="Strict", return_diagnostics=False)
    assert result.diagnostics.repro_mode == "strict"
    assert result.diagnostics.warnings == []
    assert result.diagnostics.notes == ["input: copied from F-contiguous to C-contiguous layout"]
    assert result.change_points == TRUTH


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"detector": "PELT", "cost": "L2"}, {"stopping": None, "constraints": None, "preprocess": None},
     {"repro_mode": "fast", "return_diagnostics": False}],
)
def test_default_explicit_arguments_are_accepted_beside_a_pipeline(kwargs):
    result = detect_offline(X, pipeline={"detector": "pelt"}, **kwargs)
    assert result.change_points == TRUTH


# ---- refused dictionaries --------------------------------------------------------------

NOT_BOTH = (
    "detect_offline accepts either pipeline=... or explicit detector/cost/constraints/stopping/preprocess "
    "arguments, not both"
)
KIND = ("unsupported pipeline.detector.kind '{}'; expected one of: 'pelt', 'binseg', 'fpop', 'segneigh' "
        "(aliases: 'seg_neigh', 'dynp'), 'wbs'")
VARIANT = ("unsupported pipeline.detector['Offline'] variant '{}'; expected one of: 'Pelt', 'BinSeg', 'Fpop', "
           "'SegNeigh', 'Wbs'")
VEXIL_ONE_KEY = "pipeline.detector vexil form must contain exactly one key: 'Offline' or 'Online'"
OFFLINE_ONE_KEY = ("pipeline.detector['Offline'] must contain exactly one key: 'Pelt', 'BinSeg', 'Fpop', "
                   "'SegNeigh', or 'Wbs'")
VEXIL_FORM = ("unsupported pipeline.detector vexil form; expected one of: {'Offline': {...}} or "
              "{'Online': {...}}")
COST = ("unsupported pipeline.cost '{}'; expected one of: 'cosine', 'l1_median', 'l2', 'normal', "
        "'normal_full_cov', 'nig', 'rank', 'none'")
COST_NONE = ("detect_offline requires pipeline.cost to be one of: 'cosine', 'l1_median', 'l2', 'normal', "
             "'normal_full_cov', 'nig', 'rank'")
STOP_ONE_KEY = "pipeline.stopping vexil form must have exactly one key: 'KnownK', 'Penalized', or 'PenaltyPath'"
STOP_KEY = "unsupported pipeline.stopping vexil key '{}'; expected one of: 'KnownK', 'Penalized', 'PenaltyPath'"
PENALTY_TEXT = "unsupported penalty '{}'; expected one of: 'bic', 'aic', or {{'Manual': <positive-float>}}"
PENALTY_TYPE = "penalty must be 'bic', 'aic', a positive float, or {'Manual': <positive-float>}"


def pelt_with(stopping):
    return {"detector": "pelt", "stopping": stopping}


def penalized(value):
    return pelt_with({"Penalized": value})


REFUSED = [
    # the outer dictionary
    ([1, 2], TypeError, "pipeline must be a dict"),
    ({}, ValueError, "pipeline requires key 'detector' with a valid value"),
    ({"Detector": "pelt"}, ValueError, "unsupported pipeline key 'Detector'"),
    ({"detector": "pelt", "foo": 1}, ValueError, "unsupported pipeline key 'foo'"),
    # repro_mode is a keyword beside the dictionary, never inside it
    ({"detector": "pelt", "repro_mode": "strict"}, ValueError, "unsupported pipeline key 'repro_mode'"),
    ({1: "x", "detector": "pelt"}, TypeError, "pipeline keys must be strings"),
    # Keys are checked before the detector is read.
    ({"detector": "nope", "foo": 1}, ValueError, "unsupported pipeline key 'foo'"),
    # the detector
    ({"detector": None}, TypeError, "pipeline.detector must be a string or dict"),
    ({"detector": 3}, TypeError, "pipeline.detector must be a string or dict"),
    ({"detector": "Sgd"}, ValueError, KIND.format("Sgd")),
    ({"detector": {"kind": 1}}, TypeError, "pipeline.detector.kind must be a string"),
    ({"detector": {"kind": "nope", "bad": 1}}, ValueError, KIND.format("nope")),
    ({"detector": {"kind": "segneigh", "params_per_segment": 2}}, ValueError,
     "unsupported pipeline.detector key 'params_per_segment' for detector kind='segneigh'"),
    ({"detector": {"Offline": {"SegNeigh": {"params_per_segment": 2}}}}, ValueError,
     "unsupported pipeline.detector['Offline']['SegNeigh'] key 'params_per_segment' for detector kind='segneigh'"),
    ({"detector": {"Offline": {"dynp": {"Stopping": 2}}}}, ValueError,
     "unsupported pipeline.detector['Offline']['SegNeigh'] key 'Stopping' for detector kind='segneigh'"),
    ({"detector": {"kind": "pelt", "seed": 1}}, ValueError,
     "unsupported pipeline.detector key 'seed' for detector kind='pelt'"),
    ({"detector": {"kind": "fpop", "num_intervals": 1}}, ValueError,
     "unsupported pipeline.detector key 'num_intervals' for detector kind='fpop'"),
    ({"detector": {"kind": "binseg", 5: 1}}, TypeError, "pipeline.detector keys must be strings"),
    ({"detector": {"Offline": {"BinSeg": {5: 1}}}}, TypeError,
     "pipeline.detector['Offline']['BinSeg'] keys must be strings"),
    # The first offending item in iteration order is reported.
    ({"detector": {"kind": "pelt", "bogus": 1, "params_per_segment": "x"}}, ValueError,
     "unsupported pipeline.detector key 'bogus' for detector kind='pelt'"),
    ({"detector": {"kind": "pelt", "params_per_segment": "x", "bogus": 1}}, TypeError, None),
    ({"detector": {"kind": "pelt", "params_per_segment": -1}}, OverflowError, None),
    ({"detector": {"kind": "pelt", "cancel_check_every": None}}, TypeError, None),
    ({"detector": {"kind": "pelt", "cancel_check_every": 1.5}}, TypeError, None),
    ({"detector": {"kind": "pelt", "stopping": None}}, TypeError, "pipeline.stopping must be a dict"),
    ({"detector": {"kind": "wbs", "interval_strategy": "grid"}}, ValueError,
     "unsupported pipeline.detector.interval_strategy 'grid'; expected one of: 'random', 'deterministic_grid', "
     "'stratified'"),
    ({"detector": {"kind": "wbs", "interval_strategy": 1}}, TypeError,
     "pipeline.detector.interval_strategy must be a string"),
    # The tagged form keeps the words of the kind form here.
    ({"detector": {"Offline": {"Wbs": {"interval_strategy": None}}}}, TypeError,
     "pipeline.detector.interval_strategy must be a string"),
    ({"detector": {"Offline": {"WBS": {"max_depth": 3}}}}, ValueError,
     "unsupported pipeline.detector['Offline']['Wbs'] key 'max_depth' for detector kind='wbs'"),
    ({"detector": {"kind": "wbs", "num_intervals": -2}}, OverflowError, None),
    ({"detector": {"kind": "wbs", "seed": "3"}}, TypeError, None),
    ({"detector": "wbs", "seed": -1}, TypeError, "pipeline.seed must be an integer when provided"),
    # the tagged detector
    ({"detector": {}}, ValueError, VEXIL_ONE_KEY),
    ({"detector": {"Offline": {}, "Online": {}}}, ValueError, VEXIL_ONE_KEY),
    ({"detector": {"Online": {}}}, ValueError, "detect_offline does not accept online pipeline detectors"),
    ({"detector": {"Online": None}}, ValueError, "detect_offline does not accept online pipeline detectors"),
    ({"detector": {"offline": {"Pelt": {}}}}, ValueError, VEXIL_FORM),
    ({"detector": {1: {}}}, ValueError, VEXIL_FORM),
    ({"detector": {"Offline": None}}, TypeError, "pipeline.detector['Offline'] must be a dict"),
    ({"detector": {"Offline": {}}}, ValueError, OFFLINE_ONE_KEY),
    ({"detector": {"Offline": {"Pelt": {}, "Fpop": {}}}}, ValueError, OFFLINE_ONE_KEY),
    ({"detector": {"Offline": {1: {}}}}, TypeError, "pipeline.detector['Offline'] keys must be strings"),
    ({"detector": {"Offline": {"Pelt": 1}}}, TypeError, "pipeline.detector['Offline']['Pelt'] must be a dict"),
    ({"detector": {"Offline": {"pelt": None}}}, TypeError, "pipeline.detector['Offline']['pelt'] must be a dict"),
    # The value's type is checked before the variant name.
    ({"detector": {"Offline": {"Foo": 1}}}, TypeError, "pipeline.detector['Offline']['Foo'] must be a dict"),
    ({"detector": {"Offline": {"Foo": {}}}}, ValueError, VARIANT.format("Foo")),
    ({"detector": {"Offline": {"seg_neigh": {}}}}, ValueError, VARIANT.format("seg_neigh")),
    # the cost
    ({"detector": "pelt", "cost": 2}, TypeError, "pipeline.cost must be a string"),
    ({"detector": "pelt", "cost": "ar"}, ValueError, COST.format("ar")),
    ({"detector": "pelt", "cost": "Gaussian"}, ValueError, COST.format("Gaussian")),
    ({"detector": "pelt", "cost": "none"}, ValueError, COST_NONE),
    ({"detector": "fpop", "cost": "NONE"}, ValueError, COST_NONE),
    ({"detector": "fpop", "cost": "rank"}, ValueError, "pipeline.detector='fpop' requires pipeline.cost='l2'"),
    ({"detector": {"Offline": {"Fpop": {}}}, "cost": "nig"}, ValueError,
     "pipeline.detector='fpop' requires pipeline.cost='l2'"),
    # The detector is read before the cost.
    ({"cost": "ar", "detector": "nope"}, ValueError, KIND.format("nope")),
    # constraints: a present None is not absent here
    ({"detector": "pelt", "constraints": None}, TypeError, "constraints must be a dict"),
    ({"detector": "pelt", "constraints": {"jmp": 1}}, ValueError, "unsupported constraints key 'jmp'"),
    ({"detector": "pelt", "cost": "ar", "constraints": None}, ValueError, COST.format("ar")),
    # stopping, flat form: the explicit reader with its own words
    (pelt_with({"n_bkps": None}), ValueError, "stopping requires one of n_bkps, pen, or penalty"),
    (pelt_with({"n_bkps": 2, "KnownK": 3}), ValueError, "unsupported stopping key 'KnownK'"),
    (pelt_with({"pen": -1.0}), ValueError, "stopping.pen must be finite and > 0.0; got -1"),
    # stopping, tagged form
    (pelt_with([]), TypeError, "pipeline.stopping must be a dict"),
    (pelt_with({}), ValueError, STOP_ONE_KEY),
    (pelt_with({"KnownK": 1, "Penalized": "bic"}), ValueError, STOP_ONE_KEY),
    (pelt_with({1: 2}), TypeError, "pipeline.stopping keys must be strings"),
    (pelt_with({"knownk": 2}), ValueError, STOP_KEY.format("knownk")),
    (pelt_with({"KnownK": 0}), ValueError, "pipeline.stopping['KnownK'] must be >= 1"),
    (pelt_with({"KnownK": 2.0}), TypeError, "pipeline.stopping['KnownK'] must be an integer"),
    (pelt_with({"KnownK": -1}), TypeError, "pipeline.stopping['KnownK'] must be an integer"),
    (pelt_with({"KnownK": "2"}), TypeError, "pipeline.stopping['KnownK'] must be an integer"),
    (pelt_with({"KnownK": 2**64}), TypeError, "pipeline.stopping['KnownK'] must be an integer"),
    (pelt_with({"PenaltyPath": []}), ValueError, "pipeline.stopping['PenaltyPath'] must not be empty"),
    (pelt_with({"PenaltyPath": ("bic",)}), TypeError, "pipeline.stopping['PenaltyPath'] must be a list"),
    (pelt_with({"PenaltyPath": ["bic", "hqc", None]}), ValueError, PENALTY_TEXT.format("hqc")),
    (pelt_with({"PenaltyPath": ["bic", None, "hqc"]}), TypeError, PENALTY_TYPE),
    # A stopping inside the detector speaks of pipeline.stopping too.
    ({"detector": {"kind": "pelt", "stopping": {"KnownK": 0}}}, ValueError,
     "pipeline.stopping['KnownK'] must be >= 1"),
    # penalty values
    (penalized("2.5"), ValueError, PENALTY_TEXT.format("2.5")),
    (penalized("hqc"), ValueError, PENALTY_TEXT.format("hqc")),
    (penalized(0), ValueError, "manual penalty value must be finite and > 0.0; got 0"),
    (penalized(-1.5), ValueError, "manual penalty value must be finite and > 0.0; got -1.5"),
    (penalized(float("nan")), ValueError, "manual penalty value must be finite and > 0.0; got NaN"),
    (penalized(float("inf")), ValueError, "manual penalty value must be finite and > 0.0; got inf"),
    (penalized(False), ValueError, "manual penalty value must be finite and > 0.0; got 0"),
    (penalized({}), ValueError, "penalty dict form must contain exactly one key: 'Manual'"),
    (penalized({"Manual": 1.0, "x": 1}), ValueError, "penalty dict form must contain exactly one key: 'Manual'"),
    (penalized({1: 1.0}), TypeError, "penalty dict keys must be strings"),
    (penalized({"manual": 1.0}), ValueError, "unsupported penalty dict key 'manual'; expected 'Manual'"),
    (penalized({"Manual": "1.0"}), TypeError, "penalty['Manual'] must be a positive float"),
    (penalized({"Manual": None}), TypeError, "penalty['Manual'] must be a positive float"),
    (penalized({"Manual": 0.0}), ValueError, "penalty['Manual'] must be finite and > 0.0; got 0"),
    (penalized({"Manual": -0.0}), ValueError, "penalty['Manual'] must be finite and > 0.0; got -0"),
    (penalized({"Manual": float("-inf")}), ValueError, "penalty['Manual'] must be finite and > 0.0; got -inf"),
    (penalized(None), TypeError, PENALTY_TYPE),
    (penalized([1.0]), TypeError, PENALTY_TYPE),
    (penalized(10**400), TypeError, PENALTY_TYPE),
    # seed
    ({"detector": "pelt", "seed": 3}, ValueError, "pipeline.seed is only supported for detector='wbs'"),
    ({"detector": "segneigh", "seed": 0}, ValueError, "pipeline.seed is only supported for detector='wbs'"),
    ({"detector": "pelt", "seed": -1}, TypeError, "pipeline.seed must be an integer when provided"),
    ({"detector": "pelt", "seed": 1.5}, TypeError, "pipeline.seed must be an integer when provided"),
    ({"detector": "pelt", "seed": "7"}, TypeError, "pipeline.seed must be an integer when provided"),
    ({"detector": "pelt", "seed": 2**64}, TypeError, "pipeline.seed must be an integer when provided"),
    # The stopping is read before the seed, the seed before the preprocessing.
    ({"detector": "pelt", "seed": -1, "stopping": {}}, ValueError, STOP_ONE_KEY),
    ({"detector": "pelt", "seed": 3, "preprocess": 1}, ValueError,
     "pipeline.seed is only supported for detector='wbs'"),
    # preprocess: the explicit reader, which also validates
    ({"detector": "pelt", "preprocess": 1}, TypeError, "preprocess must be a dict"),
    ({"detector": "pelt", "preprocess": {"detrend": {"method": "polynomial", "degree": 4}}}, ValueError,
     "DetrendMethod::Polynomial degree must be in 1..=3, got 4"),
]


@pytest.mark.parametrize("pipeline, exc_type, message", REFUSED)
def test_refused_dictionaries(pipeline, exc_type, message):
    check_raises(exc_type, message, pipeline)


def test_none_values_count_as_absent_except_constraints():
    result = detect_offline(X, pipeline={"detector": "pelt", "stopping": None, "cost": None, "seed": None,
                                         "preprocess": None})
    assert result.change_points == TRUTH


@pytest.mark.parametrize(
    "kwargs",
    [{"detector": "binseg"}, {"cost": "rank"}, {"stopping": {}}, {"constraints": {}}, {"preprocess": {}},
     {"detector": "wbs"}],
)
def test_pipeline_and_explicit_options_together_are_refused(kwargs):
    check_raises(ValueError, NOT_BOTH, {"detector": "pelt"}, **kwargs)


def test_input_and_repro_mode_come_before_the_dictionary():
    check_raises(ValueError, "expected shape (n,) or (n, d), got ndim=0", [1, 2], x="abc")
    check_raises(ValueError, "unsupported repro_mode 'exact'; expected one of: 'fast', 'balanced', 'strict'",
                 {"detector": "nope"}, x="abc", repro_mode="exact")


def test_the_dictionary_is_not_changed():
    pipeline = {"detector": {"kind": "pelt", "stopping": {"pen": 5.0}}, "stopping": {"KnownK": 3},
                "constraints": {"jump": 1}}
    before = repr(pipeline)
    detect_offline(X, pipeline=pipeline)
    assert repr(pipeline) == before


# ---- refusals of the run ----------------------------------------------------------------

RUN_REFUSED = [
    ({"detector": {"kind": "pelt", "params_per_segment": 0}}, ValueError,
     "PeltConfig.params_per_segment must be >= 1; got 0"),
    ({"detector": {"kind": "fpop", "params_per_segment": 0}}, ValueError,
     "FpopConfig.params_per_segment must be >= 1; got 0"),
    ({"detector": "binseg", "stopping": {"PenaltyPath": ["bic", "aic"]}}, NotImplementedError,
     "BinSeg penalty sweep is deferred for this issue; got PenaltyPath of length 2"),
    ({"detector": "wbs", "stopping": {"PenaltyPath": ["bic"]}}, NotImplementedError,
     "WBS penalty sweep is deferred for this issue; got PenaltyPath of length 1"),
    ({"detector": {"kind": "wbs", "num_intervals": 0}}, ValueError,
     "WbsConfig.num_intervals must be >= 1 when provided; got 0"),
    ({"detector": {"kind": "wbs", "params_per_segment": 0}}, ValueError,
     "WbsConfig.params_per_segment must be >= 1; got 0"),
    ({"detector": "pelt", "constraints": {"candidate_splits": [50, 250]}}, ValueError,
     "constraints.candidate_splits[1] must satisfy 0 < split < n; got split=250, n=200"),
]


@pytest.mark.parametrize("pipeline, exc_type, message", RUN_REFUSED)
def test_refusals_of_the_run(pipeline, exc_type, message):
    check_raises(exc_type, message, pipeline)


def test_constraints_fail_before_the_detector_configuration():
    with pytest.raises(ValueError) as a:
        detect_offline(X, pipeline={"detector": {"kind": "pelt", "params_per_segment": 0},
                                    "constraints": {"jump": 0}})
    with pytest.raises(ValueError) as b:
        detect_offline(X, constraints={"jump": 0})
    assert str(a.value) == str(b.value)


# ---- penalty paths ------------------------------------------------------------------------

@pytest.mark.parametrize("detector", ["pelt", "fpop", "segneigh"])
def test_penalty_path_runs_on_the_exact_detectors(detector):
    path = ["bic", "AIC", 2, {"Manual": 0.5}]
    result = detect_offline(X, pipeline={"detector": detector, "stopping": {"PenaltyPath": path},
                                         "constraints": {"max_change_points": 10}})
    # The first penalty of the path gives the primary answer.
    first = detect_offline(X, pipeline={"detector": detector, "stopping": {"Penalized": "bic"},
                                        "constraints": {"max_change_points": 10}})
    assert result.breakpoints == first.breakpoints
    assert result.change_points == TRUTH
    assert any("PenaltyPath" in note for note in result.diagnostics.notes)


PATH_NOTE = re.compile(r"penalty_path\[(\d+)\]: penalty=[^ ]+, beta=([^,]+), params_per_segment=[^,]+, "
                       r"change_count=(\d+), objective=([^,]+)(?:, penalized_objective=(.+))?")


def alone_objective(result):
    """The penalized objective of a run with one penalty: segment
    neighbourhood's `selected_penalized_objective` (its `final_objective` is
    the segment costs), the `final_objective` of the others."""
    notes = notes_matching(result, "selected_penalized_objective=") or notes_matching(result, "final_objective=")
    return float(re.match(r"\w+=([^,]+)", notes[0]).group(1))


@pytest.mark.parametrize("detector", ["pelt", "fpop", "segneigh"])
def test_penalty_path_notes_give_each_penalty_its_own_count_and_objective(detector):
    path = [20.0, 0.02, "aic", "bic", 1e6]   # the counts differ from one penalty to the next
    result = detect_offline(X, pipeline={"detector": detector, "stopping": {"PenaltyPath": path}})
    notes = notes_matching(result, "penalty_path[")
    assert len(notes) == len(path)
    counts = []
    for index, (penalty, note) in enumerate(zip(path, notes)):
        match = PATH_NOTE.fullmatch(note)
        assert match and int(match.group(1)) == index, note
        beta, count, objective = float(match.group(2)), int(match.group(3)), float(match.group(4))
        alone = detect_offline(X, pipeline={"detector": detector, "stopping": {"Penalized": penalty}})
        assert count == len(alone.change_points)
        if detector == "segneigh":
            # the segment costs, and the penalized objective beside them
            penalized = float(match.group(5))
            assert penalized == pytest.approx(objective + beta * count, rel=1e-12)
        else:
            penalized = objective
        assert penalized == pytest.approx(alone_objective(alone), rel=1e-12)
        counts.append(count)
    assert len(set(counts)) >= 3 and counts[-1] == 0
    # only the first penalty's breakpoints come back
    first = detect_offline(X, pipeline={"detector": detector, "stopping": {"Penalized": path[0]}})
    assert result.breakpoints == first.breakpoints


def test_segneigh_answers_one_change_point_by_default_in_the_dictionary_and_bic_explicitly():
    piped = detect_offline(X, pipeline={"detector": "segneigh"})
    assert notes_matching(piped, "stopping=KnownK(1)") and len(piped.change_points) == 1
    explicit = detect_offline(X, detector="segneigh")
    assert notes_matching(explicit, "stopping=Penalized(BIC)") and explicit.change_points == TRUTH


# ---- NIG ----------------------------------------------------------------------------------

@pytest.mark.parametrize("detector", ["pelt", "binseg", "segneigh"])
def test_nig_cost_end_to_end(detector):
    result = detect_offline(X, pipeline={"detector": detector, "cost": "NIG", "stopping": {"KnownK": 3}})
    assert result.diagnostics.cost_model == "nig_marginal"
    assert result.change_points == TRUTH


# ---- WBS ----------------------------------------------------------------------------------

def interval_note(result):
    (note,) = notes_matching(result, "interval_strategy=")
    return note


@pytest.mark.parametrize(
    "pipeline, seed, strategy",
    [
        ({"detector": "wbs"}, 0, "Random"),
        ({"detector": "WBS", "seed": 7}, 7, "Random"),
        # The pipeline's seed wins over the detector's own.
        ({"detector": {"kind": "wbs", "seed": 3}, "seed": 7}, 7, "Random"),
        ({"detector": {"kind": "wbs", "seed": 3}}, 3, "Random"),
        ({"detector": {"kind": "wbs", "seed": 3}, "seed": None}, 3, "Random"),
        ({"detector": {"Offline": {"wbs": {"interval_strategy": "Deterministic_Grid", "num_intervals": None}}}},
         0, "DeterministicGrid"),
        ({"detector": {"kind": "wbs", "interval_strategy": "deterministicgrid"}}, 0, "DeterministicGrid"),
        ({"detector": {"kind": "wbs", "interval_strategy": "STRATIFIED", "num_intervals": 300}}, 0, "Stratified"),
    ],
)
def test_wbs_end_to_end(pipeline, seed, strategy):
    result = detect_offline(X, pipeline=dict(pipeline, stopping={"KnownK": 3}))
    diag = result.diagnostics
    assert diag.algorithm == "wbs"
    assert diag.cost_model == "l2_mean"
    assert diag.seed == seed
    assert interval_note(result).startswith(f"interval_strategy={strategy}, ")
    assert result.change_points == TRUTH


def test_wbs_seed_decides_the_intervals():
    pipeline = {"detector": {"kind": "wbs", "num_intervals": 20}, "stopping": {"KnownK": 3}}
    a = detect_offline(X, pipeline=dict(pipeline, seed=1))
    b = detect_offline(X, pipeline=dict(pipeline, seed=1))
    assert a.breakpoints == b.breakpoints
    assert a.diagnostics.notes == b.diagnostics.notes
    assert interval_note(a) == "interval_strategy=Random, requested_intervals=20, effective_intervals=20"
    # Another seed draws other intervals, so the search sees other windows.
    others = [detect_offline(X, pipeline=dict(pipeline, seed=s)).diagnostics.notes for s in range(2, 6)]
    assert any(n != a.diagnostics.notes for n in others)


def test_wbs_over_nig_with_a_penalty():
    result = detect_offline(X, pipeline={"detector": "wbs", "cost": "nig", "seed": 11})
    assert result.diagnostics.algorithm == "wbs"
    assert result.diagnostics.cost_model == "nig_marginal"
    assert result.change_points == TRUTH
    (note,) = notes_matching(result, "stopping=Penalized(BIC)")
    assert note.endswith("params_per_segment=3 (model_default)")
