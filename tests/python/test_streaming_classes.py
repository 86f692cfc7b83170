"""Bocpd, Cusum and PageHinkley: construction and its option dictionaries
with their messages, the text forms, update and update_many (including what
a failing batch leaves applied), reset, and separate detectors fed from
several threads."""

import math
import threading

import numpy as np
import pytest

from lunor import Bocpd, Cusum, OnlineStepResult, PageHinkley

CLASSES = [Bocpd, Cusum, PageHinkley]
MODEL_ERROR = "unsupported model '{}'; expected one of: 'gaussian_nig', 'poisson_gamma', 'bernoulli_beta'"
HAZARD_KIND_ERROR = "unsupported hazard.kind '{}'; expected one of: 'constant', 'geometric'"
LATE_STRING_ERROR = "late_data_policy as string supports only 'reject'; use dict form for buffered policies"
LATE_KIND_ERROR = ("unsupported late_data_policy.kind '{}'; expected one of: 'reject', 'buffer_within_window', "
                   "'reorder_by_timestamp'")
OVERFLOW_ERROR = ("unsupported late_data_policy.on_overflow '{}'; expected one of: 'drop_oldest', 'drop_newest', "
                  "'error'")
CLASH = "alert_policy accepts only one of cooldown or cooldown_steps"


def buffered(**over):
    d = {"kind": "buffer_within_window", "max_delay_ns": 10, "max_buffer_items": 4, "on_overflow": "error"}
    d.update(over)
    return d


def shifted(n=60, at=30, size=6.0, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 0.3, n)
    x[at:] += size
    return x


def steps_equal(a, b):
    return (a.t, a.p_change, a.alert, a.alert_reason, a.run_length_mode, a.run_length_mean) == (
        b.t, b.p_change, b.alert, b.alert_reason, b.run_length_mode, b.run_length_mean)


# ---- class surface -------------------------------------------------------------------

