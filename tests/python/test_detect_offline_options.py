"""The options of detect_offline: argument types, names, the stopping,
constraints and preprocess dictionaries, and the order in which their faults
are reported. Every case here fails before any detection runs."""

import collections
import inspect

import numpy as np
import pytest

import lunor._lunor_native as native
from lunor import detect_offline

X = np.r_[np.zeros(40), np.full(40, 5.0)] + np.tile([0.1, -0.1], 40)

# Marks a message set by the interpreter's own conversion: only the type is
# part of the contract.
ANY = object()


def check_raises(exc_type, message, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        detect_offline(*args, **kwargs)
    assert type(info.value) is exc_type, f"{type(info.value).__name__}: {info.value}"
    if message is not ANY:
        assert str(info.value) == message
        assert info.value.args == (message,)


# ---- the function itself ---------------------------------------------------------


def test_signature_and_docstring():
    sig = inspect.signature(detect_offline)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == [
        "x", "pipeline", "detector", "cost", "constraints", "stopping", "preprocess", "repro_mode",
        "return_diagnostics",
    ]
    assert params[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[1:])
    assert [p.default for p in params[1:]] == [None, "pelt", "l2", None, None, None, "balanced", True]
    assert detect_offline.__doc__ == "Low-level power-user API for fully-specified offline detection."
    assert detect_offline.__module__ == "lunor._lunor_native"
    assert detect_offline.__self__ is native


def test_registered_after_the_classes_and_before_smoke_detect():
    names = native.__all__
    assert names[-2:] == ["detect_offline", "smoke_detect"]
    assert names.index("OfflineChangePointResult") < names.index("detect_offline")
    assert native.detect_offline is detect_offline


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),  # x missing
        ((X, "pelt"), {}),  # detector is keyword-only
        ((X,), {"detectr": "pelt"}),
        ((X,), {"x": X}),
    ],
    ids=["missing-x", "second-positional", "unknown-keyword", "duplicate-x"],
)
def test_argument_binding_errors(args, kwargs):
    check_raises(TypeError, ANY, *args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"detector": None}, "detector"),
        ({"detector": 3}, "detector"),
        ({"cost": None}, "cost"),
        ({"cost": b"l2"}, "cost"),
        ({"repro_mode": None}, "repro_mode"),
        ({"return_diagnostics": None}, "return_diagnostics"),
        ({"return_diagnostics": 1}, "return_diagnostics"),
        ({"return_diagnostics": "yes"}, "return_diagnostics"),
        # Several wrong types: the first parameter in signature order is named.
        ({"return_diagnostics": 0, "repro_mode": 1, "cost": 2, "detector": 3}, "detector"),
        ({"return_diagnostics": 0, "repro_mode": 1}, "repro_mode"),
    ],
)
def test_wrong_argument_types_name_the_parameter(kwargs, name):
    with pytest.raises(TypeError) as info:
        detect_offline(X, **kwargs)
    assert str(info.value).startswith(f"argument '{name}': ")


# ---- names ------------------------------------------------------------------------------

DETECTOR_MESSAGE = (
    "unsupported detector '{}'; expected one of: 'pelt', 'binseg', 'fpop', 'segneigh' "
    "(aliases: 'seg_neigh', 'dynp')"
)
MODEL_MESSAGE = (
    "unsupported model '{}'; expected one of: 'cosine', 'l1_median', 'l2', 'normal', 'normal_full_cov', 'rank'"
)
REPRO_MESSAGE = "unsupported repro_mode '{}'; expected one of: 'fast', 'balanced', 'strict'"


@pytest.mark.parametrize("name", ["wbs", "PELT ", "", "pelt\0", "Pélt"])
def test_unsupported_detector_names(name):
    check_raises(ValueError, DETECTOR_MESSAGE.format(name), X, detector=name)


@pytest.mark.parametrize("name", ["gaussian", "l2 ", "", "normal-full-cov", "l1median", "L\u0032\u0301"])
def test_unsupported_cost_names(name):
    check_raises(ValueError, MODEL_MESSAGE.format(name), X, cost=name)


@pytest.mark.parametrize("name", ["exact", "STRICT ", ""])
def test_unsupported_repro_modes(name):
    check_raises(ValueError, REPRO_MESSAGE.format(name), X, repro_mode=name)


