"""OfflineChangePointResult.plot: the figure it draws with matplotlib (Agg,
checked through its artists), the exact calls it makes on Axes-like objects,
its argument and value checks, and its refusal without matplotlib."""

import json
import math
import sys

import numpy as np
import pytest

from lunor._lunor_native import OfflineChangePointResult as Result

NAN = float("nan")


def result(n, breakpoints, d=1, segments=None):
    diagnostics = {"n": n, "d": d, "schema_version": 1, "notes": [], "warnings": [], "algorithm": "pelt",
                   "cost_model": "l2_mean", "repro_mode": "Balanced"}
    doc = {"breakpoints": breakpoints, "change_points": [b for b in breakpoints if b < n],
           "diagnostics": diagnostics}
    if segments is not None:
        bounds = zip([0] + breakpoints[:-1], breakpoints)
        doc["segments"] = [{"start": s, "end": e, "mean": mean, "count": e - s, "missing_count": 0}
                           for (s, e), mean in zip(bounds, segments)]
    return Result.from_json(json.dumps(doc))


UNI = result(6, [2, 4, 6])
VALUES = [0.0, 1.0, 5.0, 5.5, -1.0, 2.25]


def same(a, b):
    """Equal lists of floats, NaN equal to NaN."""
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


# ---- Real matplotlib, checked through the artists -------------------------------


@pytest.fixture
def plt():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    yield pyplot
    pyplot.close("all")


def legend_texts(ax):
    legend = ax.get_legend()
    return None if legend is None else [t.get_text() for t in legend.get_texts()]


def vertical_lines(ax):
    return [line for line in ax.lines if line.get_label() != "signal" and not line.get_label().startswith("signal[")]


@pytest.mark.parametrize("values", [VALUES, np.array(VALUES), np.array(VALUES, dtype=np.float32).reshape(6, 1),
                                    np.array(VALUES).reshape(6, 1)])
def test_univariate_figure(plt, values):
    fig = UNI.plot(values)
    assert fig.get_size_inches().tolist() == [10.0, 3.5]
    (ax,) = fig.axes
    signal, first, second = ax.lines
    assert signal.get_label() == "signal"
    assert signal.get_ydata().tolist() == VALUES and signal.get_xdata().tolist() == list(range(6))
    assert signal.get_linewidth() == 1.5
    assert first.get_label() == "change-point" and second.get_label().startswith("_")
    for line, x in [(first, 2), (second, 4)]:
        assert list(line.get_xdata()) == [x, x]
        assert line.get_color() == "crimson" and line.get_linestyle() == "--" and line.get_linewidth() == 1.25
    assert ax.get_xlabel() == "t" and ax.get_ylabel() == "" and ax.get_title() == ""
    assert legend_texts(ax) == ["signal", "change-point"]


def test_multivariate_figure(plt):
    r = result(4, [1, 3, 4], d=3)
    values = np.arange(12, dtype=float).reshape(4, 3)
    fig = r.plot(values, title="three", line_width=2)
    assert fig.get_size_inches().tolist() == [10.0, 8.25]
    axes = fig.axes
    assert len(axes) == 3
    for i, ax in enumerate(axes):
        signal = ax.lines[0]
        assert signal.get_label() == f"signal[{i}]"
        assert signal.get_ydata().tolist() == values[:, i].tolist()
        assert signal.get_linewidth() == 2.0
        assert ax.get_ylabel() == f"x[{i}]"
        assert [list(line.get_xdata()) for line in ax.lines[1:]] == [[1, 1], [3, 3]]
        assert axes[0].get_shared_x_axes().joined(axes[0], ax)
    assert [ax.get_title() for ax in axes] == ["three", "", ""]
    assert [ax.get_xlabel() for ax in axes] == ["", "", "t"]
    # Only the very first change-point line carries the label.
    labels = [line.get_label() for ax in axes for line in ax.lines[1:]]
    assert labels[0] == "change-point" and not any(label == "change-point" for label in labels[1:])
    assert [legend_texts(ax) for ax in axes] == [["signal[0]", "change-point"], ["signal[1]"], ["signal[2]"]]


def test_style_options_and_no_legend(plt):
    fig = UNI.plot(VALUES, breakpoint_color="navy", breakpoint_style=":", line_width=0.5, show_legend=False)
    (ax,) = fig.axes
    assert ax.get_legend() is None
    assert ax.lines[0].get_linewidth() == 0.5
    assert all(line.get_color() == "navy" and line.get_linestyle() == ":" for line in ax.lines[1:])


