"""detect_offline end to end: detection of known change points by every
detector and cost model, what the options change, the notes the call adds,
preprocessing against direct NumPy computations, and concurrent calls."""

import collections
import itertools
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from known_series import direction_series, mean_shift_series, notes_matching, series_for
from lunor import OfflineChangePointResult, detect_offline
from watching import watch_while_inside

DETECTORS = ["pelt", "binseg", "fpop", "segneigh"]
COSTS = ["cosine", "l1_median", "l2", "normal", "normal_full_cov", "rank"]
COST_MODEL_NAMES = {
    "cosine": "cosine",
    "l1_median": "l1_median",
    "l2": "l2_mean",
    "normal": "normal_mean_var",
    "normal_full_cov": "normal_full_cov",
    "rank": "rank",
}
PAIRS = [(d, c) for d in DETECTORS for c in COSTS if d != "fpop" or c == "l2"]


def final_objective(result):
    (note,) = notes_matching(result, "final_objective=")
    return float(re.match(r"final_objective=([^,]+),", note).group(1))


# ---- known change points -----------------------------------------------------------------


@pytest.mark.parametrize("detector, cost", PAIRS)
def test_known_count_finds_the_true_change_points(detector, cost):
    x, truth = series_for(cost)
    result = detect_offline(x, detector=detector, cost=cost, stopping={"n_bkps": len(truth)})
    assert isinstance(result, OfflineChangePointResult)
    assert result.change_points == truth
    assert result.breakpoints == truth + [len(x)]
    diag = result.diagnostics
    assert diag.n == len(x)
    assert diag.d == (1 if x.ndim == 1 else x.shape[1])
    assert diag.cost_model == COST_MODEL_NAMES[cost]
    assert diag.repro_mode == "balanced"


# Penalized settings under which each cost model sees exactly the three
# changes: the rank and cosine costs live on their own scales, and the normal
# costs need segments long enough for a variance.
PENALIZED = {
    "cosine": ({"pen": 0.5}, {}),
    "l1_median": (None, {}),
    "l2": (None, {}),
    "normal": (None, {"min_segment_len": 10}),
    "normal_full_cov": ({"penalty": "bic"}, {"min_segment_len": 10}),
    "rank": ({"pen": 5000.0}, {}),
}


@pytest.mark.parametrize("detector, cost", PAIRS)
def test_penalized_run_finds_the_true_change_points(detector, cost):
    x, truth = series_for(cost)
    stopping, constraints = PENALIZED[cost]
    if detector == "segneigh":
        # Dynp solves every segment count up to the limit.
        constraints = dict(constraints, max_change_points=8)
    result = detect_offline(x, detector=detector, cost=cost, stopping=stopping, constraints=constraints)
    assert result.change_points == truth


def test_plain_call_runs_pelt_with_l2_and_bic():
    x, truth = mean_shift_series()
    result = detect_offline(x)
    diag = result.diagnostics
    assert result.breakpoints == truth + [200]
    assert diag.algorithm == "pelt"
    assert diag.cost_model == "l2_mean"
    assert diag.repro_mode == "balanced"
    assert notes_matching(result, "stopping=Penalized(BIC), beta=")
    assert diag.build.features == ["extension-module", "preprocess", "vexil"]
    assert diag.build.abi == "mirel-abi3-py39"
    assert diag.warnings == []


@pytest.mark.parametrize(
    "detector, algorithm",
    [("PELT", "pelt"), ("BinSeg", "binseg"), ("FPOP", "fpop"), ("SegNeigh", "dynp"), ("seg_neigh", "dynp"),
     ("DYNP", "dynp")],
)
def test_detector_names_are_folded(detector, algorithm):
    x, truth = mean_shift_series()
    result = detect_offline(x, detector=detector, stopping={"n_bkps": 3})
    assert result.diagnostics.algorithm == algorithm
    assert result.change_points == truth


@pytest.mark.parametrize(
    "cost, model", [("L2", "l2_mean"), ("L1", "l1_median"), ("Normal_FullCov", "normal_full_cov"),
                    ("NORMALFULLCOV", "normal_full_cov"), ("Rank", "rank"), ("COSINE", "cosine")]
)
def test_cost_names_are_folded(cost, model):
    x, _ = mean_shift_series(d=2)
    assert detect_offline(x, cost=cost).diagnostics.cost_model == model


