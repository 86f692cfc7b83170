"""Find the change points of a noisy sensor-like series with lunor.

The series has four regimes (the mean jumps three times, and the noise grows
in the last one) on top of a slow linear drift. Three detectors look at it:

* PELT with the L2 (mean) cost and a BIC penalty, after removing the drift
  with a linear detrend and scaling the series robustly (median and MAD), which
  puts the series on the scale that the BIC penalty of the L2 cost assumes;
* binary segmentation with the normal (mean and variance) cost, told to find
  three change points, after the same detrend;
* segment neighbourhood dynamic programming with the rank cost, which looks
  only at the order of the values, told to find three change points.

The breakpoints and a few diagnostics of each run are printed. When matplotlib
is installed (scripts/example.sh installs it), the series, the true change
points and the change points found are saved to change_points.png next to
this file.
"""

from pathlib import Path

import numpy as np

import lunor

TRUE_CHANGES = [150, 300, 420]


def make_series(seed=7):
    rng = np.random.default_rng(seed)
    means = [0.0, 3.0, 1.0, 4.5]
    scales = [0.6, 0.6, 0.6, 1.4]
    bounds = [0, *TRUE_CHANGES, 600]
    pieces = [
        rng.normal(mean, scale, end - start)
        for mean, scale, start, end in zip(means, scales, bounds[:-1], bounds[1:])
    ]
    drift = 0.004 * np.arange(bounds[-1])
    return np.concatenate(pieces) + drift


RUNS = [
    (
        "PELT, L2 cost, BIC penalty, linear detrend and robust scaling",
        dict(
            detector="pelt",
            cost="l2",
            preprocess={"detrend": {"method": "linear"}, "robust_scale": {}},
        ),
    ),
    (
        "BinSeg, normal cost, 3 change points, linear detrend",
        dict(
            detector="binseg",
            cost="normal",
            stopping={"n_bkps": 3},
            preprocess={"detrend": {"method": "linear"}},
            constraints={"min_segment_len": 10},
        ),
    ),
    ("SegNeigh, rank cost, 3 change points", dict(detector="segneigh", cost="rank", stopping={"n_bkps": 3})),
]


def main():
    x = make_series()
    print(f"lunor {lunor.__version__}: {x.size} observations, true change points {TRUE_CHANGES}\n")
    results = {}
    for label, options in RUNS:
        result = lunor.detect_offline(x, **options)
        diag = result.diagnostics
        results[label] = result
        print(label)
        print(f"  change points: {result.change_points}  (breakpoints {result.breakpoints})")
        print(f"  algorithm={diag.algorithm}, cost_model={diag.cost_model}, runtime_ms={diag.runtime_ms}")
        if diag.pruning_stats is not None:
            stats = diag.pruning_stats
            print(f"  candidates considered={stats.candidates_considered}, pruned={stats.candidates_pruned}")
        for note in diag.notes:
            print(f"  note: {note}")
        for warning in diag.warnings:
            print(f"  warning: {warning}")
        print()

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot saved")
        return

    from matplotlib.lines import Line2D

    fig, axes = plt.subplots(len(RUNS), 1, figsize=(10, 2.6 * len(RUNS)), sharex=True)
    for ax, (label, _) in zip(axes, RUNS):
        # The result draws the series and its change points (dashed crimson).
        results[label].plot(x, ax=ax, title=label, line_width=0.8, show_legend=False)
        # True changes as wide pale bands behind everything, so a detected
        # line on the same spot still shows both.
        for cp in TRUE_CHANGES:
            ax.axvline(cp, color="tab:green", lw=6, alpha=0.3, zorder=0)
        ax.set_xlabel("")  # the axis is shared: one "t" under the last panel
        ax.set_ylabel("value")
    axes[-1].set_xlabel("t")
    fig.legend(
        handles=[
            Line2D([], [], color="tab:green", lw=6, alpha=0.3, label="true change"),
            Line2D([], [], color="crimson", ls="--", lw=1.25, label="detected change"),
        ],
        loc="upper right",
        ncol=2,
    )
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    out = Path(__file__).with_name("change_points.png")
    fig.savefig(out, dpi=110)
    print(f"plot saved to {out}")


if __name__ == "__main__":
    main()
