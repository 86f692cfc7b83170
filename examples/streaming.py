"""Watch a stream for a change with lunor's streaming detectors.

A sensor reads around 0 for 200 steps, then its level jumps to 3. A BOCPD
detector and a CUSUM detector see the readings one batch at a time and the
alerts they raise are printed. Halfway through, the CUSUM detector's state
is saved as a checkpoint file and restored into a fresh detector, which then
goes on exactly as the original does.
"""

import tempfile
from pathlib import Path

import numpy as np

import lunor


def main():
    rng = np.random.default_rng(1)
    x = np.r_[rng.normal(0.0, 1.0, 200), rng.normal(3.0, 1.0, 100)]

    bocpd = lunor.Bocpd(hazard=1 / 200, alert_policy={"threshold": 0.3, "cooldown": 50})
    for step in bocpd.update_many(x):
        if step.alert:
            print(f"BOCPD alert at t={step.t}: p_change={step.p_change:.2f}")

    cusum = lunor.Cusum(drift=0.5, threshold=8.0)
    first = cusum.update_many(x[:150])
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "cusum.ckpt"
        cusum.save_state(path=path)
        restored = lunor.Cusum(drift=0.5, threshold=8.0)
        restored.load_state(path=path)

    rest = cusum.update_many(x[150:])
    rest_restored = restored.update_many(x[150:])
    for step in first + rest:
        if step.alert:
            print(f"CUSUM alert at t={step.t}: p_change={step.p_change:.2f}")
    same = [(a.t, a.p_change, a.alert) for a in rest] == [(b.t, b.p_change, b.alert) for b in rest_restored]
    print("restored detector continues identically:", same)


if __name__ == "__main__":
    main()