# ---- the order of the first checks ----------------------------------------------------

NOT_BOTH = (
    "detect_offline accepts either pipeline=... or explicit detector/cost/constraints/stopping/preprocess "
    "arguments, not both"
)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"detector": "binseg"},
        {"cost": "rank"},
        {"stopping": {}},
        {"constraints": {}},
        {"preprocess": {}},
        # The not-both check comes before the repro_mode and the series.
        {"detector": "segneigh", "repro_mode": "exact"},
    ],
)
def test_pipeline_with_explicit_options_is_refused(kwargs):
    check_raises(ValueError, NOT_BOTH, X, pipeline={"detector": "pelt"}, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"detector": "PELT", "cost": "L2"},
        {"stopping": None, "constraints": None, "preprocess": None},
        {"repro_mode": "fast", "return_diagnostics": False},
    ],
)
def test_pipeline_form_accepts_default_explicit_options(kwargs):
    result = detect_offline(X, pipeline={"detector": "pelt"}, **kwargs)
    assert result.diagnostics.algorithm == "pelt"
    assert result.change_points == [40]


def test_repro_mode_is_checked_before_the_series():
    check_raises(ValueError, REPRO_MESSAGE.format("exact"), "not a series", repro_mode="exact")


def test_series_is_checked_before_the_pipeline_and_the_explicit_options():
    message = "expected shape (n,) or (n, d), got ndim=0"
    check_raises(ValueError, message, "abc", pipeline=[1, 2])
    check_raises(ValueError, message, "abc", detector="wbs", cost="gaussian", stopping=5)
    check_raises(TypeError, "expected float32 or float64, got <U1", ["a", "b"], detector="wbs")


def test_explicit_options_are_checked_in_order():
    # detector, cost, constraints, stopping, preprocess
    bad = {"detector": "wbs", "cost": "gaussian", "constraints": 1, "stopping": 1, "preprocess": 1}
    expected = [
        (ValueError, DETECTOR_MESSAGE.format("wbs")),
        (ValueError, MODEL_MESSAGE.format("gaussian")),
        (TypeError, "constraints must be a dict"),
        (TypeError, "stopping must be a dict"),
        (TypeError, "preprocess must be a dict"),
    ]
    for key, (exc_type, message) in zip(list(bad), expected):
        check_raises(exc_type, message, X, **bad)
        del bad[key]


def test_preprocess_error_comes_before_the_fpop_cost_check():
    # fpop with rank is refused only once the detection starts; the preprocess
    # dictionary is refused while the arguments are read.
    check_raises(
        ValueError,
        "DetrendMethod::Polynomial degree must be in 1..=3, got 4",
        X,
        detector="fpop",
        cost="rank",
        preprocess={"detrend": {"method": "polynomial", "degree": 4}},
    )


# ---- stopping -------------------------------------------------------------------------------