class Text(str):
    pass


def test_str_subclasses_are_accepted():
    x, truth = mean_shift_series()
    result = detect_offline(x, detector=Text("binseg"), cost=Text("l2"), repro_mode=Text("fast"),
                            stopping={"n_bkps": 3})
    assert result.diagnostics.algorithm == "binseg"
    assert result.diagnostics.repro_mode == "fast"


@pytest.mark.parametrize("mode", ["strict", "Balanced", "FAST"])
def test_repro_mode_reaches_the_diagnostics(mode):
    x, truth = mean_shift_series()
    result = detect_offline(x, repro_mode=mode)
    assert result.diagnostics.repro_mode == mode.lower()
    assert result.change_points == truth


def test_float32_input_gives_the_float64_answer_on_exact_values():
    x, truth = mean_shift_series()
    x32 = x.astype(np.float32)
    a = detect_offline(x32, stopping={"n_bkps": 3})
    b = detect_offline(x32.astype(np.float64), stopping={"n_bkps": 3})
    assert a.change_points == b.change_points == truth
    assert final_objective(a) == final_objective(b)


def test_fpop_needs_the_l2_cost():
    x, _ = mean_shift_series()
    for cost in ["cosine", "l1", "normal", "normal_full_cov", "rank"]:
        with pytest.raises(ValueError) as info:
            detect_offline(x, detector="fpop", cost=cost)
        assert str(info.value) == "detector='fpop' requires cost='l2'"


def test_fpop_and_pelt_agree_on_l2():
    x, _ = mean_shift_series(seed=11)
    for stopping in [None, {"pen": 3.0}, {"n_bkps": 5}, {"penalty": "aic"}]:
        a = detect_offline(x, detector="pelt", stopping=stopping)
        b = detect_offline(x, detector="fpop", stopping=stopping)
        assert a.breakpoints == b.breakpoints
        assert final_objective(a) == final_objective(b)


@pytest.mark.parametrize("detector", ["pelt", "fpop"])
def test_a_start_pruned_near_the_minimum_length_still_opens_the_optimum(detector):
    # Under the default min_segment_len 2, start 0 is pruned at target 4
    # (its score reaches F[4]), yet [0, 5) opens the optimum: target 5 is
    # too close to 4 to follow it. [2, 5, 7] would cost 4.
    result = detect_offline([4.0, 3, 3, 2, 4, 2, 1], detector=detector, stopping={"pen": 0.5})
    assert result.breakpoints == [5, 7]
    assert notes_matching(result, "final_objective=") == ["final_objective=3.8, change_count=1"]
    assert notes_matching(result, "run_candidates_considered=") == [
        "run_candidates_considered=11, run_candidates_pruned=4"]


def two_levels():
    rs = np.random.RandomState(20240607)
    return np.concatenate([rs.normal(0, 0.1, 20), rs.normal(5, 0.1, 20)])


# Under a change-point limit, PELT, FPOP and the penalty path once failed
# with "no feasible segmentation" here: the start chosen at a target was a
# held one, left the hold, and every start left carried a path at the limit.
@pytest.mark.parametrize("series, cost, pen, detectors", [
    (two_levels, "l2", 1e-3, ["pelt", "fpop"]),
    (lambda: np.random.RandomState(0).normal(0, 1, 9), "l1", 0.01, ["pelt"]),
], ids=["two levels, l2", "nine points, l1"])
def test_a_change_point_limit_never_leaves_a_target_without_a_start(series, cost, pen, detectors):
    x = series()
    limit = {"max_change_points": 1}
    answers = []
    for detector in detectors:
        single = detect_offline(x, detector=detector, cost=cost, stopping={"pen": pen}, constraints=limit)
        path = detect_offline(x, pipeline={"detector": detector, "cost": cost, "constraints": limit,
                                           "stopping": {"PenaltyPath": [pen, 1.0]}})
        answers += [single.breakpoints, path.breakpoints]
        assert len(single.change_points) <= 1
    assert answers[0][-1] == len(x)
    # The path's first penalty is the single run's; FPOP is PELT.
    assert all(a == answers[0] for a in answers)


# ---- what the stopping and constraints dictionaries change ---------------------------------


