"""Series with known change points shared by the offline tests, and reading
notes back from a result."""

import numpy as np


def mean_shift_series(d=1, seed=3, levels=(0.0, 6.0, 1.5, 8.0), bounds=(0, 50, 110, 150, 200), step=0.5,
                      noise=0.4):
    """Mean shifts at the inner `bounds` in small Gaussian noise, column j
    raised by j * `step`. Returns the series (one column as a flat array) and
    its change points."""
    rng = np.random.default_rng(seed)
    rows = []
    for level, start, end in zip(levels, bounds[:-1], bounds[1:]):
        rows.append(level + np.arange(d) * step + rng.normal(0.0, noise, (end - start, d)))
    x = np.concatenate(rows)
    return (x[:, 0].copy() if d == 1 else x), list(bounds[1:-1])


def direction_series(seed=5, angles=(0.1, 1.4, 0.8), bounds=(0, 60, 130, 190)):
    """Two-dimensional rows whose direction turns at the inner `bounds`, with
    the length of the vectors changing freely. Returns the series and its
    change points."""
    rng = np.random.default_rng(seed)
    rows = []
    for angle, start, end in zip(angles, bounds[:-1], bounds[1:]):
        m = end - start
        radius = rng.uniform(1.0, 5.0, m)
        theta = angle + rng.normal(0.0, 0.03, m)
        rows.append(np.column_stack([radius * np.cos(theta), radius * np.sin(theta)]))
    return np.concatenate(rows), list(bounds[1:-1])


def series_for(cost, shifts=mean_shift_series, directions=direction_series):
    """A series the cost model can segment: turning directions for cosine,
    two columns for the full covariance, one column otherwise."""
    if cost == "cosine":
        return directions()
    if cost == "normal_full_cov":
        return shifts(d=2)
    return shifts()


def notes_matching(result, prefix):
    return [note for note in result.diagnostics.notes if note.startswith(prefix)]
