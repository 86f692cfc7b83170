"""detect_offline where the answer must not depend on things it does not
depend on: a constant added to the series, a penalty lost in rounding, an
expensive cost under a time budget, and a Ctrl-C during a long run."""

import sys
import textwrap

import numpy as np
import pytest

from lunor import detect_offline
from watching import interrupt_running

DETECTORS = ["pelt", "binseg", "fpop", "segneigh"]
SHIFT_INVARIANT_COSTS = ["l2", "normal", "normal_full_cov", "rank"]


def noisy_step(n=300, d=1, seed=11):
    """Unit noise with a step of 5 in the middle."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, (n, d))
    x[n // 2:] += 5.0
    return x[:, 0].copy() if d == 1 else x


SHIFT_CASES = [
    (detector, cost, offset)
    for detector in DETECTORS
    for cost in SHIFT_INVARIANT_COSTS
    if detector != "fpop" or cost == "l2"
    for offset in ([1e6, 1e8] if cost.startswith("normal") else [1e8])
]


@pytest.mark.parametrize("detector,cost,offset", SHIFT_CASES)
def test_adding_a_constant_keeps_the_breakpoints(detector, cost, offset):
    d = 2 if cost == "normal_full_cov" else 1
    x = noisy_step(d=d)
    options = dict(detector=detector, cost=cost, constraints={"min_segment_len": 5})
    # The rank cost over-segments under BIC by design: ask it for one change.
    if cost == "rank" or detector == "segneigh":
        options["stopping"] = {"n_bkps": 1}
    plain = detect_offline(x, **options)
    shifted = detect_offline(x + offset, **options)
    assert shifted.breakpoints == plain.breakpoints
    assert 150 in plain.change_points


def test_noiseless_step_far_from_zero():
    x = np.r_[np.zeros(50), np.ones(50)] + 1e8
    for detector in DETECTORS:
        result = detect_offline(x, detector=detector, stopping={"n_bkps": 1})
        assert result.breakpoints == [50, 100], detector


def exhaustive_optimum(x, beta, min_len=2):
    """Penalized L2 optimum by optimal partitioning without pruning, with
    segments of at least min_len rows (the default constraint)."""
    n = len(x)
    best = [0.0] + [np.inf] * n
    for t in range(1, n + 1):
        for s in range(t - min_len + 1):
            seg = x[s:t]
            cost = float(np.sum((seg - seg.mean()) ** 2))
            best[t] = min(best[t], best[s] + cost + (beta if s > 0 else 0.0))
    return best[n]


def l2_objective(x, breakpoints, beta):
    start = 0
    total = 0.0
    for end in breakpoints:
        seg = x[start:end]
        total += float(np.sum((seg - seg.mean()) ** 2))
        start = end
    return total + beta * (len(breakpoints) - 1)


@pytest.mark.parametrize(
    "label,x,pen",
    [
        ("pen 1e-20", noisy_step(n=30, seed=2), 1e-20),
        ("values of order 1e9, pen 1", noisy_step(n=30, seed=4) * 1e9, 1.0),
    ],
)
@pytest.mark.parametrize("detector", ["pelt", "fpop"])
def test_penalty_lost_in_rounding_still_answers(label, x, pen, detector):
    result = detect_offline(x, detector=detector, stopping={"pen": pen})
    optimum = exhaustive_optimum(x, pen)
    got = l2_objective(x, result.breakpoints, pen)
    assert got <= optimum + 1e-9 * (abs(optimum) + 1.0), label


def test_time_budget_holds_when_each_step_is_expensive():
    # Fewer targets than the cadence of the runtime checks, each costly: only
    # reading the clock after slow steps notices the budget.
    x = np.random.default_rng(3).normal(size=(900, 10))
    with pytest.raises(RuntimeError, match="constraints.time_budget_ms exceeded"):
        detect_offline(x, cost="normal_full_cov", constraints={"time_budget_ms": 200, "min_segment_len": 11})


INTERRUPTED_RUN = textwrap.dedent(
    """
    import sys
    import numpy as np
    from lunor import detect_offline

    detector, cost, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    x = np.random.default_rng(0).normal(size=n)
    print("running", flush=True)
    try:
        if detector.startswith("pipeline:"):
            detect_offline(x, pipeline={"detector": detector.split(":")[1], "cost": cost})
        else:
            detect_offline(x, detector=detector, cost=cost, stopping={"n_bkps": 3} if detector == "segneigh" else None)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is sent with os.kill")
@pytest.mark.parametrize(
    "detector,cost,n",
    [
        ("segneigh", "l2", 20000),
        ("pelt", "l1_median", 200000),
        # Each split of the first scan evaluates two L1 costs over the whole series.
        ("binseg", "l1_median", 10**7),
        # The pipeline form: PELT on noise prunes nothing and runs for minutes.
        ("pipeline:pelt", "l2", 10**6),
    ],
)
def test_ctrl_c_stops_a_running_detection(detector, cost, n):
    returncode, out, err = interrupt_running(INTERRUPTED_RUN, detector, cost, n)
    assert returncode == 3, (out, err)
    assert out.strip() == "interrupted"


INTERRUPTED_PREPROCESSING = textwrap.dedent(
    """
    import sys
    import numpy as np
    from lunor import detect_offline

    form = sys.argv[1]
    x = np.random.default_rng(0).normal(size=10**6)
    # Each moving average of the seasonal step sums about 40,000 values per
    # row: the step alone runs for many seconds.
    steps = {"deseasonalize": {"method": "stl_like", "period": 20000}}
    print("running", flush=True)
    try:
        if form == "pipeline":
            detect_offline(x, pipeline={"detector": "binseg", "cost": "l2", "stopping": {"KnownK": 1},
                                        "preprocess": steps})
        else:
            detect_offline(x, detector="binseg", stopping={"n_bkps": 1}, preprocess=steps)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT is sent with os.kill")
@pytest.mark.parametrize("form", ["explicit", "pipeline"])
def test_ctrl_c_stops_a_running_preprocessing_step(form):
    returncode, out, err = interrupt_running(INTERRUPTED_PREPROCESSING, form)
    assert returncode == 3, (out, err)
    assert out.strip() == "interrupted"
