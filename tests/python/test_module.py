"""The module's import surface: contents and their order, class rules, one
module object per process, no NumPy import at start-up, one interpreter."""

import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import lunor
import lunor._lunor_native as native

# Every name the module registers, in registration order. Names of classes and
# functions that later components add are skipped until they exist.
REGISTRATION_ORDER = [
    "__version__",
    "BuildInfo",
    "PruningStats",
    "SegmentStats",
    "Diagnostics",
    "OfflineChangePointResult",
    "OnlineStepResult",
    "Pelt",
    "Binseg",
    "Fpop",
    "Bocpd",
    "Cusum",
    "PageHinkley",
    "_BocpdState",
    "_CusumState",
    "_PageHinkleyState",
    "SmokeDetector",
    "detect_offline",
    "smoke_detect",
]
CLASSES = [n for n in REGISTRATION_ORDER[1:17] if hasattr(native, n)]
RESULT_CLASSES = ["BuildInfo", "PruningStats", "SegmentStats", "Diagnostics",
                  "OfflineChangePointResult", "OnlineStepResult"]


def test_version_and_docstring():
    assert native.__version__ == "0.0.3"
    assert lunor.__version__ == "0.0.3"
    assert native.__doc__ == "Python extension module entrypoint."
    assert native.__name__ == "lunor._lunor_native"


def test_all_lists_registered_names_in_order():
    assert native.__all__ == [n for n in REGISTRATION_ORDER if hasattr(native, n)]
    assert native.__all__[0] == "__version__"
    assert native.__all__[-1] == "smoke_detect"
    for name in RESULT_CLASSES + ["SmokeDetector", "smoke_detect"]:
        assert name in native.__all__
    assert set(native.__all__) <= set(REGISTRATION_ORDER)
    assert lunor.__all__ == native.__all__


def test_star_import_binds_version():
    namespace = {}
    exec("from lunor._lunor_native import *", namespace)
    assert namespace["__version__"] == "0.0.3"
    assert namespace["SmokeDetector"] is native.SmokeDetector


def test_smoke_detect_signature_and_binding():
    assert native.smoke_detect.__text_signature__ == "(values)"
    assert native.smoke_detect.__doc__ == "One-shot placeholder smoke detector function."
    assert native.smoke_detect.__module__ == "lunor._lunor_native"
    assert native.smoke_detect.__self__ is native


@pytest.mark.parametrize("name", CLASSES)
def test_class_rules(name):
    cls = getattr(native, name)
    assert cls.__module__ == "lunor._lunor_native"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_have_no_constructor(name):
    cls = getattr(native, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        cls(1, key=2)
    assert cls.__doc__ is None


def test_instances_take_no_new_attributes_nor_weak_references():
    det = native.SmokeDetector()
    with pytest.raises(AttributeError):
        det.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(det)


def test_reimport_gives_the_same_module_and_classes():
    smoke_class = native.SmokeDetector
    classes = {name: getattr(native, name) for name in CLASSES}
    del sys.modules["lunor._lunor_native"]
    try:
        again = importlib.import_module("lunor._lunor_native")
        assert again is native
        assert again.SmokeDetector is smoke_class
        assert {name: getattr(again, name) for name in CLASSES} == classes
        assert again.__all__ == native.__all__
    finally:
        sys.modules["lunor._lunor_native"] = native


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


def test_import_does_not_import_numpy():
    out = run_python("""
        import sys
        import lunor._lunor_native as m
        m.smoke_detect([1.0, 2.0])
        m.SmokeDetector().fit((1, 2)).predict()
        print('numpy' in sys.modules)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_second_interpreter_gets_import_error(tmp_path):
    report = tmp_path / "report.txt"
    inner = textwrap.dedent(f"""
        import sys
        sys.path[:] = {sys.path!r}
        try:
            import lunor._lunor_native
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        with open({str(report)!r}, "w") as f:
            f.write(outcome)
    """)
    out = run_python(f"""
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("skip")
            raise SystemExit(0)
        import lunor._lunor_native as m
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, {inner!r})
        finally:
            interpreters.destroy(interp)
        assert m.smoke_detect([1.0, 2.0, 3.0]) == [3]
        print("ok")
    """)
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "skip":
        pytest.skip("no sub-interpreter support in this Python")
    assert out.stdout.strip() == "ok"
    assert report.read_text().startswith("ImportError: ")
