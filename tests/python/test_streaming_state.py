"""save_state and load_state of Bocpd, Cusum and PageHinkley: every input and
output form round-trips and continues identically, the argument rules and
their messages, the Bocpd model check, and failed loads that change nothing."""

import json
import os
import zlib
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import lunor
from lunor import Bocpd, Cusum, PageHinkley

CLASSES = [Bocpd, Cusum, PageHinkley]
DETECTOR_IDS = {Bocpd: "bocpd", Cusum: "cusum", PageHinkley: "page_hinkley"}
NOT_BYTES = "checkpoint bytes input must be a bytes-like value"
FORMAT_ERROR = "unsupported checkpoint format '{}'; expected one of: 'bytes', 'json'"
INCOMPATIBLE = ("incompatible Bocpd state for model '{}': state run_stats variant does not match detector "
                "observation model")


def stream(n=50, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.poisson(2.0, n).astype(float)
    x[n // 2:] += 6.0
    return x


def steps(results):
    return [(r.t, r.p_change, r.alert, r.alert_reason, r.run_length_mode, r.run_length_mean) for r in results]


def fed(cls, **kwargs):
    det = cls(**kwargs)
    det.update_many(stream())
    return det


def assert_continues_alike(a, b):
    tail = stream(30, seed=5)
    assert steps(a.update_many(tail)) == steps(b.update_many(tail))


# ---- round trips ---------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("save_kwargs,to_input,load_kwargs", [
    ({}, lambda s: s, {}),
    ({"format": "bytes"}, bytearray, {}),
    ({}, list, {}),
    ({}, tuple, {"format": "BYTES"}),
    ({"format": "JSON"}, lambda s: s, {}),
    ({"format": "json"}, lambda s: json.loads(json.dumps(s)), {"format": "json"}),
])
def test_round_trip_through_values(cls, save_kwargs, to_input, load_kwargs):
    source = fed(cls)
    saved = source.save_state(**save_kwargs)
    target = cls()
    assert target.load_state(to_input(saved), **load_kwargs) is None
    assert_continues_alike(source, target)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("fmt", ["bytes", "json"])
@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_round_trip_through_files(cls, fmt, as_path, tmp_path):
    source = fed(cls)
    target_file = tmp_path / "state.ckpt"
    assert source.save_state(format=fmt, path=as_path(target_file)) is None
    envelope = json.loads(target_file.read_bytes())
    assert envelope["payload_codec"] == ("json" if fmt == "json" else "prax")
    target = cls()
    target.load_state(path=as_path(target_file))
    assert_continues_alike(source, target)


@pytest.mark.parametrize("cls", CLASSES)
def test_save_forms(cls):
    det = fed(cls)
    raw = det.save_state()
    assert isinstance(raw, bytes)
    doc = det.save_state(format="json")
    assert isinstance(doc, dict) and doc["payload_codec"] == "json"
    assert json.loads(raw)["payload_codec"] == "prax"
    # saving changes nothing
    assert_continues_alike(det, fed(cls))


def test_state_classes_have_no_constructor():
    for name in ("_BocpdState", "_CusumState", "_PageHinkleyState"):
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(lunor._lunor_native, name)()


