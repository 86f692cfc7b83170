"""Checks the streaming recipes of the README on many seeds.

Each recipe is the README's code for one detector, turned into a function that
takes a stream and returns the steps at which the recipe reports a change.
Every recipe runs on two kinds of stream per seed:

- a shift stream: 200 in-control observations (level mu, noise sigma), then
  100 at mu + shift (shifts of 3 sigma, and of 1 sigma for the recipes tuned
  to it; a downward shift for the two-sided recipe), or 100 at the same mean
  with the standard deviation multiplied by 3 or by sqrt(3) (the "sd x"
  rows; variance x9 and x3). The delay of a seed is the
  distance from step 200 to the first report at or after it (none when the
  100 shifted steps pass without one; 0 is a report on the first shifted
  observation); the table counts the seeds detected with a delay of at most
  the stated number of steps, and at all, and the mean number of reports
  over the 100 shifted steps (more than one when a recipe reports a lasting
  shift again). A report before step 200 is a false alert on that seed;
- a noise stream: 10^4 in-control observations. Every report is false; the
  table gives reports per 10^4 observations (mean over seeds) and the number
  of seeds with at least one.

The "before" rows are the recipes the README printed earlier (BOCPD alerting on
p_change >= 0.3, CUSUM and Page-Hinkley with their default settings); they
show why those were replaced. The "defaults, reset" rows run the default
CUSUM and Page-Hinkley with a reset() after each alert, as the recipes do.
The last rows try remedies for noise that is not Gaussian (run them with
--noise): a threshold of 16 sigma for noise that carries over from step to
step, Bocpd on clipped values for heavy tails, and Bocpd on the residuals of
the noise's AR(1) model.

    python bench/streaming_recipes.py [--seeds N] [--jobs J] [--scale MU SIGMA]
                                      [--noise gaussian|t3|ar1] [--write]

`--scale` runs every stream at level MU and noise SIGMA (default 0 and 1), with
the recipes given the same MU and SIGMA, to check that the settings hold on the
data's own scale. `--noise` draws the noise, always of mean 0 and variance
sigma^2, from a Gaussian (the default), a Student-t with 3 degrees of freedom
(heavy tails) or an AR(1) process with coefficient 0.5 (each value carries half
the one before). `--write` also stores the tables in
bench/results/streaming_recipes.md (streaming_recipes_MU_SIGMA.md for another
scale, with _t3 or _ar1 appended for another noise).
"""

from __future__ import annotations

import argparse
import pathlib
import platform
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import lunor

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
BEFORE = 200        # in-control observations ahead of the shift
AFTER = 100         # observations at the shifted level
NOISE = 10_000      # length of a noise stream
PHI = 0.5           # coefficient of the AR(1) noise
# The changes of the noise's scale at a fixed mean: the standard deviation
# multiplied by 3 (variance x9), and the variance multiplied by 3.
SD_X3 = ("sd", 3.0)
VARIANCE_X3 = ("sd", float(np.sqrt(3.0)))
KINDS = ("gaussian", "t3", "ar1")
NOISE_TEXT = {
    "gaussian": "Gaussian noise",
    "t3": "Student-t noise with 3 degrees of freedom, unit variance",
    "ar1": f"AR(1) noise with coefficient {PHI:g}, unit variance",
}


# --- The README's recipes (keep these in step with the README's code). ---

def alerts_with_reset(det, stream):
    """The steps at which `det` alerts, resetting it after each alert so that
    its statistic starts again from 0."""
    changes = []
    for t, x in enumerate(stream):
        if det.update(x).alert:
            changes.append(t)
            det.reset()
    return changes


def cusum_recipe(stream, mu, sigma, shift, height=8):
    """Cusum with drift half the shift to catch and threshold `height` sigma."""
    return alerts_with_reset(lunor.Cusum(target_mean=mu, drift=shift / 2, threshold=height * sigma), stream)


def cusum_two_sided(stream, mu, sigma, shift):
    """Two Cusum detectors: one on x for increases, one on -x for decreases."""
    up = lunor.Cusum(target_mean=mu, drift=shift / 2, threshold=8 * sigma)
    down = lunor.Cusum(target_mean=-mu, drift=shift / 2, threshold=8 * sigma)
    changes = []
    for t, x in enumerate(stream):
        hit = False
        for det, value in ((up, x), (down, -x)):
            if det.update(value).alert:
                det.reset()
                hit = True
        if hit:
            changes.append(t)
    return changes


