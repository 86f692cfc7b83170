"""The packaging smoke surface: SmokeDetector and smoke_detect, their input
rule and the detector's borrow flag."""

import numpy as np
import pytest

from lunor._lunor_native import SmokeDetector, smoke_detect

SEQUENCE_ERROR = "expected a sequence of float values for smoke detection"


class Indexable:
    """Item access by index only; iteration goes through __getitem__."""

    def __init__(self, items, reported_len=None):
        self.items = items
        self.reported_len = len(items) if reported_len is None else reported_len

    def __len__(self):
        return self.reported_len

    def __getitem__(self, i):
        return self.items[i]


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


@pytest.mark.parametrize("values, count", [
    ((1, 2, 3), 3),
    (range(4), 4),
    (np.arange(10.0), 10),
    (b"ab", 2),
    (bytearray(b"abc"), 3),
    ([True, False], 2),
    ([], 0),
    ([1.0, FloatLike(), IndexLike(), np.float32(1.5), 2**53], 5),
    (Indexable([1.0, 2.0]), 2),
    # A reported length sizes nothing beyond a cap: the real items count.
    (Indexable([1.0, 2.0, 3.0], reported_len=2**60), 3),
    (Indexable([1.0], reported_len=2**63 - 1), 1),
])
def test_smoke_detect_counts_values(values, count):
    assert smoke_detect(values) == [count]
    assert smoke_detect(values=values) == [count]


def test_length_that_does_not_fit_is_ignored():
    class Huge(Indexable):
        def __len__(self):
            return 2**70  # len() itself fails with OverflowError

    assert smoke_detect(Huge([1.0, 2.0])) == [2]


class Generator:
    def __iter__(self):
        yield 1.0


@pytest.mark.parametrize("values", [
    "abc",
    type("MyStr", (str,), {})("12"),
    5,
    None,
    {"a": 1.0},
    {1.0, 2.0},
    (x for x in [1.0]),
    iter([1.0]),
    Generator(),
    [1.0, "2.0"],
    [1.0, None],
    [10**400],
    np.zeros((2, 2)),  # its items are rows, not numbers
])
def test_smoke_detect_refuses(values):
    with pytest.raises(TypeError) as info:
        smoke_detect(values)
    assert str(info.value) == SEQUENCE_ERROR
    assert info.value.__cause__ is None


def test_failure_underneath_is_replaced():
    class Broken(Indexable):
        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(TypeError) as info:
        smoke_detect(Broken([1.0]))
    assert str(info.value) == SEQUENCE_ERROR


def test_argument_errors():
    with pytest.raises(TypeError):
        smoke_detect()
    with pytest.raises(TypeError):
        smoke_detect([1.0], [2.0])
    with pytest.raises(TypeError):
        smoke_detect(vals=[1.0])
    for args, kwargs in [((1,), {}), ((), {"values": [1.0]})]:
        with pytest.raises(TypeError):
            SmokeDetector(*args, **kwargs)


def test_detector_fit_and_predict():
    det = SmokeDetector()
    assert det.predict() == [0]
    assert det.fit([1.0, 2.0, 3.0]) is det
    assert det.predict() == [3]
    assert det.fit(values=[1.0]).predict() == [1]
    assert det.fit([]).predict() == [0]
    assert SmokeDetector.fit.__text_signature__ == "($self, values)"
    assert SmokeDetector.predict.__text_signature__ == "($self)"
    assert SmokeDetector.__doc__ == (
        "Minimal placeholder detector used to validate Python packaging + wheel smoke tests.")


def test_failed_fit_keeps_count():
    det = SmokeDetector().fit([1.0, 2.0])
    with pytest.raises(TypeError) as info:
        det.fit("ab")
    assert str(info.value) == SEQUENCE_ERROR
    assert det.predict() == [2]
    with pytest.raises(TypeError):
        det.fit()
    with pytest.raises(TypeError):
        det.fit([1.0], extra=1)
    assert det.predict() == [2]


def test_predict_returns_a_new_list_each_time():
    det = SmokeDetector().fit([1.0])
    first = det.predict()
    first.append(99)
    assert det.predict() == [1]
    assert det.predict() is not det.predict()


def test_wrong_receiver():
    with pytest.raises(TypeError):
        SmokeDetector.fit(object(), [1.0])
    with pytest.raises(TypeError):
        SmokeDetector.predict(5)


class Reentrant(Indexable):
    """Calls back into a detector while that detector's fit reads it."""

    def __init__(self, items, callback):
        super().__init__(items)
        self.callback = callback
        self.seen = []

    def __getitem__(self, i):
        if i == 0:
            try:
                self.callback()
                self.seen.append("ok")
            except RuntimeError as e:
                self.seen.append(str(e))
        return super().__getitem__(i)


def test_calls_during_fit_meet_the_exclusive_hold():
    det = SmokeDetector().fit([1.0])
    predict_inside = Reentrant([1.0, 2.0], det.predict)
    assert det.fit(predict_inside) is det
    assert predict_inside.seen == ["Already mutably borrowed"]
    assert det.predict() == [2]

    fit_inside = Reentrant([1.0, 2.0, 3.0], lambda: det.fit([9.0]))
    assert det.fit(fit_inside).predict() == [3]
    assert fit_inside.seen == ["Already borrowed"]

    other = SmokeDetector()
    unrelated = Reentrant([1.0], lambda: other.fit([1.0, 2.0]))
    det.fit(unrelated)
    assert unrelated.seen == ["ok"]
    assert other.predict() == [2]


def test_conflict_escaping_into_fit_becomes_the_sequence_error():
    det = SmokeDetector().fit([1.0, 2.0, 3.0, 4.0])

    class Escaping(Indexable):
        def __getitem__(self, i):
            det.predict()  # RuntimeError escapes into parse_sequence
            return 1.0

    with pytest.raises(TypeError) as info:
        det.fit(Escaping([1.0]))
    assert str(info.value) == SEQUENCE_ERROR
    # The hold was released on the failure path.
    assert det.predict() == [4]
    assert det.fit([1.0]).predict() == [1]


def test_huge_reported_length_never_aborts():
    # Iteration stops at the first IndexError whatever length is reported.
    assert smoke_detect(Indexable([], reported_len=2**60)) == [0]
    det = SmokeDetector().fit(Indexable([1.0, 2.0], reported_len=2**62))
    assert det.predict() == [2]