@pytest.mark.parametrize("cls,signature,doc", [
    (Bocpd, '(model="gaussian_nig", hazard=None, max_run_length=2000, alert_policy=None, late_data_policy=None)',
     "Stateful BOCPD detector for streaming updates."),
    (Cusum, "(drift=0.0, threshold=8.0, target_mean=0.0, alert_policy=None, late_data_policy=None)",
     "Stateful CUSUM detector for streaming updates."),
    (PageHinkley, "(delta=0.01, threshold=8.0, initial_mean=0.0, alert_policy=None, late_data_policy=None)",
     "Stateful Page-Hinkley detector for streaming updates."),
])
def test_class_documentation(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "lunor._lunor_native"
    assert cls.update.__text_signature__ == "($self, x_t, t_ns=None)"
    assert cls.update_many.__text_signature__ == "($self, x_batch)"
    assert cls.reset.__text_signature__ == "($self)"


@pytest.mark.parametrize("cls", CLASSES)
def test_classes_are_final_and_closed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        obj.reset(1)


@pytest.mark.parametrize("make,text", [
    (lambda: Bocpd(), "Bocpd(model='gaussian_nig', hazard='constant', max_run_length=2000)"),
    (lambda: Bocpd("Poisson", {"kind": "geometric", "mean_run_length": 20.0}),
     "Bocpd(model='poisson_gamma', hazard='geometric', max_run_length=2000)"),
    (lambda: Bocpd("bernoulli", 0.1, 7), "Bocpd(model='bernoulli_beta', hazard='constant', max_run_length=7)"),
    (lambda: Cusum(), "Cusum(drift=0, threshold=8, target_mean=0)"),
    (lambda: Cusum(drift=-0.0, threshold=2.5e21, target_mean=1e-7),
     "Cusum(drift=-0, threshold=2500000000000000000000, target_mean=0.0000001)"),
    (lambda: PageHinkley(), "PageHinkley(delta=0.01, threshold=8, initial_mean=0)"),
    (lambda: PageHinkley(0, 3, -1.5), "PageHinkley(delta=0, threshold=3, initial_mean=-1.5)"),
])
def test_repr(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize("name", ["GAUSSIAN", "Gaussian_NIG", "Poisson_Gamma", "poisson", "bernoulli", "BERNOULLI_BETA"])
def test_model_names_fold_case(name):
    Bocpd(name)


# ---- constructor errors --------------------------------------------------------------

@pytest.mark.parametrize("make,exc,message", [
    (lambda: Cusum(threshold=None), TypeError, "argument 'threshold': must be real number, not NoneType"),
    (lambda: Cusum(drift="1"), TypeError, "argument 'drift': must be real number, not str"),
    (lambda: PageHinkley(initial_mean=None), TypeError, "argument 'initial_mean'"),
    (lambda: Cusum(threshold=-1.0), ValueError, "CUSUM threshold must be finite and > 0; got -1"),
    (lambda: Bocpd(model=None), TypeError, "argument 'model'"),
    (lambda: Bocpd(model="normal"), ValueError, MODEL_ERROR.format("normal")),
    (lambda: Bocpd(model=""), ValueError, MODEL_ERROR.format("")),
    (lambda: Bocpd(max_run_length=None), TypeError, "argument 'max_run_length'"),
    (lambda: Bocpd(max_run_length=-1), OverflowError, None),
    (lambda: Bocpd(max_run_length=0), ValueError, None),
    # model and max_run_length are converted before the model name is read
    (lambda: Bocpd(model="normal", max_run_length="x"), TypeError, "argument 'max_run_length'"),
])
def test_constructor_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value).startswith(message)


# ---- hazard --------------------------------------------------------------------------

@pytest.mark.parametrize("hazard,exc,message", [
    (True, ValueError, "constant hazard p_change must be finite and in (0,1); got 1"),
    (0.0, ValueError, "constant hazard p_change must be finite and in (0,1); got 0"),
    ("0.1", TypeError, "hazard must be a float or dict"),
    ([0.1], TypeError, "hazard must be a float or dict"),
    ({}, ValueError, "hazard requires key 'kind' with a valid value"),
    ({"kind": None}, TypeError, "hazard.kind must be a string"),
    ({"kind": "weibull"}, ValueError, HAZARD_KIND_ERROR.format("weibull")),
    ({"kind": "Weibull", "x": 1}, ValueError, HAZARD_KIND_ERROR.format("Weibull")),
    ({"kind": "geometric", "p_change": 0.1}, ValueError, "unsupported hazard key 'p_change'"),
    ({"kind": "constant", "mean_run_length": 3.0}, ValueError, "unsupported hazard key 'mean_run_length'"),
    ({"kind": "constant"}, ValueError, "hazard requires key 'p_change' with a valid value"),
    ({"kind": "constant", "p_change": None}, TypeError, "hazard.p_change must be a float"),
    ({"kind": "geometric", "mean_run_length": "9"}, TypeError, "hazard.mean_run_length must be a float"),
    ({"kind": "geometric", "mean_run_length": 1.0}, ValueError,
     "geometric hazard mean_run_length must be finite and > 1; got 1"),
    ({1: "constant", "kind": "constant", "p_change": 0.1}, TypeError, "hazard keys must be strings"),
])
def test_hazard_errors(hazard, exc, message):
    with pytest.raises(exc) as info:
        Bocpd(hazard=hazard)
    assert str(info.value) == message


def test_hazard_forms_build_the_same_detector():
    x = shifted()
    runs = [Bocpd(hazard=h).update_many(x) for h in
            (0.01, {"kind": "Constant", "p_change": 0.01}, {"p_change": 0.01, "kind": "CONSTANT"})]
    for other in runs[1:]:
        assert all(steps_equal(a, b) for a, b in zip(runs[0], other))
    default = Bocpd().update_many(x)
    explicit = Bocpd(hazard=0.005).update_many(x)
    assert all(steps_equal(a, b) for a, b in zip(default, explicit))


# ---- alert policy --------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("policy,exc,message", [
    ([("threshold", 0.5)], TypeError, "alert_policy must be a dict"),
    ({1: 0.5}, TypeError, "alert_policy keys must be strings"),
    ({"Threshold": 0.5}, ValueError, "unsupported alert_policy key 'Threshold'"),
    ({"threshold": None}, TypeError, "alert_policy.threshold must be a float"),
    ({"hysteresis": "0"}, TypeError, "alert_policy.hysteresis must be a float"),
    ({"cooldown": -1}, TypeError, "alert_policy.cooldown must be an integer"),
    ({"cooldown_steps": 2.0}, TypeError, "alert_policy.cooldown_steps must be an integer"),
    ({"min_run_length": -1}, TypeError, "alert_policy.min_run_length must be an integer"),
    ({"min_run_length": 2.0}, TypeError, "alert_policy.min_run_length must be an integer"),
    ({"min_run_length": 2 ** 64}, TypeError, "alert_policy.min_run_length must be an integer"),
    ({"cooldown": 3, "cooldown_steps": 3}, ValueError, CLASH),
    ({"cooldown_steps": 3, "cooldown": "x"}, ValueError, CLASH),
    ({"threshold": 1.5}, ValueError, "alert policy threshold must be finite and in [0,1]; got 1.5"),
    ({"threshold": 0.3, "hysteresis": 0.5}, ValueError,
     "alert policy hysteresis must be finite and in [0, threshold]; got 0.5 with threshold 0.3"),
    # one pass in the dictionary's order: the first bad key is reported
    ({"threshold": "a", "bogus": 1}, TypeError, "alert_policy.threshold must be a float"),
    ({"bogus": 1, "threshold": "a"}, ValueError, "unsupported alert_policy key 'bogus'"),
])
def test_alert_policy_errors(cls, policy, exc, message):
    with pytest.raises(exc) as info:
        cls(alert_policy=policy)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("policy", [None, {}, {"cooldown": 3}, {"cooldown_steps": 3, "min_run_length": 2},
                                    {"threshold": 0.9, "hysteresis": 0.1}])
