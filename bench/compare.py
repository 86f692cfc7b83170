"""Times lunor's offline detectors on synthetic piecewise-constant series and
compares L2 PELT and FPOP with a bare NumPy pass over the same data (the floor
no detector can beat: one prefix-sum pass of values and squares).

The "noise only" cases run on one level of unit Gaussian noise: with no change
to find, PELT and FPOP prune almost no start, so their work grows with the
square of n. Those runs carry a time budget of --max-seconds; a run that
exceeds it is reported as such and its case stops growing n.

The rank cost scores the ranks of the values (up to n), so the BIC penalty of
unit noise would admit a change point almost everywhere; its rows take BIC on
the ranks' noise scale instead, as the README advises: 2 ln(n) times the
square of the ranks' noise, estimated from the MAD of their first differences
(computed before the timing).

A full run writes bench/results/offline.md (a Markdown table) and, when
matplotlib is installed, bench/results/offline.png (time against n, log-log).
`--quick` and `--only` print their table and write nothing, so that a partial
run never replaces the committed results.

With --preprocessing it times the preprocessing steps instead: the time each
adds to a detection whose own work is slight, beside NumPy's nearest
equivalent where it has one, written to bench/results/preprocessing.md.

    python bench/compare.py [--max-seconds S] [--quick] [--only TEXT] [--slow-rounds R]
    python bench/compare.py --preprocessing [--quick] [--only TEXT]
    python bench/compare.py --plot-only
"""

from __future__ import annotations

import argparse
import pathlib
import platform
import time

import numpy as np

