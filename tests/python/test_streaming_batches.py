"""update_many that stops before its last row, on an error of the detector or
on Ctrl-C: the rows before it stay applied, and the raised exception keeps
its type and text and carries the row index (`row`) and the results of the
applied rows (`results`). A batch refused before its first row carries them
too, with nothing applied. And the results of long batches, which share
their memory, kept past their batch."""

import sys
import textwrap

import numpy as np
import pytest

from lunor import Bocpd, Cusum, OnlineStepResult, PageHinkley

from watching import interrupt_running


def fields(step):
    return (step.t, step.p_change, step.alert, step.alert_reason, step.run_length_mode, step.run_length_mean)


def state(det):
    return bytes(det.save_state(format="json")["payload"])


def late_rows_pending(det):
    det.update(0.0, t_ns=100)
    det.update(0.0, t_ns=95)


def poisson_refuses(n, at):
    x = np.ones(n)
    x[at] = -1.0
    return x


def overflows_after(n):
    return np.r_[np.zeros(n), 1e308, 1e308]


LATE = {"kind": "buffer_within_window", "max_delay_ns": 10, "max_buffer_items": 4, "on_overflow": "error"}

# (detector, setup before the batch, batch, exception, text, failing row)
CASES = {
    "cusum statistic overflows, lock held": (
        lambda: Cusum(threshold=2.0), None, [5.0, 5.0, 1e308, 1e308], FloatingPointError,
        "CUSUM score became non-finite during update", 3),
    "cusum statistic overflows, lock released": (
        lambda: Cusum(threshold=2.0), None, overflows_after(40), FloatingPointError,
        "CUSUM score became non-finite during update", 41),
    "page-hinkley mean overflows": (
        PageHinkley, None, [0.0, 1.7e308, -1.7e308], FloatingPointError,
        "Page-Hinkley running mean became non-finite during update", 2),
    "page-hinkley sum overflows past the first round": (
        PageHinkley, None, np.r_[np.zeros(3000), 1.7e308, 1.7e308], FloatingPointError,
        "Page-Hinkley cumulative sum became non-finite during update", 3001),
    "poisson refuses a negative": (
        lambda: Bocpd("poisson"), None, [1.0, 2.0, -1.0], ValueError,
        "poisson observation must be finite and >= 0; got -1", 2),
    "poisson past the first round": (
        lambda: Bocpd("poisson", max_run_length=50), None, poisson_refuses(3000, 2500), ValueError,
        "poisson observation must be finite and >= 0; got -1", 2500),
    "bernoulli refuses 0.5": (
        lambda: Bocpd("bernoulli"), None, [1.0, 0.0, 0.5, 1.0], ValueError,
        "bernoulli observation must be exactly 0 or 1; got 0.5", 2),
    "two columns, first row": (
        PageHinkley, None, np.ones((20, 2)), ValueError,
        "Page-Hinkley currently supports univariate updates only; got d=2 (expected 1)", 0),
    "no timestamps while late events are pending": (
        lambda: Cusum(late_data_policy=LATE), late_rows_pending, np.zeros(20), ValueError,
        "CUSUM update received t_ns=None while pending late events exist; provide timestamps until the "
        "pending buffer drains", 0),
    "bocpd without timestamps while late events are pending": (
        lambda: Bocpd(late_data_policy=LATE), late_rows_pending, [1.0, 2.0], ValueError,
        "BOCPD update received t_ns=None while pending late events exist; provide timestamps until the "
        "pending buffer drains", 0),
    "page-hinkley without timestamps while late events are pending": (
        lambda: PageHinkley(late_data_policy=LATE), late_rows_pending, np.ones(40), ValueError,
        "Page-Hinkley update received t_ns=None while pending late events exist; provide timestamps until the "
        "pending buffer drains", 0),
}


@pytest.mark.parametrize("make,setup,batch,exc,text,row", CASES.values(), ids=CASES.keys())
def test_failed_batch_hands_back_the_applied_rows(make, setup, batch, exc, text, row):
    det, ref = make(), make()
    if setup is not None:
        setup(det)
        setup(ref)
    with pytest.raises(exc) as info:
        det.update_many(batch)
    e = info.value
    assert type(e) is exc and str(e) == text and e.args == (text,)
    assert e.row == row and type(e.row) is int
    assert type(e.results) is list and all(type(s) is OnlineStepResult for s in e.results)
    # the results are those of the applied rows, one by one, alerts included
    expected = [ref.update(float(np.asarray(batch)[i])) for i in range(row)]
    assert [fields(s) for s in e.results] == [fields(s) for s in expected]
    # and those rows stay applied, the failing one not
    assert state(det) == state(ref)
    if setup is None:
        assert fields(det.update(0.0)) == fields(ref.update(0.0))