def test_alert_policy_accepted(cls, policy):
    cls(alert_policy=policy)


def test_alert_policy_cooldown_spaces_alerts():
    # A sustained shift keeps p_change at 1: without a cooldown the gate
    # fires once (no re-arm); with hysteresis 0 and a fall below threshold it
    # would re-arm. Here the cooldown key must land in the gate.
    x = np.r_[np.zeros(10), np.full(10, 50.0), np.zeros(30), np.full(10, 50.0)]
    with_cooldown = Cusum(threshold=5.0, alert_policy={"cooldown": 1000}).update_many(x)
    without = Cusum(threshold=5.0).update_many(x)
    assert sum(s.alert for s in without) >= 1
    assert sum(s.alert for s in with_cooldown) <= sum(s.alert for s in without)


# ---- late-data policy ----------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("policy,exc,message", [
    (5, TypeError, "late_data_policy must be a string or dict"),
    (b"reject", TypeError, "late_data_policy must be a string or dict"),
    ("buffer_within_window", ValueError, LATE_STRING_ERROR),
    ("", ValueError, LATE_STRING_ERROR),
    ({}, ValueError, "late_data_policy requires key 'kind' with a valid value"),
    ({"kind": 1}, TypeError, "late_data_policy.kind must be a string"),
    ({"kind": "later"}, ValueError, LATE_KIND_ERROR.format("later")),
    ({"kind": "reject", "max_delay_ns": 5}, ValueError, "unsupported late_data_policy key 'max_delay_ns'"),
    ({"kind": "reject", 7: 5}, TypeError, "late_data_policy keys must be strings"),
    (buffered(extra=1), ValueError, "unsupported late_data_policy key 'extra'"),
    ({"kind": "buffer_within_window", "max_buffer_items": 3}, ValueError,
     "late_data_policy requires key 'max_delay_ns' with a valid value"),
    (buffered(max_delay_ns=1.5), TypeError, "late_data_policy.max_delay_ns must be an integer"),
    (buffered(max_delay_ns=2 ** 63), TypeError, "late_data_policy.max_delay_ns must be an integer"),
    (buffered(max_buffer_items=-1), TypeError, "late_data_policy.max_buffer_items must be an integer"),
    (buffered(on_overflow=None), TypeError, "late_data_policy.on_overflow must be a string"),
    (buffered(on_overflow="drop-oldest"), ValueError, OVERFLOW_ERROR.format("drop-oldest")),
    (buffered(max_buffer_items=0), ValueError, "BufferWithinWindow.max_buffer_items must be > 0; got 0"),
    (buffered(max_delay_ns=0), ValueError, "BufferWithinWindow.max_delay_ns must be > 0; got 0"),
    (buffered(max_delay_ns=-5), ValueError, "BufferWithinWindow.max_delay_ns must be > 0; got -5"),
])
def test_late_data_policy_errors(cls, policy, exc, message):
    with pytest.raises(exc) as info:
        cls(late_data_policy=policy)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("policy", [None, "REJECT", "reject", {"kind": "Reject"},
                                    buffered(on_overflow="DropOldest"), buffered(on_overflow="drop_newest"),
                                    buffered(kind="reorder_by_timestamp", on_overflow="ERROR")])
