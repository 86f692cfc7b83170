"""Pelt, Binseg and Fpop: construction and its messages, the text forms,
fit and its owned copy, predict's stopping rules and its agreement with
detect_offline, the borrow flag against calls from other threads, and Ctrl-C
during predict."""

import json
import math
import sys
import textwrap
import threading

import numpy as np
import pytest

import known_series
from lunor import Binseg, Fpop, OfflineChangePointResult, Pelt, detect_offline
from watching import interrupt_running, watch_while_inside

MODEL_ERROR = ("unsupported model '{}'; expected one of: 'cosine', 'l1_median', 'l2', 'normal', "
               "'normal_full_cov', 'rank'")
NEITHER = "predict() requires exactly one of pen or n_bkps; got neither"
BOTH = "predict() requires exactly one of pen or n_bkps; got both"
N_BKPS_ZERO = "predict() with n_bkps=... requires n_bkps >= 1; got 0"
PEN_RANGE = "predict() with pen=... requires a finite value > 0.0; got {}"
NOT_FITTED = "fit(...) must be called before predict(...)"


def shift_series(d=1, seed=7):
    """Mean shifts at 40, 90 and 130 in 180 rows of small noise."""
    return known_series.mean_shift_series(d, seed, levels=(0.0, 5.0, 1.0, 7.0), bounds=(0, 40, 90, 130, 180),
                                          step=0.3, noise=0.5)[0]


def series_for(model):
    """A series the model can segment; for cosine, directions turning at 50 and 110."""
    return known_series.series_for(model, shift_series,
                                   lambda: known_series.direction_series(bounds=(0, 50, 110, 160))[0])


def comparable(result):
    """Everything a result holds except its run time, with the notes of the
    input conversion under one prefix."""
    assert isinstance(result, OfflineChangePointResult)
    doc = json.loads(result.to_json())
    doc["diagnostics"].pop("runtime_ms")
    doc["diagnostics"]["notes"] = [
        "conversion: " + n.split(": ", 1)[1] if n.startswith(("fit: ", "input: ")) else n
        for n in doc["diagnostics"]["notes"]
    ]
    return doc, result.scores, repr(result.segments)


def outcome(call):
    """The comparable result of a call, or the type and text of its error."""
    try:
        return comparable(call())
    except Exception as e:  # compared, not swallowed
        return type(e), str(e)


# ---- construction ------------------------------------------------------------------------


CONSTRUCTOR_ERRORS = [
    # Model names: only the listed names and aliases, reported as written.
    (Pelt, dict(model="l1median"), ValueError, MODEL_ERROR.format("l1median")),
    (Binseg, dict(model="Gaussian"), ValueError, MODEL_ERROR.format("Gaussian")),
    (Pelt, dict(model=""), ValueError, MODEL_ERROR.format("")),
    # The checks in order: model, min_segment_len, jump, max_depth.
    (Pelt, dict(model="foo", min_segment_len=0), ValueError, MODEL_ERROR.format("foo")),
    (Pelt, dict(model="cosine", min_segment_len=0, jump=0), ValueError, "min_segment_len must be >= 1; got 0"),
    (Pelt, dict(jump=0), ValueError, "jump must be >= 1; got 0"),
    (Binseg, dict(max_depth=0), ValueError, "max_depth must be >= 1 when provided"),
    (Binseg, dict(jump=0, max_depth=0), ValueError, "jump must be >= 1; got 0"),
    (Binseg, dict(model="nope", max_depth=0), ValueError, MODEL_ERROR.format("nope")),
    (Binseg, dict(min_segment_len=False), ValueError, "min_segment_len must be >= 1; got 0"),
    (Fpop, dict(min_segment_len=0, jump=0), ValueError, "min_segment_len must be >= 1; got 0"),
    (Fpop, dict(jump=0), ValueError, "jump must be >= 1; got 0"),
    # Conversions name the argument and come before every check.
    (Pelt, dict(jump=None), TypeError, "argument 'jump': 'NoneType' object cannot be interpreted as an integer"),
    (Pelt, dict(model=None), TypeError, "argument 'model': 'NoneType' object cannot be converted to 'str'"),
    (Pelt, dict(model=3), TypeError, "argument 'model': 'int' object cannot be converted to 'str'"),
    (Pelt, dict(model=None, jump=None), TypeError,
     "argument 'model': 'NoneType' object cannot be converted to 'str'"),
    (Pelt, dict(model="foo", jump=None), TypeError,
     "argument 'jump': 'NoneType' object cannot be interpreted as an integer"),
    (Binseg, dict(max_depth=0, min_segment_len=1.5), TypeError,
     "argument 'min_segment_len': 'float' object cannot be interpreted as an integer"),
    (Binseg, dict(max_depth="3"), TypeError, "argument 'max_depth': 'str' object cannot be interpreted as an integer"),
    (Fpop, dict(max_change_points=2.0), TypeError,
     "argument 'max_change_points': 'float' object cannot be interpreted as an integer"),
    # Integers outside 0..2^64-1 raise the interpreter's OverflowError.
    (Pelt, dict(jump=-1), OverflowError, None),
    (Pelt, dict(model="foo", min_segment_len=-1), OverflowError, None),
    (Binseg, dict(max_depth=2**64), OverflowError, None),
    (Fpop, dict(max_change_points=-1), OverflowError, None),
    # Argument matching.
    (Fpop, dict(model="l2"), TypeError, None),
    (Pelt, dict(max_depth=3), TypeError, None),
    (Binseg, dict(bogus=1), TypeError, None),
]