def page_hinkley_recipe(stream, mu, sigma, shift, height=8):
    """PageHinkley with delta half the shift to catch and threshold `height`
    sigma. It measures against its own running mean, so it needs no mu."""
    return alerts_with_reset(lunor.PageHinkley(delta=shift / 2, threshold=height * sigma), stream)


def bocpd_recipe(stream, mu, sigma, shift, hazard=1 / 1000):
    """Bocpd on standardised values; a change is reported whenever the most
    probable run length falls instead of growing by one."""
    det = lunor.Bocpd(hazard=hazard)
    changes = []
    previous = 0
    for step in det.update_many((np.asarray(stream) - mu) / sigma):
        if step.run_length_mode < previous:
            changes.append(step.t)
        previous = step.run_length_mode
    return changes


def cusum_low_threshold(stream, mu, sigma, shift):
    """The Cusum recipe with a threshold of 5 sigma: faster, more false alerts."""
    return cusum_recipe(stream, mu, sigma, shift, height=5)


def page_hinkley_low_threshold(stream, mu, sigma, shift):
    """The Page-Hinkley recipe with a threshold of 5 sigma."""
    return page_hinkley_recipe(stream, mu, sigma, shift, height=5)


def bocpd_rare_changes(stream, mu, sigma, shift):
    """The same with a hazard of 1 / 10^4 (changes expected far apart)."""
    return bocpd_recipe(stream, mu, sigma, shift, hazard=1 / 10_000)


def cusum_high_threshold(stream, mu, sigma, shift):
    """The Cusum recipe with a threshold of 16 sigma: for noise whose values
    carry over from one step to the next, which raises the statistic's
    excursions."""
    return cusum_recipe(stream, mu, sigma, shift, height=16)


def page_hinkley_high_threshold(stream, mu, sigma, shift):
    """The Page-Hinkley recipe with a threshold of 16 sigma."""
    return page_hinkley_recipe(stream, mu, sigma, shift, height=16)


def bocpd_clipped(stream, mu, sigma, shift, clip=2.5):
    """Bocpd with a hazard of 1 / 10^4 on standardised values clipped to
    [-clip, clip], so that no single heavy-tailed value looks like a new
    level to the Gaussian model."""
    return bocpd_recipe(np.clip((np.asarray(stream) - mu) / sigma, -clip, clip), 0.0, 1.0, shift, hazard=1 / 10_000)


def bocpd_ar1_residuals(stream, mu, sigma, shift):
    """Bocpd on the residuals of the AR(1) model of the noise, e_t = z_t -
    PHI z_(t-1) over the standardised values z, divided by their standard
    deviation sqrt(1 - PHI^2). PHI is the noise's own coefficient here; on
    real data it is estimated from an in-control stretch (the lag-1
    autocorrelation)."""
    z = (np.asarray(stream) - mu) / sigma
    residuals = np.r_[z[:1], z[1:] - PHI * z[:-1]] / np.sqrt(1.0 - PHI * PHI)
    return bocpd_recipe(residuals, 0.0, 1.0, shift)


def bocpd_raw_values(stream, mu, sigma, shift):
    """The Bocpd recipe without standardising: shows what the fixed prior
    (mean 0, unit scale) does to data on another scale."""
    return bocpd_recipe(stream, 0.0, 1.0, shift)


# --- The recipes printed earlier, kept to show the before figures. ---

def bocpd_p_change_before(stream, mu, sigma, shift):
    det = lunor.Bocpd(hazard=1 / 200, alert_policy={"threshold": 0.3, "cooldown": 50})
    return [step.t for step in det.update_many(stream) if step.alert]


def cusum_default_before(stream, mu, sigma, shift):
    det = lunor.Cusum()
    return [step.t for step in det.update_many(stream) if step.alert]


def page_hinkley_default_before(stream, mu, sigma, shift):
    det = lunor.PageHinkley()
    return [step.t for step in det.update_many(stream) if step.alert]


def cusum_default_reset(stream, mu, sigma, shift):
    return alerts_with_reset(lunor.Cusum(), stream)


def page_hinkley_default_reset(stream, mu, sigma, shift):
    return alerts_with_reset(lunor.PageHinkley(), stream)