def test_late_data_policy_accepted(cls, policy):
    cls(late_data_policy=policy)


def test_order_of_option_checks():
    # model name, hazard, alert policy, late-data policy, detector
    assert "model" in str(pytest.raises(ValueError, Bocpd, "x", "bad", 0, 1, 1).value)
    assert "hazard" in str(pytest.raises(TypeError, Bocpd, "gaussian", "bad", 0, 1, 1).value)
    assert "alert_policy" in str(pytest.raises(TypeError, Bocpd, "gaussian", None, 0, 1, 1).value)
    assert "late_data_policy" in str(pytest.raises(TypeError, Bocpd, "gaussian", None, 0, None, 1).value)
    assert "late_data_policy" in str(pytest.raises(TypeError, Cusum, 0.0, -1.0, 0.0, None, 1).value)


@pytest.mark.parametrize("cls,kwargs,warmup,late,x", [
    (Cusum, {"threshold": 4.0}, [0.0], 10.0, -100.0),
    (PageHinkley, {"threshold": 4.0}, [0.0], 10.0, -100.0),
    (Bocpd, {"alert_policy": {"threshold": 0.3}}, [0.0] * 30, 8.0, 0.0),
])
def test_an_alert_from_a_drained_late_event_names_that_event(cls, kwargs, warmup, late, x):
    # The late value fires the gate while it drains; the observation that
    # drained it carries the alert, with its own (low) p_change, so the reason
    # must point at the drained event and give that event's score.
    det = cls(late_data_policy=buffered(max_delay_ns=100), **kwargs)
    for i, v in enumerate(warmup):
        det.update(v, t_ns=1000 + i)
    assert det.update(late, t_ns=950).alert_reason == "late data buffered; detector state unchanged"
    result = det.update(x, t_ns=2000)
    in_order = cls(**kwargs)
    in_order.update_many(warmup)
    drained = in_order.update(late)
    own = in_order.update(x)
    assert drained.alert and not own.alert
    assert (result.alert, result.t, result.p_change) == (True, own.t, own.p_change)
    assert result.alert_reason == "alert from drained late event t_ns=950: " + drained.alert_reason


CUSUM_ALERT = "cusum p_change 1.000000 >= threshold 1.000000"


@pytest.mark.parametrize("updates,reason", [
    # the drain alerts for t_ns=500, -100 re-arms, the observation alerts again
    ([(10.0, 500), (-100.0, 600), (10.0, 2000)],
     f"alert from drained late event t_ns=500: {CUSUM_ALERT}; {CUSUM_ALERT}"),
    # two drained alerts, none of the observation's own
    ([(10.0, 500), (-100.0, 600), (10.0, 700), (-50.0, 2000)],
     f"alert from drained late event t_ns=500: {CUSUM_ALERT}; alert from drained late event t_ns=700: {CUSUM_ALERT}"),
])
def test_every_alert_raised_by_a_draining_update_is_named(updates, reason):
    det = Cusum(drift=0.0, threshold=3.0, late_data_policy=buffered(max_delay_ns=1000))
    det.update(0.0, t_ns=1000)
    *late, (x, t_ns) = updates
    for v, t in late:
        assert det.update(v, t_ns=t).alert_reason == "late data buffered; detector state unchanged"
    result = det.update(x, t_ns=t_ns)
    assert result.alert and result.alert_reason == reason


