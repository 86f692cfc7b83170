"""Times update_many against a loop of update calls over the same values for
the CUSUM and Page-Hinkley classes, and measures the memory the returned
results keep.

For each class, on a fresh detector each time:
  - update loop: `for x in values: det.update(x)` (results dropped as they
    come, the cheapest loop a caller can write);
  - update_many: one call on a float64 array, its list dropped;
  - retained bytes per result: the growth of the resident size while the
    list of one update_many is kept, over n, taken in a fresh interpreter
    (--memory CLASS) where no memory freed earlier can be reused. The result
    objects live outside Python's allocator, so tracemalloc does not see them.

    python bench/streaming_batch.py [--n N] [--repeat R] [--memory CLASS]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import lunor

CLASSES = {
    "Cusum": lambda: lunor.Cusum(drift=0.5, threshold=8.0),
    "PageHinkley": lambda: lunor.PageHinkley(delta=0.5, threshold=8.0),
}


def series(n: int) -> np.ndarray:
    """A mean shift every 10^5 values over unit Gaussian noise."""
    rng = np.random.default_rng(7)
    level = np.where((np.arange(n) // 100_000) % 2 == 0, 0.0, 3.0)
    return level + rng.normal(0.0, 1.0, n)


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def update_loop(make, values: list) -> None:
    det = make()
    update = det.update
    for x in values:
        update(x)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def retained_per_result(make, values: np.ndarray) -> float:
    det = make()
    before = resident_bytes()
    results = det.update_many(values)
    after = resident_bytes()
    assert len(results) == len(values)
    return (after - before) / len(values)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", choices=sorted(CLASSES), help="only the retained memory of one class")
    args = parser.parse_args()
    values = series(args.n)
    if args.memory:
        print(f"retained {retained_per_result(CLASSES[args.memory], values):6.1f} bytes/result")
        return
    as_list = values.tolist()
    print(f"n={args.n}, best of {args.repeat}")
    for name, make in CLASSES.items():
        loop = best_of(args.repeat, lambda: update_loop(make, as_list))
        batch = best_of(args.repeat, lambda: make().update_many(values))
        memory = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--memory", name],
                                check=True, capture_output=True, text=True).stdout.strip()
        print(f"{name:<12} update loop {loop:6.3f} s  update_many {batch:6.3f} s  "
              f"speed-up {loop / batch:5.2f}x  {memory}")


if __name__ == "__main__":
    main()