STOPPING_ERRORS = [
    ("x", TypeError, "stopping must be a dict"),
    ([("pen", 1.0)], TypeError, "stopping must be a dict"),
    ({1: 2}, TypeError, "stopping keys must be strings"),
    ({"Pen": 1}, ValueError, "unsupported stopping key 'Pen'"),
    ({"pen ": 1}, ValueError, "unsupported stopping key 'pen '"),
    ({}, ValueError, "stopping requires one of n_bkps, pen, or penalty"),
    ({"n_bkps": None, "pen": None}, ValueError, "stopping requires one of n_bkps, pen, or penalty"),
    ({"penalty": None}, TypeError, "stopping.penalty must be 'bic', 'aic', or a positive float"),
    ({"penalty": [1.0]}, TypeError, "stopping.penalty must be 'bic', 'aic', or a positive float"),
    ({"penalty": "1.5"}, ValueError, "unsupported stopping.penalty '1.5'; expected 'bic', 'aic', or a positive float"),
    ({"penalty": "Bic "}, ValueError, "unsupported stopping.penalty 'Bic '; expected 'bic', 'aic', or a positive float"),
    ({"penalty": 0.0}, ValueError, "stopping.penalty numeric value must be finite and > 0.0; got 0"),
    ({"penalty": -2.5}, ValueError, "stopping.penalty numeric value must be finite and > 0.0; got -2.5"),
    ({"penalty": float("inf")}, ValueError, "stopping.penalty numeric value must be finite and > 0.0; got inf"),
    ({"penalty": False}, ValueError, "stopping.penalty numeric value must be finite and > 0.0; got 0"),
    ({"pen": 0}, ValueError, "stopping.pen must be finite and > 0.0; got 0"),
    ({"pen": float("nan")}, ValueError, "stopping.pen must be finite and > 0.0; got NaN"),
    ({"pen": -1e20}, ValueError, "stopping.pen must be finite and > 0.0; got -100000000000000000000"),
    ({"pen": -1e-9}, ValueError, "stopping.pen must be finite and > 0.0; got -0.000000001"),
    ({"pen": -1, "penalty": "bic"}, ValueError, "stopping accepts at most one of 'pen' or 'penalty'"),
    ({"n_bkps": 2, "pen": 1.5}, ValueError, "stopping requires exactly one of n_bkps or (pen/penalty); got both"),
    ({"n_bkps": 0, "penalty": "bic"}, ValueError, "stopping requires exactly one of n_bkps or (pen/penalty); got both"),
    # pen's range is tested before the combination with n_bkps.
    ({"n_bkps": 2, "pen": -1.0}, ValueError, "stopping.pen must be finite and > 0.0; got -1"),
    ({"n_bkps": 0}, ValueError, "stopping.n_bkps must be >= 1 when provided"),
    ({"n_bkps": False}, ValueError, "stopping.n_bkps must be >= 1 when provided"),
    ({"n_bkps": -1}, OverflowError, ANY),
    ({"n_bkps": 2**64}, OverflowError, ANY),
    ({"n_bkps": 2.0}, TypeError, ANY),
    ({"n_bkps": "2"}, TypeError, ANY),
    ({"pen": "1"}, TypeError, ANY),
    ({"pen": 10**400}, OverflowError, ANY),
    # The entry read first decides.
    ({"foo": 1, "pen": "x"}, ValueError, "unsupported stopping key 'foo'"),
    ({"pen": "x", "foo": 1}, TypeError, ANY),
    ({"penalty": "x", "n_bkps": -1}, ValueError, "unsupported stopping.penalty 'x'; expected 'bic', 'aic', or a positive float"),
]


@pytest.mark.parametrize("stopping, exc_type, message", STOPPING_ERRORS)
def test_stopping_errors(stopping, exc_type, message):
    check_raises(exc_type, message, X, stopping=stopping)


def test_stopping_accepts_only_dicts_and_their_subclasses():
    class Mapping(collections.abc.Mapping):
        def __getitem__(self, key):
            return {"n_bkps": 1}[key]

        def __iter__(self):
            return iter(["n_bkps"])

        def __len__(self):
            return 1

    check_raises(TypeError, "stopping must be a dict", X, stopping=Mapping())
    # A dict subclass is read like a dict.
    check_raises(
        ValueError, "stopping.n_bkps must be >= 1 when provided", X, stopping=collections.OrderedDict(n_bkps=0)
    )


# ---- constraints ---------------------------------------------------------------------------

CACHE_STRING_ONLY_FULL = "constraints.cache_policy as string only supports 'full'; use dict form for other policies"