def test_late_data_buffering_reaches_the_detector():
    det = Cusum(late_data_policy=buffered(max_delay_ns=100, max_buffer_items=4))
    det.update(0.0, t_ns=1000)
    det.update(0.0, t_ns=950)  # late, buffered rather than refused
    refusing = Cusum()
    refusing.update(0.0, t_ns=1000)
    with pytest.raises(ValueError):
        refusing.update(0.0, t_ns=950)


# ---- update --------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
def test_update_argument_forms(cls):
    a, b = cls(), cls()
    ra = [a.update(1), a.update(True), a.update(1.0, None), a.update(x_t=1.0, t_ns=5)]
    rb = [b.update(1.0), b.update(1.0), b.update(1.0), b.update(1.0, 5)]
    assert all(isinstance(r, OnlineStepResult) for r in ra)
    assert all(steps_equal(x, y) for x, y in zip(ra, rb))


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("call,exc,message", [
    (lambda d: d.update("1.0"), TypeError, "argument 'x_t'"),
    (lambda d: d.update(1.0, 1.5), TypeError, "argument 't_ns'"),
    (lambda d: d.update(1.0, 2 ** 63), OverflowError, None),
    (lambda d: d.update(), TypeError, None),
    (lambda d: d.update(1.0, bogus=1), TypeError, None),
    (lambda d: d.update_many(), TypeError, None),
])
def test_update_argument_errors(cls, call, exc, message):
    det = cls()
    with pytest.raises(exc) as info:
        call(det)
    if message is not None:
        assert str(info.value).startswith(message)
    assert det.update(0.0).t == 0  # nothing was applied


@pytest.mark.parametrize("cls,message", [
    (Cusum, "CUSUM observation must be finite for update"),
    (PageHinkley, None),
    (Bocpd, None),
])
def test_nan_refused_by_detector_in_update(cls, message):
    det = cls()
    with pytest.raises(ValueError) as info:
        det.update(math.nan)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("cls", CLASSES)
def test_update_many_equals_updates(cls):
    x = shifted()
    one, many = cls(), cls()
    singles = [one.update(v) for v in x]
    batch = many.update_many(x)
    assert isinstance(batch, list) and len(batch) == len(x)
    assert all(steps_equal(a, b) for a, b in zip(singles, batch))
    # small batches (lock held) continue the same state as large ones
    assert steps_equal(one.update(0.5), many.update_many([0.5])[0])


@pytest.mark.parametrize("cls", CLASSES)
def test_update_many_input_forms(cls):
    x = shifted(n=20)
    ref = cls().update_many(x)
    for form in (list(x), tuple(x), x.reshape(-1, 1), x[::-1].copy()[::-1]):
        assert all(steps_equal(a, b) for a, b in zip(ref, cls().update_many(form)))


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("batch,exc", [
    ([], ValueError),
    ([1.0, math.nan], ValueError),
    ([1.0, math.inf], ValueError),
    ("abc", (TypeError, ValueError)),
])
def test_update_many_conversion_errors_change_nothing(cls, batch, exc):
    det, fresh = cls(), cls()
    with pytest.raises(exc):
        det.update_many(batch)
    assert steps_equal(det.update(0.0), fresh.update(0.0))


def test_update_many_empty_message():
    with pytest.raises(ValueError, match="^n must be >= 1$"):
        Cusum().update_many(np.array([]))


@pytest.mark.parametrize("n", [5, 40])  # below and above the lock-release size
def test_update_many_keeps_rows_before_a_failing_row(n):
    # Two columns: every row fails in the detector, which takes one value.
    # With a one-column batch, a Poisson model refuses the first negative.
    x = np.ones(n)
    x[n - 2] = -1.0
    det = Bocpd("poisson")
    with pytest.raises(ValueError):
        det.update_many(x)
    # rows 0..n-3 stay applied
    assert det.update(1.0).t == n - 2