def test_alert_of_an_applied_row_reaches_the_caller():
    with pytest.raises(FloatingPointError) as info:
        Cusum(threshold=2.0).update_many([5.0, 5.0, 1e308, 1e308])
    first = info.value.results[0]
    assert (first.t, first.alert, first.alert_reason) == (0, True, "cusum p_change 1.000000 >= threshold 1.000000")


def with_nan(shape, at, dtype=np.float64):
    x = np.ones(shape, dtype=dtype)
    x[at] = np.nan
    return x


MISSING = ("missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
           "nan_missing_count=1, first_missing_index={}")

# (setup before the batch, batch, exception, text, row): refused as a whole,
# nothing applied; `row` is that of the first non-finite value, else 0
REFUSED = {
    "nan inside a long batch": (
        None, np.r_[np.ones(100), np.nan, np.ones(100)], ValueError, MISSING.format(100), 100),
    "nan as the last value": (None, [1.0, float("nan")], ValueError, MISSING.format(1), 1),
    "infinity first": (
        None, np.full(40, np.inf), ValueError,
        "non-finite value encountered: index=0, value=+inf; TimeSeriesView does not accept infinities", 0),
    # the text names the infinity, the row the earlier nan
    "nan before an infinity": (
        None, [1.0, 2.0, float("nan"), float("-inf")], ValueError,
        "non-finite value encountered: index=3, value=-inf; TimeSeriesView does not accept infinities", 2),
    "float32 nan": (None, with_nan(30, 7, np.float32), ValueError, MISSING.format(7), 7),
    "nan in the second column of a row": (None, with_nan((5, 2), (3, 1)), ValueError, MISSING.format(7), 3),
    "nan while late events are pending": (late_rows_pending, with_nan(20, 4), ValueError, MISSING.format(4), 4),
    "empty": (None, [], ValueError, "n must be >= 1", 0),
    "integers": (None, [1, 2, 3], TypeError, "expected float32 or float64, got int64", 0),
    "three dimensions": (None, np.ones((2, 2, 2)), ValueError, "expected shape (n,) or (n, d), got ndim=3", 0),
}


@pytest.mark.parametrize("cls", [Bocpd, Cusum, PageHinkley])
@pytest.mark.parametrize("setup,batch,exc,text,row", REFUSED.values(), ids=REFUSED.keys())
def test_refusal_before_the_first_row_carries_its_row_and_no_results(cls, setup, batch, exc, text, row):
    det, ref = cls(late_data_policy=LATE), cls(late_data_policy=LATE)
    if setup is not None:
        setup(det)
        setup(ref)
    with pytest.raises(exc) as info:
        det.update_many(batch)
    e = info.value
    assert type(e) is exc and str(e) == text and e.args == (text,)
    assert e.row == row and type(e.row) is int
    assert e.results == [] and type(e.results) is list
    assert state(det) == state(ref)
    if setup is None:
        assert fields(det.update(0.0)) == fields(ref.update(0.0))


@pytest.mark.parametrize("cls", [Bocpd, Cusum, PageHinkley])
def test_argument_errors_of_update_many_carry_no_rows(cls):
    det = cls()
    for call in (lambda: det.update_many(), lambda: det.update_many([1.0], extra=1)):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.row == 0 and info.value.results == []
    assert det.update(0.0).t == 0


def test_results_kept_past_their_batch_stay_intact():
    x = np.tile(np.r_[np.zeros(300), np.full(300, 5.0)], 200)  # 120000 rows, alerts among them
    det = Cusum(threshold=2.0)
    batch = det.update_many(x)
    kept = batch[::997] + [s for s in batch if s.alert][:5]
    expected = [fields(s) for s in kept]
    assert any(s.alert_reason for s in kept)
    del batch, det
    # the freed results' memory is reused meanwhile
    again = PageHinkley().update_many(np.zeros(150000))
    assert [fields(s) for s in kept] == expected
    assert [s.t for s in again] == list(range(150000))


INTERRUPTED_BATCH = textwrap.dedent(
    """
    import numpy as np
    from lunor import Bocpd

    x = np.random.default_rng(0).normal(size=300000)
    det = Bocpd(max_run_length=2000)
    print("running", flush=True)
    try:
        det.update_many(x)
    except KeyboardInterrupt as e:
        row, steps = e.row, e.results
        assert 0 < row < len(x) and len(steps) == row, (row, len(steps))
        fields = lambda s: (s.t, s.p_change, s.alert, s.run_length_mode, s.run_length_mean)
        expected = Bocpd(max_run_length=2000).update_many(x[:row])
        assert [fields(s) for s in steps] == [fields(s) for s in expected]
        # the rows stay applied, and the hold was released on the way out
        assert det.update(0.0).t == row
        print("interrupted", flush=True)
        raise SystemExit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is sent with os.kill")
def test_ctrl_c_stops_a_running_update_many():
    returncode, out, err = interrupt_running(INTERRUPTED_BATCH)
    assert returncode == 3, (out, err)
    assert out.strip() == "interrupted"