CONSTRAINTS_ERRORS = [
    (5, TypeError, "constraints must be a dict"),
    ([("jump", 1)], TypeError, "constraints must be a dict"),
    ({1: 1}, TypeError, "constraints keys must be strings"),
    ({"Jump": 2}, ValueError, "unsupported constraints key 'Jump'"),
    ({"jump": None}, TypeError, ANY),
    ({"min_segment_len": None}, TypeError, ANY),
    ({"jump": -1}, OverflowError, ANY),
    ({"jump": 2.0}, TypeError, ANY),
    ({"max_depth": 2**64}, OverflowError, ANY),
    ({"time_budget_ms": "10"}, TypeError, ANY),
    ({"allow_algorithm_fallback": 1}, TypeError, ANY),
    ({"allow_algorithm_fallback": None}, TypeError, ANY),
    ({"candidate_splits": "10"}, TypeError, ANY),
    ({"candidate_splits": 10}, TypeError, ANY),
    ({"candidate_splits": {10, 20}}, TypeError, ANY),
    ({"candidate_splits": [10, -1]}, OverflowError, ANY),
    ({"candidate_splits": [10, 2.5]}, TypeError, ANY),
    ({"cache_policy": None}, TypeError, "constraints.cache_policy must be a string or dict"),
    ({"cache_policy": 3}, TypeError, "constraints.cache_policy must be a string or dict"),
    ({"cache_policy": ["full"]}, TypeError, "constraints.cache_policy must be a string or dict"),
    ({"cache_policy": "budgeted"}, ValueError, CACHE_STRING_ONLY_FULL),
    ({"cache_policy": "APPROXIMATE"}, ValueError, CACHE_STRING_ONLY_FULL),
    ({"cache_policy": "Lru"}, ValueError, "unsupported constraints.cache_policy 'Lru'; expected 'full' or dict with kind"),
    ({"cache_policy": {}}, ValueError, "constraints.cache_policy requires key 'kind' with a valid value"),
    ({"cache_policy": {"kind": None}}, TypeError, "constraints.cache_policy.kind must be a string"),
    ({"cache_policy": {"kind": "budgeted"}}, ValueError, "constraints.cache_policy requires key 'max_bytes' with a valid value"),
    ({"cache_policy": {"kind": "budgeted", "max_bytes": -1}}, TypeError, "constraints.cache_policy.max_bytes must be an integer"),
    ({"cache_policy": {"kind": "budgeted", "max_bytes": None}}, TypeError, "constraints.cache_policy.max_bytes must be an integer"),
    ({"cache_policy": {"kind": "approximate", "max_bytes": 10}}, ValueError, "constraints.cache_policy requires key 'error_tolerance' with a valid value"),
    ({"cache_policy": {"kind": "approximate", "error_tolerance": 0.1}}, ValueError, "constraints.cache_policy requires key 'max_bytes' with a valid value"),
    ({"cache_policy": {"kind": "approximate", "max_bytes": 10, "error_tolerance": "x"}}, TypeError, "constraints.cache_policy.error_tolerance must be a float"),
    ({"cache_policy": {"kind": "lru"}}, ValueError, "unsupported constraints.cache_policy.kind 'lru'; expected one of: 'full', 'budgeted', 'approximate'"),
    ({"degradation_plan": ("disable_uncertainty_bands",)}, TypeError, "constraints.degradation_plan must be a list"),
    ({"degradation_plan": "disable_uncertainty_bands"}, TypeError, "constraints.degradation_plan must be a list"),
    ({"degradation_plan": ["increase_jump"]}, ValueError, "unsupported constraints.degradation_plan step 'increase_jump'"),
    ({"degradation_plan": [3]}, TypeError, "constraints.degradation_plan entries must be strings or dicts with 'kind'"),
    ({"degradation_plan": [None]}, TypeError, "constraints.degradation_plan entries must be strings or dicts with 'kind'"),
    ({"degradation_plan": [{}]}, ValueError, "constraints.degradation_plan step requires key 'kind' with a valid value"),
    ({"degradation_plan": [{"kind": None}]}, TypeError, "constraints.degradation_plan step kind must be a string"),
    ({"degradation_plan": [{"kind": "shrink"}]}, ValueError, "unsupported constraints.degradation_plan step kind 'shrink'"),
    ({"degradation_plan": [{"kind": "increase_jump", "factor": 2}]}, ValueError, "constraints.degradation_plan step requires key 'max_jump' with a valid value"),
    ({"degradation_plan": [{"kind": "increase_jump", "max_jump": 2}]}, ValueError, "constraints.degradation_plan step requires key 'factor' with a valid value"),
    ({"degradation_plan": [{"kind": "increase_jump", "factor": -1, "max_jump": 2}]}, TypeError, "constraints.degradation_plan increase_jump.factor must be an integer"),
    ({"degradation_plan": [{"kind": "increase_jump", "factor": 1, "max_jump": "x"}]}, TypeError, "constraints.degradation_plan increase_jump.max_jump must be an integer"),
    ({"degradation_plan": [{"kind": "switch_cache_policy"}]}, ValueError, "constraints.degradation_plan step requires key 'cache_policy' with a valid value"),
    # The cache policy inside a step keeps the top-level option path.
    ({"degradation_plan": [{"kind": "switch_cache_policy", "cache_policy": "budgeted"}]}, ValueError, CACHE_STRING_ONLY_FULL),
    ({"degradation_plan": [{"kind": "Switch_Cache_Policy", "cache_policy": {"kind": "budgeted"}}]}, ValueError, "constraints.cache_policy requires key 'max_bytes' with a valid value"),
    # Steps are read in list order.
    ({"degradation_plan": ["disable_uncertainty_bands", 7, "bogus"]}, TypeError, "constraints.degradation_plan entries must be strings or dicts with 'kind'"),
    # The entry read first decides.
    ({"foo": 1, "jump": None}, ValueError, "unsupported constraints key 'foo'"),
    ({"jump": None, "foo": 1}, TypeError, ANY),
]