@pytest.mark.parametrize(
    "stopping, note",
    [
        ({"penalty": "BIC"}, "stopping=Penalized(BIC), "),
        ({"pen": None, "penalty": "aic"}, "stopping=Penalized(AIC), "),
        ({"penalty": 2}, "stopping=Penalized(Manual(2.0)), beta=2, "),
        ({"penalty": True}, "stopping=Penalized(Manual(1.0)), beta=1, "),
        ({"pen": 2.5}, "stopping=Penalized(Manual(2.5)), beta=2.5, "),
        ({"pen": 1e16}, "stopping=Penalized(Manual(1e16)), beta=10000000000000000, "),
        (collections.OrderedDict(n_bkps=2), "stopping=KnownK(2), "),
        ({"n_bkps": True}, "stopping=KnownK(1), "),
        ({"n_bkps": np.int64(3), "pen": None}, "stopping=KnownK(3), "),
    ],
)
def test_stopping_dictionary_reaches_the_detector(stopping, note):
    x, _ = mean_shift_series()
    result = detect_offline(x, stopping=stopping)
    assert notes_matching(result, note), result.diagnostics.notes


def test_huge_manual_penalty_leaves_no_change_point():
    x, _ = mean_shift_series()
    assert detect_offline(x, stopping={"pen": 1e16}).change_points == []


# ---- penalties and scale -------------------------------------------------------------------

# The parameters a segment counts, by cost and number of columns d: BIC
# charges p ln(n) per change point and AIC 2p.
PARAMETERS = {
    "l2": lambda d: 2 * d,
    "l1_median": lambda d: 2 * d,
    "rank": lambda d: 2 * d,
    "normal": lambda d: 3 * d,
    "nig": lambda d: 3 * d,
    "normal_full_cov": lambda d: (d + 1) * (d + 2) // 2,
    "cosine": lambda d: d + 1,
}


def beta(result):
    (note,) = notes_matching(result, "stopping=Penalized(")
    return float(re.search(r", beta=([^,]+),", note).group(1))


@pytest.mark.parametrize("cost", list(PARAMETERS))
@pytest.mark.parametrize("d", [1, 3])
def test_bic_and_aic_charge_the_parameters_of_the_cost(cost, d):
    x, _ = mean_shift_series(d=d)
    p = PARAMETERS[cost](d)

    def run(penalty):
        if cost == "nig":  # the dictionary is the only way to it
            return detect_offline(x, pipeline={"detector": "pelt", "cost": "nig", "stopping": {"penalty": penalty}})
        return detect_offline(x, cost=cost, stopping={"penalty": penalty}, constraints={"min_segment_len": 10})

    assert beta(run("bic")) == pytest.approx(p * np.log(len(x)), rel=1e-12)
    assert beta(run("aic")) == 2 * p


# Powers of two scale every sum exactly, so the answers must agree exactly.
@pytest.mark.parametrize("scale", [2.0**-6, 2.0**3, 2.0**10])
@pytest.mark.parametrize("cost, power", [("l2", 2), ("l1_median", 1), ("normal", 0)])
def test_a_penalty_scaled_as_the_cost_answers_as_before_scaling(cost, power, scale):
    x, _ = mean_shift_series()
    pen = 0.3  # small enough that noise is split too: many change points to agree on
    plain = detect_offline(x, cost=cost, stopping={"pen": pen}, constraints={"min_segment_len": 3})
    scaled = detect_offline(x * scale, cost=cost, stopping={"pen": pen * scale**power},
                            constraints={"min_segment_len": 3})
    assert len(plain.change_points) > 3
    assert scaled.change_points == plain.change_points
    if power:
        assert final_objective(scaled) == pytest.approx(final_objective(plain) * scale**power, rel=1e-12)


@pytest.mark.parametrize("transform", [np.exp, lambda v: v**3, lambda v: 1000.0 * v - 7.0])
def test_the_rank_cost_sees_only_the_order_of_the_values(transform):
    x, truth = mean_shift_series()
    pen = 2 * np.log(len(x)) * 15.0**2   # BIC on the ranks' scale: their noise is about 15 (MAD of differences)
    plain = detect_offline(x, cost="rank", stopping={"pen": pen})
    moved = detect_offline(transform(x), cost="rank", stopping={"pen": pen})
    assert plain.change_points == truth
    assert moved.change_points == truth and final_objective(moved) == final_objective(plain)