import lunor

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def piecewise(n: int, every: int, seed: int = 0, d: int = 1) -> np.ndarray:
    """Means that jump every `every` points (in every column at once), unit
    Gaussian noise; one dimension gives a flat array."""
    rng = np.random.default_rng(seed)
    levels = rng.normal(0.0, 5.0, size=(n // every + 1, d))
    x = levels[np.arange(n) // every] + rng.normal(0.0, 1.0, size=(n, d))
    return x.reshape(n) if d == 1 else x


def best_of(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def timed_detection(x: np.ndarray, kwargs: dict):
    """(seconds, result) of one detection, or (seconds, None) when it ran
    over its time budget."""
    t0 = time.perf_counter()
    try:
        result = lunor.detect_offline(x, **kwargs)
    except RuntimeError as e:
        if "time_budget_ms exceeded" not in str(e):
            raise
        result = None
    return time.perf_counter() - t0, result


def noise_sd(y: np.ndarray) -> float:
    """The noise's standard deviation, from the MAD of the first differences
    (level changes barely move it), as in the README, for one column."""
    d = np.diff(y)
    return float(1.4826 * np.median(np.abs(d - np.median(d))) / np.sqrt(2))


def rank_penalty(x: np.ndarray) -> float:
    """BIC for one column (2 ln n) on the scale of the ranks' noise."""
    ranks = np.argsort(np.argsort(x)).astype(float)
    return 2 * np.log(len(x)) * noise_sd(ranks) ** 2


def numpy_floor(x: np.ndarray) -> None:
    np.cumsum(x, axis=0)
    np.cumsum(x * x, axis=0)


NOISE = "noise"   # "change every": no change at all, one level of noise
RANK_PEN = "rank pen"   # stopping: the penalty of rank_penalty

# (label, detector, cost, stopping, sizes, change every, dimensions[, constraints])
CASES = [
    ("PELT l2", "pelt", "l2", None, [10**3, 10**4, 10**5, 10**6, 10**7], 100, 1),
    ("FPOP l2", "fpop", "l2", None, [10**3, 10**4, 10**5, 10**6, 10**7], 100, 1),
    ("PELT l2 (change every 1000)", "pelt", "l2", None, [10**5, 10**6, 10**7], 1000, 1),
    ("PELT l2 (d = 5)", "pelt", "l2", None, [10**3, 10**4, 10**5, 10**6, 10**7], 100, 5),
    ("PELT l1", "pelt", "l1", None, [10**3, 10**4, 10**5, 10**6], 100, 1),
    ("PELT rank (BIC on the ranks' scale)", "pelt", "rank", RANK_PEN, [10**3, 10**4, 10**5, 10**6], 100, 1),
    ("PELT normal (mean-var)", "pelt", "normal", None, [10**3, 10**4, 10**5, 10**6, 10**7], 100, 1),
    ("PELT normal_full_cov", "pelt", "normal_full_cov", None, [10**3, 10**4, 10**5], 100, 1),
    ("BinSeg l2 (known k)", "binseg", "l2", "k", [10**3, 10**4, 10**5, 10**6, 10**7], 100, 1),
    ("Dynp l2 (known k = 5)", "segneigh", "l2", {"n_bkps": 5}, [10**2, 10**3, 2 * 10**3], None, 1),
    ("Dynp l2 (segneigh, k = n/100 - 1)", "segneigh", "l2", "k", [10**3, 2 * 10**3, 5 * 10**3], 100, 1),
    ("PELT l2 (noise only)", "pelt", "l2", None, [10**4, 3 * 10**4, 10**5, 3 * 10**5], NOISE, 1),
    ("FPOP l2 (noise only)", "fpop", "l2", None, [10**4, 3 * 10**4, 10**5], NOISE, 1),
    ("PELT normal (noise only)", "pelt", "normal", None, [10**4, 3 * 10**4, 10**5], NOISE, 1),
    ("PELT l1 (noise only)", "pelt", "l1", None, [10**3, 3 * 10**3, 10**4, 3 * 10**4], NOISE, 1),
    ("PELT l2 (noise only, jump 10)", "pelt", "l2", None, [10**4, 10**5, 10**6], NOISE, 1, {"jump": 10}),
    ("BinSeg l2 (noise only)", "binseg", "l2", None, [10**4, 10**5, 10**6, 10**7], NOISE, 1),
]


# Preprocessing steps: the time each adds to a detection whose own work is
# slight (BinSeg for one change among a single candidate split, on the L2
# cost), beside NumPy's nearest equivalent where it has one.
# (label, preprocess, sizes, NumPy equivalent as (text, function of x) or None)


def numpy_median_mad(x: np.ndarray) -> None:
    np.median(np.abs(x - np.median(x)))


def numpy_two_quantiles(x: np.ndarray) -> None:
    n = len(x)
    np.partition(x, [int(np.ceil(0.01 * n)) - 1, int(np.ceil(0.99 * n)) - 1])


def numpy_line(x: np.ndarray) -> None:
    t = np.arange(len(x), dtype=float)
    x - np.polyval(np.polyfit(t, x, 1), t)


def numpy_difference(x: np.ndarray) -> None:
    x[7:] - x[:-7]


PREPROCESS_CASES = [
    ("robust_scale", {"robust_scale": {}}, [10**6, 10**7],
     ("median and MAD: np.median(np.abs(x - np.median(x)))", numpy_median_mad)),
    ("winsorize (0.01, 0.99)", {"winsorize": {}}, [10**6, 10**7],
     ("np.partition at the two quantile indexes", numpy_two_quantiles)),
    ("detrend linear", {"detrend": {"method": "linear"}}, [10**6, 10**7],
     ("least-squares line: np.polyfit, np.polyval, subtraction", numpy_line)),
    ("detrend polynomial, degree 3", {"detrend": {"method": "polynomial", "degree": 3}}, [10**6, 10**7], None),
    ("deseasonalize differencing, period 7", {"deseasonalize": {"method": "differencing", "period": 7}},
     [10**6, 10**7], ("x[7:] - x[:-7]", numpy_difference)),
    ("deseasonalize stl_like, period 7", {"deseasonalize": {"method": "stl_like", "period": 7}},
     [10**6, 10**7], None),
    ("deseasonalize stl_like, period 1000", {"deseasonalize": {"method": "stl_like", "period": 1000}},
     [10**6], None),
]


def run_preprocessing(quick: bool, only: str | None = None) -> list[dict]:
    rows = []
    for label, steps, sizes, numpy_equivalent in PREPROCESS_CASES:
        if only is not None and only.lower() not in label.lower():
            continue
        for n in [10**5] if quick else sizes:
            x = piecewise(n, 100)
            kwargs = {"detector": "binseg", "cost": "l2", "stopping": {"n_bkps": 1},
                      "constraints": {"candidate_splits": [n // 2]}}
            bare = best_of(lambda: lunor.detect_offline(x, **kwargs), 3)
            with_steps = best_of(lambda: lunor.detect_offline(x, preprocess=steps, **kwargs), 3)
            row = {"case": label, "n": n, "adds": max(with_steps - bare, 0.0), "numpy": None, "numpy_text": ""}
            if numpy_equivalent is not None:
                row["numpy_text"], fn = numpy_equivalent
                row["numpy"] = best_of(lambda: fn(x), 3)
            rows.append(row)
            beside = f"  NumPy {row['numpy']:.4f} s" if row["numpy"] is not None else ""
            print(f"{label:40s} n={n:>9d} adds {row['adds']:.4f} s{beside}", flush=True)
    return rows


def write_preprocessing_table(rows: list[dict]) -> str:
    lines = [
        "Preprocessing: the time a step adds to a detection whose own work is slight (BinSeg, one change, "
        "one candidate split), best of 3, beside NumPy's nearest equivalent where it has one.",
        "",
        "| step | n | adds (s) | NumPy equivalent | NumPy (s) | ratio to NumPy |",
        "|---|---:|---:|---|---:|---:|",
    ]
    for r in rows:
        numpy_cells = f"{r['numpy_text']} | {r['numpy']:.4f} | {r['adds'] / r['numpy']:.2f}" if r["numpy"] is not None else " | |"
        lines.append(f"| {r['case']} | {r['n']:,} | {r['adds']:.4f} | {numpy_cells} |")
    return "\n".join(lines) + "\n"


def run(max_seconds: float, quick: bool, only: str | None = None, slow_rounds: int = 1) -> list[dict]:
    rows = []
    for label, detector, cost, stopping, sizes, every, d, *extra in CASES:
        if only is not None and only.lower() not in label.lower():
            continue
        if quick:
            sizes = [s for s in sizes if s <= 10**5]
        for n in sizes:
            x = piecewise(n, n if every == NOISE else every or max(n // 6, 2), d=d)
            stop = stopping
            if stopping == "k":
                stop = {"n_bkps": max(n // every - 1, 1)}
            elif stopping == RANK_PEN:
                stop = {"pen": rank_penalty(x)}
            kwargs = {"detector": detector, "cost": cost}
            if stop is not None:
                kwargs["stopping"] = stop
            constraints = dict(extra[0]) if extra else {}
            if every == NOISE:
                constraints["time_budget_ms"] = round(max_seconds * 1000)
            if constraints:
                kwargs["constraints"] = constraints
            first, result = timed_detection(x, kwargs)
            if result is None:
                rows.append({"case": label, "n": n, "seconds": None, "budget": max_seconds})
                print(f"{label:32s} n={n:>9d} over the time budget of {max_seconds:g} s", flush=True)
                break
            # Fast runs take the best of three; slow ones the best of
            # `slow_rounds` (once by default). A repeat over the time budget
            # leaves the times that were kept.
            again = 2 if first <= 1.0 else slow_rounds - 1
            seconds = min([first, *(t for t, r in (timed_detection(x, kwargs) for _ in range(again)) if r is not None)])
            floor = best_of(lambda: numpy_floor(x), 5)
            rows.append(
                {
                    "case": label,
                    "n": n,
                    "seconds": seconds,
                    "floor": floor,
                    "change_points": len(result.change_points),
                    "points_per_s": n / seconds,
                }
            )
            print(f"{label:32s} n={n:>9d} {seconds:9.4f} s  {seconds / floor:8.1f}x numpy pass  "
                  f"{len(result.change_points)} change points", flush=True)
            if seconds > max_seconds:
                break
    return rows


def write_table(rows: list[dict], slow_rounds: int = 1) -> str:
    slow = "once" if slow_rounds <= 1 else f"best of {slow_rounds}"
    lines = [
        f"Machine: {platform.machine()}, {platform.python_implementation()} {platform.python_version()}, "
        f"numpy {np.__version__}, lunor {lunor.__version__}; one thread; best of 3 runs, runs over 1 s {slow}.",
        "",
        "| case | n | lunor time (s) | points/s | NumPy pass (s) | ratio to NumPy pass | change points |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        if r["seconds"] is None:
            lines.append(f"| {r['case']} | {r['n']:,} | over the {r['budget']:g} s time budget | | | | |")
            continue
        lines.append(
            f"| {r['case']} | {r['n']:,} | {r['seconds']:.4f} | {r['points_per_s']:.3g} | "
            f"{r['floor']:.4f} | {r['seconds'] / r['floor']:.1f} | {r['change_points']} |"
        )
    return "\n".join(lines) + "\n"


def read_table(path: pathlib.Path) -> list[dict]:
    """The timed rows of a table written by write_table (a run over its time
    budget has no time and is left out). The times are taken from the
    points/s and ratio columns, which keep three significant digits where the
    seconds columns round small times to zero."""
    rows = []
    for line in path.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 7 or not cells[1].replace(",", "").isdigit() or not cells[3]:
            continue
        n = int(cells[1].replace(",", ""))
        points_per_s = float(cells[3])
        seconds = n / points_per_s
        rows.append(
            {
                "case": cells[0],
                "n": n,
                "seconds": seconds,
                "floor": seconds / float(cells[5]),
                "change_points": int(cells[6]),
                "points_per_s": points_per_s,
            }
        )
    return rows


def plot(rows: list[dict], path: pathlib.Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    rows = [r for r in rows if r["seconds"] is not None]
    cases = list(dict.fromkeys(r["case"] for r in rows))
    # One colour and one marker per series: the ten strong colours of tab20
    # first, then its ten pale ones; the markers tell apart what a reader
    # cannot tell by colour alone.
    palette = plt.get_cmap("tab20").colors
    colours = [palette[k] for k in [*range(0, 20, 2), *range(1, 20, 2)]]
    markers = "osD^vP*Xh<>pd8H"
    fig, ax = plt.subplots(figsize=(11, 5.5))
    for i, case in enumerate(cases):
        pts = [r for r in rows if r["case"] == case]
        ax.loglog([r["n"] for r in pts], [r["seconds"] for r in pts], color=colours[i % len(colours)],
                  marker=markers[i % len(markers)], label=case, linestyle=":" if "noise only" in case else "-")
    floor = sorted({(r["n"], r["floor"]) for r in rows if r["case"] == "PELT l2"})
    if floor:
        ax.loglog([n for n, _ in floor], [t for _, t in floor], "k--", label="NumPy pass (floor)")
    ax.set_xlabel("n")
    ax.set_ylabel("seconds")
    ax.set_title("lunor offline detection time")
    # Outside the axes, so that no series is hidden behind it.
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--max-seconds", type=float, default=60.0,
                        help="stop growing n for a case once one run takes longer than this; "
                             "the time budget of the noise-only runs")
    parser.add_argument("--quick", action="store_true",
                        help="sizes up to 10^5 only; prints, writes no results")
    parser.add_argument("--slow-rounds", type=int, default=1, metavar="R",
                        help="time each run over 1 s R times and keep the best (default once)")
    parser.add_argument("--only", metavar="TEXT",
                        help="only the cases whose label contains TEXT (any case); prints, writes no results")
    parser.add_argument("--preprocessing", action="store_true",
                        help="time the preprocessing steps instead of the detectors and write "
                             "bench/results/preprocessing.md (not with --quick or --only, which only print)")
    parser.add_argument("--plot-only", action="store_true",
                        help="redraw the plot from the table already in bench/results/offline.md; times nothing")
    args = parser.parse_args()
    if args.plot_only:
        if not plot(read_table(RESULTS / "offline.md"), RESULTS / "offline.png"):
            raise SystemExit("matplotlib is not installed: no plot drawn")
        print(f"plot written to {RESULTS / 'offline.png'}")
        return
    if args.preprocessing:
        preprocessing = run_preprocessing(args.quick, args.only)
        table = write_preprocessing_table(preprocessing)
        print()
        print(table)
        if args.only is None and not args.quick:
            RESULTS.mkdir(parents=True, exist_ok=True)
            (RESULTS / "preprocessing.md").write_text(table)
            print(f"table written to {RESULTS / 'preprocessing.md'}")
        return
    rows = run(args.max_seconds, args.quick, args.only, args.slow_rounds)
    if args.only is not None or args.quick:
        print()
        print(write_table(rows, args.slow_rounds))
        return
    RESULTS.mkdir(parents=True, exist_ok=True)
    table = write_table(rows, args.slow_rounds)
    (RESULTS / "offline.md").write_text(table)
    print()
    print(table)
    if plot(rows, RESULTS / "offline.png"):
        print(f"plot written to {RESULTS / 'offline.png'}")
    pelt_big = [r for r in rows if r["case"] == "PELT l2" and r["n"] == 10**7]
    if pelt_big:
        r = pelt_big[0]
        print(f"PELT l2 at n=10^7: {r['seconds'] / r['floor']:.1f}x the NumPy pass ({r['points_per_s']:.3g} points/s)")


if __name__ == "__main__":
    main()