# (label, recipe, shift it is tuned to in sigma, shift scenarios as (shift in
# sigma, allowed delay in steps))
RECIPES = [
    ("before: Bocpd(hazard=1/200), alert on p_change >= 0.3", bocpd_p_change_before, 3.0, [(3.0, 10)]),
    ("before: Cusum() defaults", cusum_default_before, 3.0, [(3.0, 10)]),
    ("before: PageHinkley() defaults", page_hinkley_default_before, 3.0, [(3.0, 10)]),
    ("Cusum() defaults, reset", cusum_default_reset, 3.0, [(3.0, 10)]),
    ("PageHinkley() defaults, reset", page_hinkley_default_reset, 3.0, [(3.0, 10)]),
    ("Cusum, drift 1.5 sigma, threshold 8 sigma, reset", cusum_recipe, 3.0, [(3.0, 10), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("Cusum, drift 0.5 sigma, threshold 8 sigma, reset", cusum_recipe, 1.0, [(1.0, 50), (3.0, 10), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("Cusum, drift 0.5 sigma, threshold 5 sigma, reset", cusum_low_threshold, 1.0, [(1.0, 50)]),
    ("Cusum on x and -x, drift 1.5 sigma, threshold 8 sigma", cusum_two_sided, 3.0,
     [(3.0, 10), (-3.0, 10), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("PageHinkley, delta 1.5 sigma, threshold 8 sigma, reset", page_hinkley_recipe, 3.0, [(3.0, 10), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("PageHinkley, delta 0.5 sigma, threshold 8 sigma, reset", page_hinkley_recipe, 1.0,
     [(1.0, 50), (3.0, 10), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("PageHinkley, delta 0.5 sigma, threshold 5 sigma, reset", page_hinkley_low_threshold, 1.0, [(1.0, 50)]),
    ("Bocpd(hazard=1/1000), run_length_mode falls", bocpd_recipe, 3.0, [(3.0, 10), (1.0, 50), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("Bocpd(hazard=1/10000), run_length_mode falls", bocpd_rare_changes, 3.0, [(3.0, 10), (1.0, 50), (SD_X3, 50), (VARIANCE_X3, 50)]),
    ("Bocpd(hazard=1/1000), run_length_mode falls, values not standardised", bocpd_raw_values, 3.0, [(3.0, 10)]),
    ("Cusum, drift 0.5 sigma, threshold 16 sigma, reset", cusum_high_threshold, 1.0, [(1.0, 50), (3.0, 10)]),
    ("PageHinkley, delta 0.5 sigma, threshold 16 sigma, reset", page_hinkley_high_threshold, 1.0, [(1.0, 50), (3.0, 10)]),
    ("Bocpd(hazard=1/10000), standardised values clipped to [-2.5, 2.5], run_length_mode falls", bocpd_clipped, 3.0,
     [(3.0, 10), (1.0, 50), (SD_X3, 50)]),
    ("Bocpd(hazard=1/1000) on the AR(1) residuals (coefficient 0.5), run_length_mode falls", bocpd_ar1_residuals, 3.0,
     [(3.0, 10), (1.0, 50)]),
]


def unit_noise(rng, size, kind):
    """Zero-mean noise of unit variance: Gaussian, Student-t with 3 degrees of
    freedom (scaled by 1/sqrt(3)), or AR(1) with coefficient PHI started in
    its stationary distribution."""
    if kind == "t3":
        return rng.standard_t(3, size) / np.sqrt(3.0)
    z = rng.normal(0.0, 1.0, size)
    if kind == "ar1":
        innovation = np.sqrt(1.0 - PHI * PHI)
        for t in range(1, size):
            z[t] = PHI * z[t - 1] + innovation * z[t]
    return z


def shift_stream(seed, mu, sigma, shift, kind="gaussian"):
    """BEFORE in-control values, then AFTER values with the mean raised by
    `shift` sigma, or, for a shift ("sd", k), with the same mean and the
    standard deviation multiplied by k."""
    z = unit_noise(np.random.default_rng(seed), BEFORE + AFTER, kind)
    if isinstance(shift, tuple):
        z[BEFORE:] *= shift[1]
    else:
        z[BEFORE:] += shift
    return mu + sigma * z


def noise_stream(seed, mu, sigma, kind="gaussian"):
    # Seeds apart from the shift streams' so that the two never share draws.
    return mu + sigma * unit_noise(np.random.default_rng(1_000_000 + seed), NOISE, kind)


def run_seed(args):
    """Every scenario of one recipe on one seed."""
    index, seed, mu, sigma, kind = args
    _, recipe, tuned, scenarios = RECIPES[index]
    out = {}
    for shift, _ in scenarios:
        x = shift_stream(seed, mu, sigma, shift, kind)
        out[shift] = np.asarray(recipe(x.tolist(), mu, sigma, tuned * sigma), dtype=np.int64)
    noise = noise_stream(seed, mu, sigma, kind)
    out["noise"] = len(recipe(noise.tolist(), mu, sigma, tuned * sigma))
    return out


def p_change_peaks(args):
    """Bocpd's p_change on one seed: its peak over the shift and the 10 steps
    after it, and its peak over a noise stream (standardised values)."""
    hazard, seed, mu, sigma, kind = args
    shifted = (shift_stream(seed, mu, sigma, 3.0, kind) - mu) / sigma
    noise = (noise_stream(seed, mu, sigma, kind) - mu) / sigma
    near = [s.p_change for s in lunor.Bocpd(hazard=hazard).update_many(shifted)[BEFORE : BEFORE + 11]]
    return max(near), max(s.p_change for s in lunor.Bocpd(hazard=hazard).update_many(noise))


def summarise(label, scenarios, per_seed):
    seeds = len(per_seed)
    noise = np.array([o["noise"] for o in per_seed], dtype=float)
    rows = []
    for shift, allowed in scenarios:
        delays, early, shifted = [], 0, 0
        for o in per_seed:
            reports = o[shift]
            early += bool((reports < BEFORE).any())
            late = reports[reports >= BEFORE]
            shifted += len(late)
            if len(late):
                delays.append(int(late[0] - BEFORE))
        delays = np.array(delays, dtype=np.int64)
        delay_text = f"{int(np.median(delays))} / {delays.max()}" if len(delays) else "-"
        change = f"{shift:+g} sigma" if not isinstance(shift, tuple) else (
            f"sd x{shift[1]:.3g} (variance x{shift[1] ** 2:.3g})")
        rows.append(
            f"| {label} | {change} | {int((delays <= allowed).sum())}/{seeds} within {allowed} "
            f"| {len(delays)}/{seeds} | {delay_text} | {shifted / seeds:.1f} | {early}/{seeds} "
            f"| {noise.mean() * 10_000 / NOISE:.2f} | {int((noise > 0).sum())}/{seeds} |"
        )
    return rows


HEADER = [
    "| recipe | shift | detected within the delay | detected at all | delay median / max "
    "| reports over the shifted steps (mean) | seeds with a false alert before the shift "
    "| false alerts per 10^4 on noise | noise seeds with a false alert |",
    "|---|---|---|---|---|---:|---|---:|---|",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=50)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--scale", type=float, nargs=2, default=(0.0, 1.0), metavar=("MU", "SIGMA"))
    parser.add_argument("--noise", choices=KINDS, default="gaussian")
    parser.add_argument("--write", action="store_true")
    args = parser.parse_args()
    mu, sigma = args.scale
    kind = args.noise

    lines = [
        f"Machine: {platform.machine()}, CPython {platform.python_version()}, numpy {np.__version__}, "
        f"lunor {lunor.__version__}; {args.seeds} seeds; level {mu:g}, noise sigma {sigma:g}, {NOISE_TEXT[kind]}.",
        "",
        *HEADER,
    ]
    print("\n".join(lines), flush=True)
    with ProcessPoolExecutor(args.jobs) as pool:
        for index, (label, _, _, scenarios) in enumerate(RECIPES):
            jobs = [(index, seed, mu, sigma, kind) for seed in range(args.seeds)]
            rows = summarise(label, scenarios, list(pool.map(run_seed, jobs)))
            print("\n".join(rows), flush=True)
            lines += rows
        peaks = [
            "",
            "Bocpd p_change over a +3 sigma shift (its first 11 steps) and over 10^4 noise observations:",
            "",
            "| hazard | peak after the shift: median | 10th percentile | 90th percentile "
            "| peak on noise: median | largest |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for hazard in (1 / 200, 1 / 1000):
            found = np.array(list(pool.map(p_change_peaks, [(hazard, seed, mu, sigma, kind) for seed in range(args.seeds)])))
            shift_q = np.quantile(found[:, 0], [0.5, 0.1, 0.9])
            peaks.append(
                f"| 1/{round(1 / hazard)} | {shift_q[0]:.3f} | {shift_q[1]:.3f} | {shift_q[2]:.3f} "
                f"| {np.median(found[:, 1]):.3f} | {found[:, 1].max():.3f} |"
            )
        print("\n".join(peaks), flush=True)
        lines += peaks
    if args.write:
        RESULTS.mkdir(exist_ok=True)
        name = "streaming_recipes"
        if (mu, sigma) != (0.0, 1.0):
            name += f"_{mu:g}_{sigma:g}"
        if kind != "gaussian":
            name += f"_{kind}"
        (RESULTS / f"{name}.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