@pytest.mark.parametrize("cls, kwargs, error, message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(cls, kwargs, error, message):
    with pytest.raises(error) as info:
        cls(**kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


REPRS = [
    (Pelt, (), {}, "Pelt(model='l2', min_segment_len=2, jump=1, max_change_points=None, fitted=false)"),
    (Binseg, (), dict(model="L1", max_change_points=5, max_depth=3),
     "Binseg(model='l1_median', min_segment_len=2, jump=1, max_change_points=Some(5), max_depth=Some(3), "
     "fitted=false)"),
    (Fpop, (), {}, "Fpop(min_segment_len=2, jump=1, max_change_points=None, fitted=false)"),
    (Binseg, (), dict(max_depth=None, max_change_points=None),
     "Binseg(model='l2', min_segment_len=2, jump=1, max_change_points=None, max_depth=None, fitted=false)"),
    (Pelt, (), dict(max_change_points=0),
     "Pelt(model='l2', min_segment_len=2, jump=1, max_change_points=Some(0), fitted=false)"),
    # Positional arguments in parameter order; aliases show the canonical name.
    (Pelt, ("NormalFullCov", 3, 4, 2**64 - 1), {},
     "Pelt(model='normal_full_cov', min_segment_len=3, jump=4, max_change_points=Some(18446744073709551615), "
     "fitted=false)"),
    (Binseg, ("normal_fullcov", 1, 1, None, 7), {},
     "Binseg(model='normal_full_cov', min_segment_len=1, jump=1, max_change_points=None, max_depth=Some(7), "
     "fitted=false)"),
    (Fpop, (5,), dict(jump=True, max_change_points=Index(9)),
     "Fpop(min_segment_len=5, jump=1, max_change_points=Some(9), fitted=false)"),
    (Pelt, (), dict(model="COSINE", min_segment_len=Index(8)),
     "Pelt(model='cosine', min_segment_len=8, jump=1, max_change_points=None, fitted=false)"),
    (Binseg, (), dict(model="Rank"),
     "Binseg(model='rank', min_segment_len=2, jump=1, max_change_points=None, max_depth=None, fitted=false)"),
    (Pelt, (), dict(model="l1_median"),
     "Pelt(model='l1_median', min_segment_len=2, jump=1, max_change_points=None, fitted=false)"),
    (Pelt, (), dict(model="Normal"),
     "Pelt(model='normal', min_segment_len=2, jump=1, max_change_points=None, fitted=false)"),
]


@pytest.mark.parametrize("cls, args, kwargs, text", REPRS)
def test_text_representation_before_and_after_fit(cls, args, kwargs, text):
    det = cls(*args, **kwargs)
    assert repr(det) == text
    assert det.fit(np.arange(10.0)) is det
    assert repr(det) == text.replace("fitted=false", "fitted=true")
    assert str(det) == repr(det)


@pytest.mark.parametrize("cls, signature, sentence", [
    (Pelt, '(model="l2", min_segment_len=2, jump=1, max_change_points=None)',
     "High-level Python interface for offline PELT detection."),
    (Binseg, '(model="l2", min_segment_len=2, jump=1, max_change_points=None, max_depth=None)',
     "High-level Python interface for offline BinSeg detection."),
    (Fpop, "(min_segment_len=2, jump=1, max_change_points=None)",
     "High-level Python interface for offline FPOP detection."),
])
def test_class_documentation(cls, signature, sentence):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == sentence
    assert cls.fit.__text_signature__ == "($self, x)"
    assert cls.predict.__text_signature__ == "($self, *, pen=None, n_bkps=None)"
    assert cls.fit.__doc__ is None and cls.predict.__doc__ is None
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == ["fit", "predict"]


def test_settings_cannot_be_changed_from_python():
    det = Binseg()
    for name in ["model", "max_depth", "fitted", "extra"]:
        with pytest.raises(AttributeError):
            setattr(det, name, 1)


# ---- predict: stopping rules --------------------------------------------------------------


STOPPING_ERRORS = [
    ({}, NEITHER),
    (dict(pen=None, n_bkps=None), NEITHER),
    (dict(pen=1.0, n_bkps=2), BOTH),
    (dict(pen=0.0, n_bkps=0), BOTH),
    (dict(pen=float("nan"), n_bkps=1), BOTH),
    (dict(n_bkps=0), N_BKPS_ZERO),
    (dict(pen=None, n_bkps=False), N_BKPS_ZERO),
    (dict(pen=0), PEN_RANGE.format("0")),
    (dict(pen=0.0, n_bkps=None), PEN_RANGE.format("0")),
    (dict(pen=-0.0), PEN_RANGE.format("-0")),
    (dict(pen=-2.5), PEN_RANGE.format("-2.5")),
    (dict(pen=-1e-7), PEN_RANGE.format("-0.0000001")),
    (dict(pen=-1e20), PEN_RANGE.format("-100000000000000000000")),
    (dict(pen=float("nan")), PEN_RANGE.format("NaN")),
    (dict(pen=float("inf")), PEN_RANGE.format("inf")),
    (dict(pen=-math.inf), PEN_RANGE.format("-inf")),
    (dict(pen=False), PEN_RANGE.format("0")),
]


@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
@pytest.mark.parametrize("kwargs, message", STOPPING_ERRORS)
@pytest.mark.parametrize("fitted", [False, True])
def test_stopping_errors_come_before_the_fit_check(cls, kwargs, message, fitted):
    det = cls()
    if fitted:
        det.fit(shift_series())
    before = repr(det)
    with pytest.raises(ValueError) as info:
        det.predict(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert repr(det) == before


class Real:
    def __float__(self):
        return 4.0


ARGUMENT_ERRORS = [
    (dict(pen="a"), TypeError, "argument 'pen': must be real number, not str"),
    (dict(pen=[1.0]), TypeError, "argument 'pen': must be real number, not list"),
    (dict(n_bkps=1.5), TypeError, "argument 'n_bkps': 'float' object cannot be interpreted as an integer"),
    (dict(n_bkps="2"), TypeError, "argument 'n_bkps': 'str' object cannot be interpreted as an integer"),
    # pen is converted before n_bkps.
    (dict(pen="a", n_bkps=1.5), TypeError, "argument 'pen': must be real number, not str"),
    (dict(n_bkps=-1), OverflowError, None),
    (dict(n_bkps=2**64), OverflowError, None),
    (dict(pen=2**1100), OverflowError, None),
    (dict(penalty=1.0), TypeError, None),
]


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_ERRORS)
@pytest.mark.parametrize("fitted", [False, True])
def test_argument_errors_come_before_the_fit_check(kwargs, error, message, fitted):
    det = Binseg()
    if fitted:
        det.fit(shift_series())
    with pytest.raises(error) as info:
        det.predict(**kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
def test_predict_takes_keywords_only(cls):
    det = cls().fit(shift_series())
    with pytest.raises(TypeError):
        det.predict(1.0)
    with pytest.raises(TypeError):
        det.predict(None, n_bkps=1)


@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
@pytest.mark.parametrize("kwargs", [dict(pen=1.0), dict(n_bkps=2), dict(pen=None, n_bkps=1), dict(pen=Real())])
def test_predict_before_fit(cls, kwargs):
    with pytest.raises(RuntimeError) as info:
        cls().predict(**kwargs)
    assert str(info.value) == NOT_FITTED


# ---- predict against detect_offline ---------------------------------------------------------


COSTS = ["cosine", "l1_median", "l2", "normal", "normal_full_cov", "rank"]

# (class, constructor arguments, predict arguments, the same run through detect_offline)
AGREEMENT = (
    [(Binseg, dict(model=c), dict(n_bkps=3), dict(detector="binseg", cost=c, stopping={"n_bkps": 3}))
     for c in COSTS]
    + [(Binseg, dict(model=c), dict(pen=8.0), dict(detector="binseg", cost=c, stopping={"pen": 8.0}))
       for c in COSTS]
    + [(Pelt, dict(model=c), dict(pen=8.0), dict(detector="pelt", cost=c, stopping={"pen": 8.0})) for c in COSTS]
    + [(Pelt, dict(model=c), dict(n_bkps=3), dict(detector="pelt", cost=c, stopping={"n_bkps": 3})) for c in COSTS]
    + [
        (Fpop, {}, dict(pen=8.0), dict(detector="fpop", stopping={"pen": 8.0})),
        (Fpop, {}, dict(n_bkps=3), dict(detector="fpop", stopping={"n_bkps": 3})),
        (Fpop, dict(min_segment_len=30, jump=5), dict(pen=3.0),
         dict(detector="fpop", constraints={"min_segment_len": 30, "jump": 5}, stopping={"pen": 3.0})),
        (Fpop, dict(max_change_points=1), dict(n_bkps=2),
         dict(detector="fpop", constraints={"max_change_points": 1}, stopping={"n_bkps": 2})),
        # The settings become the constraints of the run.
        (Binseg, dict(max_depth=1), dict(n_bkps=3),
         dict(detector="binseg", constraints={"max_depth": 1}, stopping={"n_bkps": 3})),
        (Binseg, dict(max_depth=2), dict(pen=1.0),
         dict(detector="binseg", constraints={"max_depth": 2}, stopping={"pen": 1.0})),
        (Binseg, dict(max_change_points=2), dict(pen=0.5),
         dict(detector="binseg", constraints={"max_change_points": 2}, stopping={"pen": 0.5})),
        (Binseg, dict(max_change_points=1), dict(n_bkps=3),
         dict(detector="binseg", constraints={"max_change_points": 1}, stopping={"n_bkps": 3})),
        (Binseg, dict(max_change_points=0), dict(pen=5.0),
         dict(detector="binseg", constraints={"max_change_points": 0}, stopping={"pen": 5.0})),
        (Binseg, dict(model="rank", min_segment_len=25, jump=10), dict(n_bkps=2),
         dict(detector="binseg", cost="rank", constraints={"min_segment_len": 25, "jump": 10},
              stopping={"n_bkps": 2})),
        (Binseg, dict(model="l1", min_segment_len=100), dict(n_bkps=2),
         dict(detector="binseg", cost="l1", constraints={"min_segment_len": 100}, stopping={"n_bkps": 2})),
        (Binseg, dict(jump=1000), dict(pen=1.0),
         dict(detector="binseg", constraints={"jump": 1000}, stopping={"pen": 1.0})),
        (Binseg, dict(model="normal", max_depth=3, max_change_points=5), dict(n_bkps=3),
         dict(detector="binseg", cost="normal", constraints={"max_depth": 3, "max_change_points": 5},
              stopping={"n_bkps": 3})),
        (Pelt, dict(max_change_points=0), dict(n_bkps=1),
         dict(constraints={"max_change_points": 0}, stopping={"n_bkps": 1})),
        (Pelt, dict(min_segment_len=90), dict(n_bkps=2),
         dict(constraints={"min_segment_len": 90}, stopping={"n_bkps": 2})),
        (Pelt, dict(model="l1", jump=7), dict(pen=Real()),
         dict(cost="l1_median", constraints={"jump": 7}, stopping={"pen": 4.0})),
        (Pelt, {}, dict(pen=True), dict(stopping={"pen": 1.0})),
        (Pelt, {}, dict(pen=3), dict(stopping={"pen": 3.0})),
        (Pelt, {}, dict(pen=None, n_bkps=Index(2)), dict(stopping={"n_bkps": 2})),
    ]
)


def case_id(case):
    cls, ctor, pred, _ = case
    return f"{cls.__name__}-{ctor}-{pred}"


@pytest.mark.parametrize("cls, ctor, pred, explicit", AGREEMENT, ids=[case_id(c) for c in AGREEMENT])
def test_predict_agrees_with_detect_offline(cls, ctor, pred, explicit):
    x = series_for(ctor.get("model", "l2"))
    det = cls(**ctor).fit(x)
    expected = outcome(lambda: detect_offline(x, **explicit))
    assert outcome(lambda: det.predict(**pred)) == expected
    # The fitted copy is not consumed: a second call gives the same answer.
    assert outcome(lambda: det.predict(**pred)) == expected


def test_binseg_finds_the_shifts_and_names_its_run():
    x = shift_series()
    result = Binseg().fit(x).predict(n_bkps=3)
    assert result.breakpoints == [40, 90, 130, 180]
    assert result.change_points == [40, 90, 130]
    assert result.diagnostics.algorithm == "binseg"
    assert result.diagnostics.cost_model == "l2_mean"
    assert result.diagnostics.repro_mode == "balanced"


@pytest.mark.parametrize("min_segment_len, jump", [(1, 1), (5, 3), (12, 5), (20, 20)])
def test_binseg_keeps_to_its_grid(min_segment_len, jump):
    x = np.random.default_rng(11).normal(size=157)
    result = Binseg(min_segment_len=min_segment_len, jump=jump).fit(x).predict(pen=0.05)
    bounds = [0] + result.breakpoints
    assert result.breakpoints[-1] == 157
    assert all(cp % jump == 0 for cp in result.change_points)
    assert all(b - a >= min_segment_len for a, b in zip(bounds, bounds[1:]))
    assert len(result.change_points) > 0


def test_binseg_depth_and_count_limits():
    x = shift_series()
    # One level of splitting can place only the first split.
    with pytest.raises(ValueError):
        Binseg(max_depth=1).fit(x).predict(n_bkps=3)
    deep = Binseg(max_depth=2).fit(x).predict(pen=1.0)
    assert 1 <= len(deep.change_points) <= 3
    capped = Binseg(max_change_points=2).fit(x).predict(pen=0.5)
    assert len(capped.change_points) <= 2


def test_fpop_always_runs_the_l2_mean_cost():
    x = shift_series()
    result = Fpop().fit(x).predict(pen=8.0)
    assert result.diagnostics.algorithm == "fpop"
    assert result.diagnostics.cost_model == "l2_mean"
    assert result.breakpoints == Pelt().fit(x).predict(pen=8.0).breakpoints


@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
def test_predicts_on_one_fit_leave_the_object_unchanged(cls):
    det = cls(max_change_points=10).fit(shift_series())
    before = repr(det)
    a = det.predict(n_bkps=3)
    b = det.predict(pen=50.0)
    again = det.predict(n_bkps=3)
    assert a is not again
    assert comparable(a) == comparable(again)
    assert any("Penalized(Manual(50.0))" in note for note in b.diagnostics.notes)
    assert repr(det) == before
    assert a.diagnostics.build.features == ["extension-module", "preprocess", "vexil"]


# ---- fit -------------------------------------------------------------------------------------


class ArrayLike:
    """An array-like whose conversion runs a callback first."""

    def __init__(self, values, callback):
        self.values = np.asarray(values)
        self.callback = callback
        self.seen = []

    def __array__(self, dtype=None, copy=None):
        try:
            self.seen.append(self.callback())
        except RuntimeError as e:
            self.seen.append(str(e))
        return self.values


class Unconvertible:
    def __array__(self, dtype=None, copy=None):
        raise KeyError("no array here")


FIT_ERRORS = [
    (np.zeros((3, 2, 2)), ValueError, "expected shape (n,) or (n, d), got ndim=3"),
    (5.0, ValueError, "expected shape (n,) or (n, d), got ndim=0"),
    (np.arange(6), TypeError, "expected float32 or float64, got int64"),
    ([True, False], TypeError, "expected float32 or float64, got bool"),
    (np.array([], dtype=np.float64), ValueError, "n must be >= 1"),
    ([1.0, float("nan"), 2.0], ValueError,
     "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
     "nan_missing_count=1, first_missing_index=1"),
    ([1.0, 2.0, float("-inf")], ValueError,
     "non-finite value encountered: index=2, value=-inf; TimeSeriesView does not accept infinities"),
    (Unconvertible(), KeyError, None),
]


@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
@pytest.mark.parametrize("bad, error, message", FIT_ERRORS)
def test_failed_fit_keeps_the_previous_series(cls, bad, error, message):
    x = shift_series()
    det = cls()
    with pytest.raises(error) as info:
        det.fit(bad)
    if message is not None:
        assert str(info.value) == message
    # Never fitted: still unfitted.
    assert "fitted=false" in repr(det)
    with pytest.raises(RuntimeError):
        det.predict(pen=1.0)

    first = comparable(det.fit(x).predict(n_bkps=3))
    with pytest.raises(error):
        det.fit(bad)
    assert "fitted=true" in repr(det)
    assert comparable(det.predict(n_bkps=3)) == first


def test_fit_replaces_the_series():
    a = shift_series(seed=1)
    b = shift_series(d=2, seed=2)
    det = Binseg(model="normal")
    det.fit(a)
    det.fit(b)
    assert comparable(det.predict(n_bkps=2)) == comparable(
        detect_offline(b, detector="binseg", cost="normal", stopping={"n_bkps": 2}))
    assert det.predict(n_bkps=2).diagnostics.d == 2


def test_fit_keeps_its_own_copy():
    x = shift_series()
    expected = comparable(detect_offline(x.copy(), detector="binseg", stopping={"n_bkps": 3}))
    det = Binseg().fit(x)
    x[:] = 0.0
    assert comparable(det.predict(n_bkps=3)) == expected


def test_fit_argument_matching():
    det = Pelt()
    assert det.fit(x=np.arange(5.0)) is det
    with pytest.raises(TypeError):
        det.fit()
    with pytest.raises(TypeError):
        det.fit(np.arange(5.0), extra=1)
    with pytest.raises(TypeError):
        det.fit(np.arange(5.0), np.arange(5.0))
    # The earlier series survives the refused calls.
    assert det.predict(n_bkps=1).breakpoints[-1] == 5


CONVERSION_NOTES = [
    (lambda x: x, []),
    (lambda x: np.repeat(x, 2)[::2], ["copied from strided to contiguous layout"]),
    (lambda x: np.asfortranarray(np.column_stack([x, x[::-1]])), ["copied from F-contiguous to C-contiguous layout"]),
    (lambda x: x.astype(np.float32), []),
    (lambda x: list(x), []),
]


@pytest.mark.parametrize("make, notes", CONVERSION_NOTES)
@pytest.mark.parametrize("cls", [Pelt, Binseg, Fpop])
def test_conversion_notes_come_last_under_fit(make, notes, cls):
    x = make(shift_series())
    kind = cls.__name__.lower()
    result = cls().fit(x).predict(n_bkps=3)
    explicit = detect_offline(x, detector=kind, stopping={"n_bkps": 3})
    expected_notes = [n for n in explicit.diagnostics.notes if not n.startswith("input: ")]
    assert result.diagnostics.notes == expected_notes + ["fit: " + n for n in notes]
    assert comparable(result) == comparable(explicit)


def test_float32_input_stays_float32():
    # The run sees the single-precision values, as detect_offline does.
    x = (shift_series() * 1.1).astype(np.float32)
    got = comparable(Pelt().fit(x).predict(pen=2.0))
    assert got == comparable(detect_offline(x, stopping={"pen": 2.0}))


# ---- the borrow flag -------------------------------------------------------------------------


def in_thread(call):
    """Runs `call` on another thread and returns its result or error text."""
    box = {}

    def run():
        try:
            box["value"] = call()
        except RuntimeError as e:
            box["value"] = str(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box["value"]


def test_calls_during_fit_meet_the_exclusive_hold():
    x = shift_series()
    det = Binseg().fit(x)
    first = comparable(det.predict(n_bkps=3))
    inside = ArrayLike(np.arange(20.0), lambda: [
        in_thread(lambda: det.predict(n_bkps=1)),
        in_thread(lambda: repr(det)),
        in_thread(lambda: det.fit(x)),
        in_thread(lambda: Binseg().fit(x) is not None),
    ])
    assert det.fit(inside) is det
    assert inside.seen == [["Already mutably borrowed", "Already mutably borrowed", "Already borrowed", True]]
    # The fit itself went through and released its hold.
    assert det.predict(n_bkps=1).breakpoints[-1] == 20
    det.fit(x)
    assert comparable(det.predict(n_bkps=3)) == first


class Reentrant:
    """A pen value whose conversion calls back into the detector."""

    def __init__(self, callback):
        self.callback = callback
        self.seen = None

    def __float__(self):
        self.seen = self.callback()
        return 6.0


def test_calls_during_predict_meet_the_shared_hold():
    x = shift_series()
    det = Pelt().fit(x)
    other = shift_series(seed=99)
    pen = Reentrant(lambda: [
        in_thread(lambda: det.fit(other)),
        in_thread(lambda: det.predict(n_bkps=3).breakpoints),
        in_thread(lambda: repr(det)),
    ])
    result = det.predict(pen=pen)
    assert pen.seen == [
        "Already borrowed",
        [40, 90, 130, 180],
        "Pelt(model='l2', min_segment_len=2, jump=1, max_change_points=None, fitted=true)",
    ]
    # The refused fit changed nothing.
    assert comparable(result) == comparable(detect_offline(x, stopping={"pen": 6.0}))
    assert det.fit(other) is det


def test_fit_is_refused_while_predict_runs_without_the_lock():
    # Whenever the main thread sees the worker inside predict, the worker's
    # shared hold is active while it holds no interpreter lock. The series is
    # long enough that one predict outlasts the watcher's sleep.
    x = np.random.default_rng(4).normal(size=30000)
    det = Binseg(model="rank").fit(x)
    expected = comparable(det.predict(n_bkps=4))
    seen = {"fit": [], "predict": [], "repr": []}

    def probe():
        try:
            det.fit(np.zeros(10))
            seen["fit"].append("fitted")
        except RuntimeError as e:
            seen["fit"].append(str(e))
        seen["repr"].append(repr(det))
        seen["predict"].append(comparable(det.predict(n_bkps=4)))

    results, probes = watch_while_inside(lambda: comparable(det.predict(n_bkps=4)), 10, probe)
    assert probes > 0, "the worker was never seen inside predict"
    assert set(seen["fit"]) == {"Already borrowed"}
    assert set(seen["repr"]) == {repr(Binseg(model="rank").fit(x))}
    assert all(r == expected for r in seen["predict"])
    assert len(results) == 10 and all(r == expected for r in results)


def test_objects_do_not_share_holds():
    x = shift_series()
    a = Pelt().fit(x)
    b = Pelt()
    pen = Reentrant(lambda: in_thread(lambda: b.fit(x) is b))
    a.predict(pen=pen)
    assert pen.seen is True
    assert comparable(b.predict(n_bkps=3)) == comparable(a.predict(n_bkps=3))


@pytest.mark.parametrize("call, error", [
    (lambda det: det.predict(), ValueError),
    (lambda det: det.predict(pen="x"), TypeError),
    (lambda det: det.predict(n_bkps=500), ValueError),
    (lambda det: det.fit([1.0, float("nan")]), ValueError),
    (lambda det: det.fit(Unconvertible()), KeyError),
    (lambda det: Binseg.predict(det, pen=1.0), RuntimeError),
])
def test_holds_are_released_after_failures(call, error):
    det = Binseg().fit(shift_series())
    if error is RuntimeError:
        det = Binseg()  # never fitted
    with pytest.raises(error):
        call(det)
    assert det.fit(shift_series()) is det
    assert det.predict(n_bkps=1).breakpoints[-1] == 180


INTERRUPTED_PREDICT = textwrap.dedent(
    """
    import numpy as np
    from lunor import Pelt

    det = Pelt(model="l1_median").fit(np.random.default_rng(0).normal(size=200000))
    print("running", flush=True)
    try:
        det.predict(pen=10.0)
    except KeyboardInterrupt:
        # The hold was released on the way out.
        det.fit(np.arange(10.0))
        print("interrupted", repr(det), flush=True)
        raise SystemExit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is sent with os.kill")
def test_ctrl_c_stops_a_running_predict():
    returncode, out, err = interrupt_running(INTERRUPTED_PREDICT)
    assert returncode == 3, (out, err)
    assert out.strip() == ("interrupted Pelt(model='l1_median', min_segment_len=2, jump=1, max_change_points=None, "
                           "fitted=true)")