def test_without_change_points_only_the_series_is_drawn(plt):
    fig = result(3, [3]).plot([1.0, 2.0, 3.0])
    (ax,) = fig.axes
    assert [line.get_label() for line in ax.lines] == ["signal"]
    assert legend_texts(ax) == ["signal"]


def test_draws_into_given_axes(plt):
    figure, ax = plt.subplots()
    assert UNI.plot(VALUES, ax=ax, title="mine") is figure
    assert figure.axes == [ax]
    assert ax.get_title() == "mine" and ax.get_xlabel() == "t"
    assert [line.get_label() for line in ax.lines][:2] == ["signal", "change-point"]


def test_segment_means_drawn_as_steps_with_gaps(plt):
    r = result(6, [2, 4, 6], segments=[[1.0], None, [3.0]])
    (ax,) = r.plot().axes
    assert same(ax.lines[0].get_ydata().tolist(), [1.0, 1.0, NAN, NAN, 3.0, 3.0])
    assert ax.lines[0].get_label() == "signal"


def test_segment_means_infer_the_dimension_count(plt):
    # d = 0: as many dimensions as the longest mean; shorter means leave gaps.
    r = result(5, [2, 5], d=0, segments=[[1.0, 2.0], [3.0]])
    axes = r.plot().axes
    assert len(axes) == 2
    assert same(axes[0].lines[0].get_ydata().tolist(), [1.0, 1.0, 3.0, 3.0, 3.0])
    assert same(axes[1].lines[0].get_ydata().tolist(), [2.0, 2.0, NAN, NAN, NAN])


# ---- Calls on stand-in objects ----------------------------------------------------


class Recorder:
    """Answers any method call by recording (owner, name, args, kwargs items)."""

    def __init__(self, owner, log):
        self._owner, self._log = owner, log

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self._log.append((self._owner, name, args, list(kwargs.items())))
        return call


class FakeGrid:
    def __init__(self, axes):
        self.axes = axes

    def ravel(self):
        return self

    def tolist(self):
        return list(self.axes)


class FakePyplot:
    def __init__(self, log):
        self.log = log
        self.figure = Recorder("figure", log)

    def subplots(self, *args, **kwargs):
        self.log.append(("pyplot", "subplots", args, list(kwargs.items())))
        return self.figure, FakeGrid([Recorder(f"ax{i}", self.log) for i in range(args[0])])


@pytest.fixture
def fake_pyplot(monkeypatch):
    log = []
    pyplot = FakePyplot(log)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", pyplot)
    return pyplot


def test_calls_for_multivariate_values(fake_pyplot):
    r = result(2, [1, 2], d=2)
    fig = r.plot(((1, 2), (3, 4)), title="T", breakpoint_color="b", breakpoint_style="-.", line_width=3)
    assert fig is fake_pyplot.figure
    line = [("color", "b"), ("linestyle", "-."), ("linewidth", 1.25)]
    assert fake_pyplot.log == [
        ("pyplot", "subplots", (2, 1), [("sharex", True), ("squeeze", False), ("figsize", (10.0, 5.5))]),
        ("ax0", "plot", ([1.0, 3.0],), [("linewidth", 3.0), ("label", "signal[0]")]),
        ("ax0", "set_ylabel", ("x[0]",), []),
        ("ax1", "plot", ([2.0, 4.0],), [("linewidth", 3.0), ("label", "signal[1]")]),
        ("ax1", "set_ylabel", ("x[1]",), []),
        ("ax0", "axvline", (1,), line + [("label", "change-point")]),
        ("ax1", "axvline", (1,), line),
        ("ax0", "set_title", ("T",), []),
        ("ax1", "set_xlabel", ("t",), []),
        ("ax0", "legend", (), [("loc", "best")]),
        ("ax1", "legend", (), [("loc", "best")]),
        ("figure", "tight_layout", (), []),
    ]
    for _, name, args, kwargs in fake_pyplot.log:
        if name == "plot":
            assert all(type(v) is float for v in args[0])
        if name == "axvline":
            assert type(args[0]) is int