# ---- argument rules ------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("kwargs,exc,message", [
    ({"format": None}, TypeError, "argument 'format'"),
    ({"format": 1}, TypeError, "argument 'format'"),
    ({"format": "xml", "path": ""}, ValueError, FORMAT_ERROR.format("xml")),
    ({"path": ""}, ValueError, "checkpoint path must be non-empty"),
    ({"path": b"state.ckpt"}, TypeError, "checkpoint path must be str or os.PathLike[str]"),
    ({"path": 3}, TypeError, None),
])
def test_save_argument_errors(cls, kwargs, exc, message):
    with pytest.raises(exc) as info:
        cls().save_state(**kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("make_args,exc,message", [
    (lambda saved, p: ((), {}), ValueError, "load_state requires checkpoint 'state' bytes/json or 'path'"),
    (lambda saved, p: ((None,), {}), ValueError, "load_state requires checkpoint 'state' bytes/json or 'path'"),
    (lambda saved, p: ((), {"format": "json"}), ValueError,
     "load_state requires checkpoint 'state' bytes/json or 'path'"),
    (lambda saved, p: ((saved,), {"path": ""}), ValueError, "checkpoint path must be non-empty"),
    (lambda saved, p: ((saved,), {"path": p}), ValueError, "load_state accepts either 'state' or 'path', not both"),
    (lambda saved, p: ((), {"path": p, "format": "xml"}), ValueError,
     "load_state does not accept 'format' when loading from path"),
    (lambda saved, p: ((saved,), {"format": 5}), TypeError, "argument 'format'"),
    (lambda saved, p: ((saved,), {"format": "xml"}), ValueError, FORMAT_ERROR.format("xml")),
    (lambda saved, p: ((saved.decode(),), {}), TypeError, NOT_BYTES),
    (lambda saved, p: ((json.loads(saved),), {"format": "bytes"}), TypeError, NOT_BYTES),
    (lambda saved, p: (([1, 256],), {}), TypeError, NOT_BYTES),
    (lambda saved, p: (([1, -1],), {}), TypeError, NOT_BYTES),
    (lambda saved, p: (([1, "a"],), {}), TypeError, NOT_BYTES),
    (lambda saved, p: ((3,), {}), TypeError, NOT_BYTES),
    (lambda saved, p: ((saved.decode(),), {"format": "json"}), ValueError, None),
    (lambda saved, p: (({"a": {1, 2}},), {}), TypeError, None),  # json.dumps refuses a set
    (lambda saved, p: ((b"{}",), {}), ValueError, None),
    (lambda saved, p: ((), {"path": p + ".missing"}), RuntimeError, "failed reading checkpoint file"),
])
def test_load_errors_change_nothing(cls, make_args, exc, message, tmp_path):
    det = fed(cls)
    saved = cls().save_state()
    path = str(tmp_path / "s.ckpt")
    args, kwargs = make_args(saved, path)
    with pytest.raises(exc) as info:
        det.load_state(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    assert_continues_alike(det, fed(cls))


@pytest.mark.parametrize("source_cls,target_cls", [(Cusum, PageHinkley), (PageHinkley, Bocpd), (Bocpd, Cusum)])
def test_checkpoint_of_another_detector_is_refused(source_cls, target_cls):
    saved = fed(source_cls).save_state()
    det = fed(target_cls)
    with pytest.raises(ValueError):
        det.load_state(saved)
    assert_continues_alike(det, fed(target_cls))


@pytest.mark.parametrize("cls", CLASSES)
def test_damaged_payload_fails_checksum(cls):
    doc = fed(cls).save_state(format="json")
    payload = bytearray(doc["payload"], "ascii") if isinstance(doc["payload"], str) else None
    if payload is None:
        doc["payload"][0] ^= 1
    else:
        payload[len(payload) // 2] ^= 1
        doc["payload"] = payload.decode("ascii", errors="replace")
    det = fed(cls)
    with pytest.raises(ValueError):
        det.load_state(doc)
    assert_continues_alike(det, fed(cls))


# ---- Bocpd model check ---------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["bytes", "json", "file"])
def test_bocpd_model_mismatch(fmt, tmp_path):
    source = fed(Bocpd)
    det = fed(Bocpd, model="poisson")
    if fmt == "file":
        path = tmp_path / "g.ckpt"
        source.save_state(path=path)
        call = lambda: det.load_state(path=path)  # noqa: E731
    else:
        saved = source.save_state(format=fmt)
        call = lambda: det.load_state(saved)  # noqa: E731
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == INCOMPATIBLE.format("poisson_gamma")
    assert_continues_alike(det, fed(Bocpd, model="poisson"))


def test_bocpd_other_hazard_and_length_load():
    source = fed(Bocpd, hazard={"kind": "geometric", "mean_run_length": 30.0}, max_run_length=100)
    det = Bocpd()
    det.load_state(source.save_state())
    assert repr(det) == "Bocpd(model='gaussian_nig', hazard='constant', max_run_length=2000)"


def test_loaded_state_carries_its_alert_policy():
    source = fed(Cusum, alert_policy={"threshold": 0.2})
    det = Cusum()
    det.load_state(source.save_state())
    assert_continues_alike(source, det)


# ---- files ----------------------------------------------------------------------------

def test_file_load_equals_value_load(tmp_path):
    path = tmp_path / "b.ckpt"
    fed(Bocpd).save_state(path=path)
    by_file, by_value = Bocpd(), Bocpd()
    by_file.load_state(path=path)
    by_value.load_state(path.read_bytes())
    assert_continues_alike(by_file, by_value)


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("make,reason", [
    (lambda p: os.symlink("/dev/zero", p), "not a regular file (character device)"),
    (os.mkdir, "Is a directory (os error 21)"),
    # Refused from its size alone: a 1 GiB checkpoint is far beyond what a
    # default detector holds, and reading it first would take 1 GiB.
    (lambda p: sparse_file(p, 1 << 30), "1073741824 bytes exceeds the largest {} checkpoint this detector can load ("),
])
def test_load_reads_only_regular_files_of_checkpoint_size(cls, make, reason, tmp_path):
    path = tmp_path / "cp"
    make(str(path))
    det = fed(cls)
    with pytest.raises(RuntimeError) as info:
        det.load_state(path=path)
    assert str(info.value).startswith(f"failed reading checkpoint file '{path}': " + reason.format(DETECTOR_IDS[cls]))
    assert_continues_alike(det, fed(cls))


FIFO_LOAD = """
import sys
from lunor import Bocpd, Cusum, PageHinkley
for cls in (Bocpd, Cusum, PageHinkley):
    try:
        cls().load_state(path=sys.argv[1])
    except RuntimeError as e:
        print(e)
"""


def test_load_from_a_fifo_without_a_writer_fails_at_once(tmp_path):
    # In a child process: a load that waited for a writer would hold the
    # interpreter lock for good; the timeout only guards against that hang.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = subprocess.run([sys.executable, "-c", FIFO_LOAD, str(fifo)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"failed reading checkpoint file '{fifo}': not a regular file (FIFO)"] * 3


SAVING_FOREVER = """
import sys
from lunor import Bocpd
det = Bocpd(max_run_length=4000)
det.load_state(path=sys.argv[1])
while True:
    det.save_state(format="json", path=sys.argv[2])
"""


def temporaries(directory, target):
    """Temporary files of `target` in `directory`, as {writer pid: count}."""
    found = {}
    for name in os.listdir(directory):
        parts = name.split(".", 3)
        if name.startswith(".tmp") and len(parts) == 4 and parts[3] == target and parts[2].isdigit():
            found[int(parts[2])] = found.get(int(parts[2]), 0) + 1
    return found


def test_writers_killed_during_saves_leave_no_temporaries_behind(tmp_path):
    source = tmp_path / "source.ckpt"
    big = Bocpd(max_run_length=4000)
    big.update_many(np.random.default_rng(2).normal(size=4000))
    big.save_state(path=source)
    target = tmp_path / "cp.ckpt"
    big.save_state(path=target)
    kills_with_leftover = 0
    for _ in range(12):
        writer = subprocess.Popen([sys.executable, "-c", SAVING_FOREVER, str(source), str(target)])
        try:
            # Kill -9 while this writer has a temporary file of its own.
            deadline = time.monotonic() + 120
            while writer.pid not in temporaries(tmp_path, target.name):
                assert writer.poll() is None and time.monotonic() < deadline, "the writer never wrote"
            writer.kill()
        finally:
            writer.kill()
            writer.wait()
        left = temporaries(tmp_path, target.name)
        # A writer clears the leftovers of the writers killed before it: what
        # remains is at most the last one's.
        assert set(left) <= {writer.pid}
        kills_with_leftover += writer.pid in left
        # The target itself is never torn.
        Bocpd(max_run_length=4000).load_state(path=target)
    assert kills_with_leftover > 0
    Bocpd().save_state(path=target)
    assert sorted(os.listdir(tmp_path)) == ["cp.ckpt", "source.ckpt"]


# ---- states that cannot run ----------------------------------------------------------

WINDOW = {"kind": "buffer_within_window", "max_delay_ns": 10, "max_buffer_items": 4, "on_overflow": "error"}


def with_pending(cls):
    """A detector of `cls` that holds one late observation in its buffer."""
    det = cls(late_data_policy=WINDOW)
    for i, x in enumerate([1.0, 2.0, 3.0, 2.0]):
        det.update(x, 10 * (i + 1))
    assert det.update(2.0, 35).alert_reason == "late data buffered; detector state unchanged"
    return det


@pytest.mark.parametrize("cls,label", [(Bocpd, "BOCPD"), (Cusum, "CUSUM"), (PageHinkley, "Page-Hinkley")])
@pytest.mark.parametrize("fmt", ["bytes", "json"])
def test_pending_events_are_refused_under_reject(cls, label, fmt):
    saved = with_pending(cls).save_state(format=fmt)
    det = fed(cls)
    with pytest.raises(ValueError) as info:
        det.load_state(saved)
    assert str(info.value) == (f"{label} state holds 1 pending late events, which late_data policy Reject never "
                               "applies; load it into a detector with a buffering late_data policy")
    assert_continues_alike(det, fed(cls))
    # A buffering detector takes it and drains it with the next on-time observation.
    buffering = cls(late_data_policy=WINDOW)
    buffering.load_state(saved)
    assert buffering.update(1.0, 50).t == 5


def edited_bocpd_checkpoint(edit):
    """A Bocpd JSON checkpoint whose payload `edit` changed, its checksum made good again."""
    doc = fed(Bocpd).save_state(format="json")
    state = json.loads(bytes(doc["payload"]))
    edit(state)
    payload = json.dumps(state, separators=(",", ":")).encode()
    doc["payload"] = list(payload)
    doc["payload_crc32"] = zlib.crc32(payload)
    return doc


def set_stat(index, field, value):
    def edit(state):
        state["run_stats"][index]["Gaussian"][field] = value
    return edit


# What a detector's own steps never produce; each such state would report a
# false change or fail every later update.
@pytest.mark.parametrize("edit,message", [
    (lambda s: s["log_run_probs"].__setitem__(1, 0.5),
     "bocpd state.log_run_probs[1]=0.5 is not a log probability (must be <= 0)"),
    (lambda s: s["log_run_probs"].__setitem__(0, 0.0),
     "bocpd state.log_run_probs must sum to probability 1; their log-sum-exp is "),
    (set_stat(1, "n", 7), "bocpd state.run_stats[1].n=7 must be 2, the observations of run length 1 after t=50"),
    (set_stat(2, "sum_sq", -1.0), "bocpd state.run_stats[2].Gaussian.sum_sq=-1 must be finite and >= 0"),
    (set_stat(2, "sum", 1e300), "bocpd state.run_stats[2].Gaussian.sum="),
])
def test_inconsistent_bocpd_states_are_refused(edit, message):
    doc = edited_bocpd_checkpoint(edit)
    det = fed(Bocpd)
    with pytest.raises(ValueError) as info:
        det.load_state(doc)
    assert str(info.value).startswith(message)
    assert_continues_alike(det, fed(Bocpd))
    # The unedited checkpoint loads.
    fed(Bocpd).load_state(edited_bocpd_checkpoint(lambda s: None))


def test_poisson_count_sums_that_would_overflow_are_refused():
    det = Bocpd(model="poisson")
    det.update(1.8e19)
    with pytest.raises(FloatingPointError) as info:
        det.update(1.8e19)
    assert str(info.value) == "poisson run sum=18000000000000000000 plus count 18000000000000000000 exceeds u64 range"
    assert det.update(2.0).t == 1