@pytest.mark.parametrize(
    "constraints, exc_type, message",
    [
        ({"jump": 0}, ValueError, "constraints.jump must be >= 1; got 0"),
        ({"min_segment_len": 0}, ValueError, "constraints.min_segment_len must be >= 1; got 0"),
        ({"time_budget_ms": 0}, ValueError, "constraints.time_budget_ms must be > 0 when provided; got 0"),
        ({"candidate_splits": [20, 10]}, ValueError,
         "constraints.candidate_splits must be strictly increasing and unique: index 1 has 10, previous 20"),
        ({"candidate_splits": [10, 200]}, ValueError,
         "constraints.candidate_splits[1] must satisfy 0 < split < n; got split=200, n=200"),
        ({"max_cache_bytes": 10, "memory_budget_bytes": 5}, ValueError,
         "constraints.max_cache_bytes must be <= constraints.memory_budget_bytes; got max_cache_bytes=10, "
         "memory_budget_bytes=5"),
        ({"max_cost_evals": 1}, RuntimeError, "constraints.max_cost_evals exceeded: used=2, limit=1, "
         "budget_mode=HardFail"),
        ({"cache_policy": {"kind": "approximate", "max_bytes": 10, "error_tolerance": 1}}, NotImplementedError, None),
        ({"cache_policy": {"kind": "budgeted", "max_bytes": 8}}, RuntimeError, None),
    ],
)
def test_constraints_checked_by_the_detector(constraints, exc_type, message):
    x, _ = mean_shift_series()
    with pytest.raises(BaseException) as info:
        detect_offline(x, constraints=constraints)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_constraints_dictionary_reaches_the_detector():
    x, truth = mean_shift_series()
    # Candidate splits as a tuple or as a NumPy array restrict the answer.
    def l2(segment):
        return float(((segment - segment.mean()) ** 2).sum())

    for splits in [(40, 110, 160), np.array([40, 110, 160], dtype=np.uint64), range(40, 200, 70)]:
        result = detect_offline(x, detector="segneigh", stopping={"n_bkps": 1},
                                constraints={"candidate_splits": splits})
        best = min((int(c) for c in splits), key=lambda c: l2(x[:c]) + l2(x[c:]))
        assert result.change_points == [best]
    result = detect_offline(x, constraints={"max_depth": 5, "cache_policy": "FULL", "allow_algorithm_fallback":
                                            np.bool_(True), "degradation_plan": ["Disable_Uncertainty_Bands"]})
    assert result.diagnostics.warnings == ["constraints.max_depth=5 is ignored by PELT"]
    assert result.change_points == truth
    jumped = detect_offline(x, detector="segneigh", stopping={"n_bkps": 3},
                            constraints={"jump": 20, "min_segment_len": 20})
    grid = range(20, 200, 20)
    best = min(itertools.combinations(grid, 3),
               key=lambda cps: sum(l2(x[a:b]) for a, b in zip((0,) + cps, cps + (200,))))
    assert jumped.change_points == list(best)
    budgeted = detect_offline(x, constraints={"cache_policy": {"kind": "Budgeted", "max_bytes": 1 << 20},
                                              "max_cost_evals": 10**9, "time_budget_ms": 10**9})
    assert budgeted.change_points == truth


# ---- diagnostics and the call's own notes --------------------------------------------------


def test_return_diagnostics_false_keeps_only_the_call_notes():
    x, _ = mean_shift_series(d=2)
    xf = np.asfortranarray(x)
    kwargs = dict(stopping={"n_bkps": 3}, constraints={"max_depth": 4},
                  preprocess={"winsorize": {}})
    full = detect_offline(xf, **kwargs)
    bare = detect_offline(xf, return_diagnostics=np.bool_(False), **kwargs)
    assert full.diagnostics.warnings == ["constraints.max_depth=4 is ignored by PELT"]
    assert bare.diagnostics.warnings == []
    call_notes = ["preprocess:winsorize lower_quantile=0.01, upper_quantile=0.99",
                  "input: copied from F-contiguous to C-contiguous layout"]
    assert bare.diagnostics.notes == call_notes
    assert full.diagnostics.notes[-2:] == call_notes
    assert len(full.diagnostics.notes) > 2
    assert bare.breakpoints == full.breakpoints
    for name in ["n", "d", "algorithm", "cost_model", "repro_mode", "schema_version", "engine_version"]:
        assert getattr(bare.diagnostics, name) == getattr(full.diagnostics, name)
    assert bare.diagnostics.pruning_stats.candidates_considered == full.diagnostics.pruning_stats.candidates_considered