@pytest.mark.parametrize("constraints, exc_type, message", CONSTRAINTS_ERRORS)
def test_constraints_errors(constraints, exc_type, message):
    check_raises(exc_type, message, X, constraints=constraints)


# ---- preprocess -----------------------------------------------------------------------------

PREPROCESS_ERRORS = [
    ("detrend", TypeError, "preprocess must be a dict"),
    ({1: {}}, TypeError, "preprocess keys must be strings"),
    ({"Detrend": {}}, ValueError, "unsupported preprocess key 'Detrend'"),
    ({"scale": None}, ValueError, "unsupported preprocess key 'scale'"),
    ({"detrend": "linear"}, TypeError, "preprocess.detrend must be a dict or None"),
    ({"deseasonalize": 12}, TypeError, "preprocess.deseasonalize must be a dict or None"),
    ({"winsorize": [0.1, 0.9]}, TypeError, "preprocess.winsorize must be a dict or None"),
    ({"robust_scale": True}, TypeError, "preprocess.robust_scale must be a dict or None"),
    ({"detrend": {1: "linear"}}, TypeError, "preprocess.detrend keys must be strings"),
    ({"deseasonalize": {None: 1}}, TypeError, "preprocess.deseasonalize keys must be strings"),
    ({"winsorize": {0: 1}}, TypeError, "preprocess.winsorize keys must be strings"),
    ({"robust_scale": {(): 1}}, TypeError, "preprocess.robust_scale keys must be strings"),
    ({"detrend": {"order": 2}}, ValueError, "unsupported preprocess.detrend key 'order'"),
    ({"deseasonalize": {"Period": 2}}, ValueError, "unsupported preprocess.deseasonalize key 'Period'"),
    ({"winsorize": {"lower": 0.1}}, ValueError, "unsupported preprocess.winsorize key 'lower'"),
    ({"robust_scale": {"epsilon": 0.1}}, ValueError, "unsupported preprocess.robust_scale key 'epsilon'"),
    ({"detrend": {"method": 5}}, TypeError, "preprocess.detrend.method must be a string"),
    ({"detrend": {"method": None}}, TypeError, "preprocess.detrend.method must be a string"),
    ({"detrend": {"method": "linear", "degree": None}}, TypeError, "preprocess.detrend.degree must be an integer"),
    ({"detrend": {"method": "polynomial", "degree": -2}}, TypeError, "preprocess.detrend.degree must be an integer"),
    ({"detrend": {"method": "polynomial", "degree": 2.0}}, TypeError, "preprocess.detrend.degree must be an integer"),
    ({"detrend": {}}, ValueError, "preprocess.detrend requires key 'method' with a valid value"),
    ({"detrend": {"degree": 2}}, ValueError, "preprocess.detrend requires key 'method' with a valid value"),
    ({"detrend": {"method": "linear", "degree": 1}}, ValueError, "preprocess.detrend.method='linear' does not accept key 'degree'"),
    ({"detrend": {"method": "polynomial"}}, ValueError, "preprocess.detrend.method='polynomial' requires key 'degree'"),
    ({"detrend": {"method": "Cubic"}}, ValueError, "unsupported preprocess.detrend.method 'Cubic'; expected one of: 'linear', 'polynomial'"),
    ({"detrend": {"method": "polynomial", "degree": 4}}, ValueError, "DetrendMethod::Polynomial degree must be in 1..=3, got 4"),
    ({"detrend": {"method": "POLYNOMIAL", "degree": 0}}, ValueError, "DetrendMethod::Polynomial degree must be in 1..=3, got 0"),
    ({"deseasonalize": {}}, ValueError, "preprocess.deseasonalize requires key 'method' with a valid value"),
    ({"deseasonalize": {"period": 3}}, ValueError, "preprocess.deseasonalize requires key 'method' with a valid value"),
    ({"deseasonalize": {"method": "stl_like"}}, ValueError, "preprocess.deseasonalize requires key 'period' with a valid value"),
    ({"deseasonalize": {"method": "stl", "period": 12}}, ValueError, "unsupported preprocess.deseasonalize.method 'stl'; expected one of: 'differencing', 'stl_like'"),
    ({"deseasonalize": {"method": "differencing", "period": -1}}, TypeError, "preprocess.deseasonalize.period must be an integer"),
    ({"deseasonalize": {"method": 1, "period": 2}}, TypeError, "preprocess.deseasonalize.method must be a string"),
    ({"deseasonalize": {"method": "stl_like", "period": 1}}, ValueError, "Deseasonalize stl_like period must be >= 2, got 1"),
    ({"deseasonalize": {"method": "differencing", "period": 0}}, ValueError, "Deseasonalize differencing period must be >= 1"),
    ({"winsorize": {"lower_quantile": "0.1"}}, TypeError, "preprocess.winsorize.lower_quantile must be a float"),
    ({"winsorize": {"upper_quantile": None}}, TypeError, "preprocess.winsorize.upper_quantile must be a float"),
    ({"winsorize": {"lower_quantile": float("nan")}}, ValueError, "Winsorize quantiles must be finite values"),
    ({"winsorize": {"lower_quantile": -0.1}}, ValueError, "Winsorize quantiles must satisfy 0.0 <= lower <= upper <= 1.0, got lower=-0.1, upper=0.99"),
    ({"winsorize": {"lower_quantile": 0.5, "upper_quantile": 0.5}}, ValueError, "Winsorize quantiles must satisfy lower < upper, got lower=0.5, upper=0.5"),
    ({"robust_scale": {"mad_epsilon": "x"}}, TypeError, "preprocess.robust_scale.mad_epsilon must be a float"),
    ({"robust_scale": {"normal_consistency": []}}, TypeError, "preprocess.robust_scale.normal_consistency must be a float"),
    ({"robust_scale": {"mad_epsilon": 0}}, ValueError, "Robust scaling mad_epsilon must be finite and > 0, got 0"),
    ({"robust_scale": {"normal_consistency": -1}}, ValueError, "Robust scaling normal_consistency must be finite and > 0, got -1"),
    # The entry read first decides; the value checks run after the whole parse
    # and in the fixed step order.
    ({"winsorize": {"lower_quantile": "x"}, "detrend": 5}, TypeError, "preprocess.winsorize.lower_quantile must be a float"),
    ({"detrend": 5, "winsorize": {"lower_quantile": "x"}}, TypeError, "preprocess.detrend must be a dict or None"),
    ({"winsorize": {"lower_quantile": 2}, "detrend": {"method": "polynomial", "degree": 9}}, ValueError, "DetrendMethod::Polynomial degree must be in 1..=3, got 9"),
    ({"robust_scale": {"mad_epsilon": -1}, "deseasonalize": {"method": "differencing", "period": 0}}, ValueError, "Deseasonalize differencing period must be >= 1"),
]


@pytest.mark.parametrize("preprocess, exc_type, message", PREPROCESS_ERRORS)
def test_preprocess_errors(preprocess, exc_type, message):
    check_raises(exc_type, message, X, preprocess=preprocess)


# ---- dictionaries changed while they are read -----------------------------------------


class GrowsDict:
    """A value whose integer conversion adds a key to the dict being read."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target["extra"] = 1
        return 3


@pytest.mark.parametrize("option", ["stopping", "constraints"])
def test_dict_changed_during_read_is_an_internal_failure(option):
    target = {}
    target["n_bkps" if option == "stopping" else "jump"] = GrowsDict(target)
    with pytest.raises(BaseException) as info:
        detect_offline(X, **{option: target})
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "dictionary changed size during iteration"