def test_calls_on_a_given_axes_like_object(fake_pyplot):
    log = fake_pyplot.log
    ax = Recorder("ax", log)
    ax.figure = figure = Recorder("given-figure", log)
    assert UNI.plot([1, 2, 3, 4, 5, 6], ax=ax, show_legend=False) is figure
    line = [("color", "crimson"), ("linestyle", "--"), ("linewidth", 1.25)]
    assert log == [
        ("ax", "plot", ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0],), [("linewidth", 1.5), ("label", "signal")]),
        ("ax", "axvline", (2,), line + [("label", "change-point")]),
        ("ax", "axvline", (4,), line),
        ("ax", "set_xlabel", ("t",), []),
        ("given-figure", "tight_layout", (), []),
    ]


def test_segments_need_no_numpy(fake_pyplot, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    r = result(4, [2, 4], segments=[[1.0], [2.0]])
    r.plot()
    subplots, plot = fake_pyplot.log[:2]
    assert subplots[2:] == ((1, 1), [("sharex", False), ("squeeze", False), ("figsize", (10.0, 3.5))])
    assert plot[2] == ([1.0, 1.0, 2.0, 2.0],)


class FakeArray:
    def __init__(self, ndim, shape, rows):
        self.ndim, self.shape, self.rows = ndim, shape, rows

    def __iter__(self):
        return iter(self.rows)


@pytest.mark.parametrize("array, message", [
    (FakeArray(2, (), []), "plot() could not determine rows from 2D input shape"),
    (FakeArray(2, (2,), []), "plot() could not determine dimensions from 2D input shape"),
    (FakeArray(2, (2, 1), [[1.0]]), "plot() values rows do not match input shape; got rows=1, shape_rows=2"),
    (FakeArray(2, (2, 1), [[1.0], [2.0, 3.0]]), "plot() values row 1 has length 2, expected 1"),
])
def test_shape_checks_on_array_like_objects(fake_pyplot, monkeypatch, array, message):
    class FakeNumpy:
        @staticmethod
        def asarray(values):
            return array

    monkeypatch.setitem(sys.modules, "numpy", FakeNumpy)
    with pytest.raises(ValueError) as info:
        result(2, [2]).plot("anything")
    assert str(info.value) == message
    assert fake_pyplot.log == []


# ---- Checks and errors ------------------------------------------------------------

MULTI = result(4, [2, 4], d=2)
NO_D = result(4, [2, 4], d=0)


@pytest.mark.parametrize("r, args, kwargs, error, message", [
    (UNI, (VALUES,), {"line_width": 0}, ValueError, "plot() requires line_width to be a finite positive float"),
    (UNI, (VALUES,), {"line_width": -1.0}, ValueError, "plot() requires line_width to be a finite positive float"),
    (UNI, (VALUES,), {"line_width": NAN}, ValueError, "plot() requires line_width to be a finite positive float"),
    (UNI, (VALUES,), {"line_width": float("inf")}, ValueError,
     "plot() requires line_width to be a finite positive float"),
    (MULTI, ([1.0, 2.0, 3.0, 4.0],), {}, ValueError,
     "plot() received univariate values, but diagnostics.d=2; expected multivariate values with matching dimensions"),
    (UNI, (["a", "b", "c", "d", "e", "f"],), {}, TypeError, "plot() values must be numeric and convertible to float"),
    (UNI, (np.array([1.0, None, 2.0, 3.0, 4.0, 5.0], dtype=object),), {}, TypeError,
     "plot() values must be numeric and convertible to float"),
    (UNI, ([1.0, 2.0],), {}, ValueError,
     "plot() values length must equal diagnostics.n; got values_len=2, diagnostics.n=6"),
    (UNI, (np.zeros((5, 1)),), {}, ValueError,
     "plot() values rows must equal diagnostics.n; got rows=5, diagnostics.n=6"),
    (UNI, (np.zeros((6, 0)),), {}, ValueError, "plot() values must contain at least one column"),
    (result(4, [2, 4], d=3), (np.zeros((4, 2)),), {}, ValueError,
     "plot() values column count must equal diagnostics.d; got dims=2, diagnostics.d=3"),
    (NO_D, ([["a", "b"]] * 4,), {}, TypeError, "plot() values must be numeric and convertible to a 2D float array"),
    (UNI, (5.0,), {}, ValueError, "plot() expects 1D or 2D input values; got ndim=0"),
    (UNI, (np.zeros((6, 1, 1)),), {}, ValueError, "plot() expects 1D or 2D input values; got ndim=3"),
    (UNI, (), {}, ValueError, "plot() requires values when result.segments are unavailable"),
    (UNI, (None,), {}, ValueError, "plot() requires values when result.segments are unavailable"),
    (result(4, [2, 4], d=0, segments=[None, None]), (), {}, ValueError,
     "plot() could not infer dimensionality from diagnostics/segments"),
    (result(4, [2, 4], d=0, segments=[[], None]), (), {}, ValueError,
     "plot() could not infer dimensionality from diagnostics/segments"),
    (MULTI, (np.zeros((4, 2)),), {"ax": object()}, ValueError,
     "plot(ax=...) is only supported for univariate data; omit ax for multivariate plotting"),
    (UNI, (VALUES,), {"ax": object()}, TypeError,
     "plot(ax=...) requires a matplotlib Axes-like object with a 'figure' attribute"),
])
def test_errors(fake_pyplot, r, args, kwargs, error, message):
    with pytest.raises(error) as info:
        r.plot(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message
    # Nothing was drawn before the failure.
    assert fake_pyplot.log == []


def test_any_column_count_is_accepted_without_a_recorded_dimension(fake_pyplot):
    NO_D.plot(np.zeros((4, 3)))
    assert fake_pyplot.log[0][2] == (3, 1)


def test_ax_with_multivariate_data_is_refused_before_reading_figure(fake_pyplot):
    reads = []

    class Axes:
        @property
        def figure(self):
            reads.append(1)
            return None

    with pytest.raises(ValueError):
        MULTI.plot(np.zeros((4, 2)), ax=Axes())
    assert reads == []


def test_figure_attribute_errors_are_replaced():
    class Axes:
        @property
        def figure(self):
            raise RuntimeError("boom")

    pytest.importorskip("matplotlib")
    with pytest.raises(TypeError) as info:
        UNI.plot(VALUES, ax=Axes())
    assert str(info.value) == "plot(ax=...) requires a matplotlib Axes-like object with a 'figure' attribute"


@pytest.mark.parametrize("kwargs, name", [
    ({"breakpoint_color": None}, "breakpoint_color"),
    ({"breakpoint_color": 1}, "breakpoint_color"),
    ({"breakpoint_style": None}, "breakpoint_style"),
    ({"line_width": None}, "line_width"),
    ({"line_width": "1.5"}, "line_width"),
    ({"show_legend": None}, "show_legend"),
    ({"show_legend": 1}, "show_legend"),
    ({"title": 3}, "title"),
    # Argument types are checked before the line width's value.
    ({"line_width": 0, "show_legend": "yes"}, "show_legend"),
])
def test_argument_types_name_the_argument(monkeypatch, kwargs, name):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(TypeError, match=name):
        UNI.plot(VALUES, **kwargs)


@pytest.mark.parametrize("call", [
    lambda: UNI.plot(VALUES, None),
    lambda: UNI.plot(VALUES, color="red"),
    lambda: UNI.plot(values=VALUES, extra=1),
])
def test_argument_binding(call):
    with pytest.raises(TypeError):
        call()


def test_signature():
    assert Result.plot.__text_signature__ == (
        '($self, values=None, *, ax=None, title=None, breakpoint_color="crimson", breakpoint_style="--", '
        'line_width=1.5, show_legend=True)')
    assert Result.plot.__doc__ is None


PREFIX = "plot() requires optional dependency 'matplotlib'. Install with: python -m pip install matplotlib ("


def test_missing_matplotlib(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError) as info:
        UNI.plot(VALUES)
    text = str(info.value)
    assert type(info.value) is ImportError
    assert text.startswith(PREFIX + "ModuleNotFoundError: ") and text.endswith(")")
    assert "matplotlib.pyplot" in text
    # The line width is checked before the import is attempted.
    with pytest.raises(ValueError):
        UNI.plot(VALUES, line_width=0)


def test_import_failure_text_carries_type_and_message(monkeypatch):
    class Refuse:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name.startswith("matplotlib"):
                raise RuntimeError("no plotting here")
            return None

    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [Refuse()] + sys.meta_path)
    with pytest.raises(ImportError) as info:
        UNI.plot(VALUES)
    assert str(info.value) == PREFIX + "RuntimeError: no plotting here)"