@pytest.mark.parametrize(
    "make, note",
    [
        (lambda x: x, None),
        (lambda x: x[::-1][::-1], None),
        (lambda x: np.ascontiguousarray(np.repeat(x, 2))[::2], "input: copied from strided to contiguous layout"),
        (lambda x: np.asfortranarray(np.column_stack([x, -x])), "input: copied from F-contiguous to C-contiguous layout"),
        (lambda x: list(x), None),
    ],
)
def test_input_notes_come_last(make, note):
    x, truth = mean_shift_series()
    result = detect_offline(make(x), stopping={"n_bkps": 3})
    inputs = notes_matching(result, "input: ")
    assert inputs == ([] if note is None else [note])
    if note is not None:
        assert result.diagnostics.notes[-1] == note
    assert result.change_points == truth


def test_input_array_is_not_referenced_after_the_call_starts():
    x, truth = mean_shift_series()
    result = detect_offline(x, stopping={"n_bkps": 3})
    x[:] = 0.0
    assert result.change_points == truth


INF_TEXT = "non-finite value encountered: index={}, value={}; TimeSeriesView does not accept infinities"
NAN_TEXT = ("missing data encountered with MissingPolicy::Error: effective_missing_count={}, mask_missing_count=0, "
            "nan_missing_count={}, first_missing_index={}")


