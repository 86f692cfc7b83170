"""Watch a stream for a change with lunor's streaming detectors.

A sensor reads around 10 (noise 2) for 200 steps, then its level rises by
three standard deviations. A Page-Hinkley and a CUSUM detector, set on the
data's scale, see the readings one at a time and are reset after each alert;
a BOCPD detector sees the standardised readings in one batch and reports a
change whenever its most probable run length falls. Halfway through, the
CUSUM detector's state is saved as a checkpoint file and restored into a
fresh detector, which then goes on exactly as the original does.
"""

import tempfile
from pathlib import Path

import numpy as np

import lunor


def watch(det, values, start=0):
    """Feeds the values one at a time and resets the detector after each
    alert, as an alert leaves its statistic high. Returns the stream indices
    of the alerts and every step's (p_change, alert)."""
    alerts, steps = [], []
    for t, x in enumerate(values, start):
        step = det.update(x)
        steps.append((step.p_change, step.alert))
        if step.alert:
            alerts.append(t)
            det.reset()
    return alerts, steps


def main():
    rng = np.random.default_rng(1)
    mu, sigma = 10.0, 2.0          # in-control level and noise
    x = mu + sigma * np.r_[rng.normal(0.0, 1.0, 200), rng.normal(3.0, 1.0, 100)]
    shift = 3 * sigma              # the smallest upward change worth an alert

    ph_alerts, _ = watch(lunor.PageHinkley(delta=shift / 2, threshold=8 * sigma), x)
    print("Page-Hinkley alerts at", ph_alerts)

    bocpd = lunor.Bocpd(hazard=1 / 1000)
    previous = 0
    for step in bocpd.update_many((x - mu) / sigma):
        if step.run_length_mode < previous:
            print(f"BOCPD at t={step.t}: change at t={step.t - step.run_length_mode}")
        previous = step.run_length_mode

    settings = {"target_mean": mu, "drift": shift / 2, "threshold": 8 * sigma}
    cusum = lunor.Cusum(**settings)
    first, _ = watch(cusum, x[:150])
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "cusum.ckpt"
        cusum.save_state(path=path)
        restored = lunor.Cusum(**settings)
        restored.load_state(path=path)

    rest, steps = watch(cusum, x[150:], start=150)
    rest_restored, steps_restored = watch(restored, x[150:], start=150)
    # After a reset CUSUM still measures against target_mean, so the lasting
    # shift is reported again every few steps.
    print("CUSUM alerts at", first + rest)
    print("restored detector continues identically:", (rest, steps) == (rest_restored, steps_restored))


if __name__ == "__main__":
    main()