@pytest.mark.parametrize("cls", CLASSES)
def test_wide_batch_refused_by_detector(cls):
    det = cls()
    with pytest.raises(ValueError):
        det.update_many(np.ones((3, 2)))
    assert det.update(0.0).t == 0


# ---- reset ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
def test_reset_returns_to_initial_state(cls):
    x = shifted()
    det = cls()
    first = det.update_many(x)
    assert det.reset() is None
    again = det.update_many(x)
    assert all(steps_equal(a, b) for a, b in zip(first, again))


# ---- threads -------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
def test_update_many_on_separate_detectors_from_threads(cls):
    x = np.tile(shifted(), 50)
    expected = cls().update_many(x)
    results = [None] * 4
    detectors = [cls() for _ in results]

    def run(i):
        results[i] = detectors[i].update_many(x)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert len(got) == len(expected)
        assert all(steps_equal(a, b) for a, b in zip(expected, got))


# ---- holds while a batch runs without the interpreter lock ---------------------------

@pytest.mark.parametrize("cls", CLASSES)
def test_calls_on_a_busy_detector_fail_at_once(cls):
    from watching import watch_while_inside

    x = np.tile(shifted(), 2000)
    det, other = cls(), cls()
    expected_other = cls().update(1.0)
    seen = {"update": set(), "reset": set(), "save": set(), "repr": set(), "other": []}

    def probe():
        for key, call in (("update", lambda: det.update(0.0)), ("reset", det.reset),
                          ("save", det.save_state), ("repr", lambda: repr(det))):
            try:
                call()
                seen[key].add("ran")
            except RuntimeError as e:
                seen[key].add(str(e))
        if not seen["other"]:
            seen["other"].append(other.update(1.0))

    results, probes = watch_while_inside(lambda: len(det.update_many(x)), 3, probe)
    assert probes > 0, "the worker was never seen inside update_many"
    assert results == [len(x)] * 3
    assert seen["update"] <= {"Already borrowed"} and seen["reset"] <= {"Already borrowed"}
    assert seen["save"] <= {"Already mutably borrowed"} and seen["repr"] <= {"Already mutably borrowed"}
    assert "Already borrowed" in seen["update"]
    # another object is not held
    assert steps_equal(seen["other"][0], expected_other)


@pytest.mark.parametrize("cls", CLASSES)
def test_a_batch_or_a_load_on_a_busy_detector_is_refused_and_applies_nothing(cls):
    from watching import watch_while_inside

    x = np.tile(shifted(), 2000)
    det = cls()
    other = cls()
    other.update_many(-shifted())
    saved = other.save_state()       # loading it would show: another history
    seen = {"update_many": [], "load_state": []}

    def probe():
        try:
            det.update_many(np.full(3, 50.0))
            seen["update_many"].append("ran")
        except RuntimeError as e:
            seen["update_many"].append((str(e), e.row, e.results))
        try:
            det.load_state(saved)
            seen["load_state"].append("ran")
        except RuntimeError as e:
            seen["load_state"].append(str(e))

    results, probes = watch_while_inside(lambda: len(det.update_many(x)), 3, probe)
    assert probes > 0, "the worker was never seen inside update_many"
    assert results == [len(x)] * 3
    assert seen["update_many"] == [("Already borrowed", 0, [])] * probes
    assert seen["load_state"] == ["Already borrowed"] * probes
    # the detector holds the three batches and nothing of the refused calls
    ref = cls()
    for _ in range(3):
        ref.update_many(x)
    # the checkpoints' payloads: the states without their creation times
    assert det.save_state(format="json")["payload"] == ref.save_state(format="json")["payload"]
    assert steps_equal(det.update(0.5), ref.update(0.5))


@pytest.mark.parametrize("cls", CLASSES)
def test_small_batches_keep_the_interpreter_lock(cls):
    from watching import watch_while_inside

    det = cls()
    _, probes = watch_while_inside(lambda: det.update_many(np.zeros(15)), 2000)
    assert probes == 0