# Long enough that the input is copied and checked in several slices; the
# bad cells sit past the first one, up to the very last cell. The L2 cost
# reads the cells again for its own sums, the rank cost only through the view.
@pytest.mark.parametrize("cost", ["l2", "rank"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "shape, bad, message",
    [
        ((10_000,), {7_000: np.inf}, INF_TEXT.format(7_000, "+inf")),
        ((10_000,), {9_999: -np.inf}, INF_TEXT.format(9_999, "-inf")),
        ((5_000, 2), {9_001: np.nan}, NAN_TEXT.format(1, 1, 9_001)),
        # An infinity is reported before a NaN that comes first.
        ((5_000, 3), {4_100: np.nan, 14_999: np.nan, 12_345: -np.inf}, INF_TEXT.format(12_345, "-inf")),
        ((5_000, 3), {4_100: np.nan, 14_999: np.nan}, NAN_TEXT.format(2, 2, 4_100)),
    ],
)
def test_non_finite_cells_anywhere_in_a_long_input_are_refused(cost, dtype, shape, bad, message):
    x = np.zeros(shape, dtype=dtype)
    flat = x.reshape(-1)
    for index, value in bad.items():
        flat[index] = value
    with pytest.raises(ValueError) as info:
        detect_offline(x, detector="pelt", cost=cost)
    assert str(info.value) == message


# ---- preprocessing ----------------------------------------------------------------------------

ALL_STEPS = {
    "robust_scale": {},
    "winsorize": {"lower_quantile": 0.05, "upper_quantile": 0.95},
    "deseasonalize": {"method": "differencing", "period": 3},
    "detrend": {"method": "polynomial", "degree": 2},
}


def test_preprocess_notes_follow_the_step_order_not_the_dict_order():
    x, _ = mean_shift_series()
    result = detect_offline(x, preprocess=ALL_STEPS, stopping={"pen": 5.0})
    assert notes_matching(result, "preprocess:") == [
        "preprocess:detrend method=Polynomial { degree: 2 }",
        "preprocess:deseasonalize differencing period=3; warmup prefix [0, 3) left unchanged",
        "preprocess:winsorize lower_quantile=0.05, upper_quantile=0.95",
        "preprocess:robust_scale mad_epsilon=0.000000001, normal_consistency=1.4826",
    ]
    assert result.diagnostics.notes[-4:] == notes_matching(result, "preprocess:")


@pytest.mark.parametrize(
    "preprocess",
    [None, {}, {"detrend": None, "winsorize": None}],
)
def test_no_preprocessing_adds_no_note(preprocess):
    x, _ = mean_shift_series()
    assert notes_matching(detect_offline(x, preprocess=preprocess), "preprocess:") == []


def test_preprocessing_failure_comes_before_the_fpop_cost_check():
    x, _ = mean_shift_series()
    with pytest.raises(ValueError) as info:
        detect_offline(x, detector="fpop", cost="rank",
                       preprocess={"deseasonalize": {"method": "differencing", "period": 200}})
    assert str(info.value) == "deseasonalize differencing requires period < n, got period=200, n=200"
    with pytest.raises(ValueError) as info:
        detect_offline(x, detector="fpop", cost="rank", preprocess={"winsorize": {}})
    assert str(info.value) == "detector='fpop' requires cost='l2'"


def test_preprocessing_that_makes_an_infinity_is_refused_by_the_view():
    x = np.array([0.0, 1e308, -1e308, 0.0, 1.0, 2.0])
    with pytest.raises(ValueError) as info:
        detect_offline(x, preprocess={"deseasonalize": {"method": "differencing", "period": 1}})
    assert "TimeSeriesView does not accept infinities" in str(info.value)


# Direct computations of the four steps, one column at a time.


def np_linear_detrend(col):
    t = np.arange(col.size, dtype=float)
    slope, intercept = np.polyfit(t, col, 1)
    return col - (t * slope + intercept)


def np_polynomial_detrend(col, degree):
    t = np.arange(col.size, dtype=float)
    coeffs = np.polyfit(t, col, degree)
    return col - np.polyval(coeffs, t)


def np_differencing(col, period):
    out = col.copy()
    out[period:] = col[period:] - col[:-period]
    return out


def np_moving_average(col, window):
    h = window // 2
    return np.array([col[max(0, i - h):min(col.size, i + h + 1)].mean() for i in range(col.size)])


def np_stl_like(col, period):
    n = col.size
    n_odd = n if n % 2 == 1 else n - 1
    window = max(3, min(2 * period + 1, n_odd))
    trend = np_moving_average(col, window)
    adjusted = col
    for _ in range(2):
        detrended = col - trend
        means = np.array([detrended[k::period].mean() for k in range(period)])
        seasonal = means - means.mean()
        adjusted = col - seasonal[np.arange(n) % period]
        trend = np_moving_average(adjusted, window)
    return adjusted


def np_winsorize(col, lower, upper):
    s = np.sort(col)
    m = s.size

    def index(q):
        if q <= 0:
            return 0
        if q >= 1:
            return m - 1
        return min(max(int(np.ceil(q * m)) - 1, 0), m - 1)

    return np.clip(col, s[index(lower)], s[index(upper)])


def np_robust_scale(col, eps=1e-9, c=1.4826):
    med = np.median(col)
    mad = np.median(np.abs(col - med))
    scale = max(mad * c, eps)
    return (col - med) / scale


def trend_series(seed=9):
    rng = np.random.default_rng(seed)
    n = 240
    t = np.arange(n)
    x = 0.05 * t + 0.0004 * t**2 + 2.0 * np.sin(2 * np.pi * t / 12)
    x[80:] += 5.0
    x[170:] -= 7.0
    x += rng.normal(0.0, 0.3, n)
    x[[30, 120, 200]] += [25.0, -30.0, 40.0]  # outliers
    return np.column_stack([x, 0.5 * x + rng.normal(0.0, 0.3, n)])


STEP_CASES = [
    ({"detrend": {"method": "linear"}}, lambda c: np_linear_detrend(c)),
    ({"detrend": {"method": "polynomial", "degree": 2}}, lambda c: np_polynomial_detrend(c, 2)),
    ({"detrend": {"method": "polynomial", "degree": 3}}, lambda c: np_polynomial_detrend(c, 3)),
    ({"deseasonalize": {"method": "differencing", "period": 12}}, lambda c: np_differencing(c, 12)),
    ({"deseasonalize": {"method": "stl_like", "period": 12}}, lambda c: np_stl_like(c, 12)),
    ({"winsorize": {}}, lambda c: np_winsorize(c, 0.01, 0.99)),
    ({"winsorize": {"lower_quantile": 0.1, "upper_quantile": 0.8}}, lambda c: np_winsorize(c, 0.1, 0.8)),
    ({"robust_scale": {}}, lambda c: np_robust_scale(c)),
    ({"robust_scale": {"mad_epsilon": 0.5, "normal_consistency": 2.0}}, lambda c: np_robust_scale(c, 0.5, 2.0)),
    ({"detrend": {"method": "linear"}, "deseasonalize": {"method": "stl_like", "period": 12},
      "winsorize": {}, "robust_scale": {}},
     lambda c: np_robust_scale(np_winsorize(np_stl_like(np_linear_detrend(c), 12), 0.01, 0.99))),
]


@pytest.mark.parametrize("preprocess, direct", STEP_CASES)
def test_preprocessing_matches_direct_numpy_computation(preprocess, direct):
    # The detector sees the preprocessed series: running it on the NumPy
    # version of the same steps must give the same segmentation and the same
    # objective up to rounding.
    x = trend_series()
    expected = np.column_stack([direct(x[:, j]) for j in range(x.shape[1])])
    for detector, stopping in [("segneigh", {"n_bkps": 4}), ("pelt", {"pen": 3.0})]:
        via_engine = detect_offline(x, detector=detector, preprocess=preprocess, stopping=stopping)
        via_numpy = detect_offline(expected, detector=detector, stopping=stopping)
        assert via_engine.breakpoints == via_numpy.breakpoints
        assert final_objective(via_engine) == pytest.approx(final_objective(via_numpy), rel=1e-9, abs=1e-9)


def test_preprocessing_changes_what_is_found():
    x = trend_series()[:, 0]
    raw = detect_offline(x, stopping={"pen": 20.0})
    cleaned = detect_offline(
        x, stopping={"pen": 20.0},
        preprocess={"deseasonalize": {"method": "stl_like", "period": 12}, "winsorize": {"lower_quantile": 0.02,
                                                                                         "upper_quantile": 0.98}},
    )
    assert len(cleaned.change_points) < len(raw.change_points)


def test_float32_input_is_preprocessed_in_float64():
    x = trend_series().astype(np.float32)
    a = detect_offline(x, preprocess={"robust_scale": {}}, stopping={"n_bkps": 2})
    b = detect_offline(x.astype(np.float64), preprocess={"robust_scale": {}}, stopping={"n_bkps": 2})
    assert a.breakpoints == b.breakpoints
    assert final_objective(a) == final_objective(b)


# ---- threads -------------------------------------------------------------------------------


def thread_cases():
    x1, _ = mean_shift_series(seed=21)
    x2, _ = mean_shift_series(d=2, seed=22)
    x3, _ = direction_series(seed=23)
    x4 = trend_series(seed=24)
    return [
        (x1, dict()),
        (x1, dict(detector="binseg", cost="rank", stopping={"n_bkps": 3})),
        (x2, dict(detector="segneigh", cost="normal_full_cov", stopping={"n_bkps": 3})),
        (x3, dict(detector="pelt", cost="cosine")),
        (x4, dict(detector="fpop", preprocess={"detrend": {"method": "linear"}, "robust_scale": {}})),
        (x2, dict(cost="l1", stopping={"pen": 4.0}, repro_mode="strict")),
        (x4, dict(detector="binseg", cost="normal", stopping={"penalty": "aic"})),
    ]


def answer(result):
    diag = result.diagnostics
    return (result.breakpoints, [note for note in diag.notes if not note.startswith("runtime")], diag.warnings,
            diag.pruning_stats.candidates_considered if diag.pruning_stats else None)


def test_concurrent_calls_give_the_sequential_answers():
    cases = thread_cases() * 6
    sequential = [answer(detect_offline(x, **kw)) for x, kw in cases]
    with ThreadPoolExecutor(max_workers=8) as pool:
        concurrent = list(pool.map(lambda case: answer(detect_offline(case[0], **case[1])), cases))
    assert concurrent == sequential


def test_the_interpreter_lock_is_released_during_detection():
    x = np.random.default_rng(1).normal(size=800)
    _, seen_inside = watch_while_inside(lambda: detect_offline(x, detector="segneigh", stopping={"n_bkps": 5}), 20)
    assert seen_inside > 0
