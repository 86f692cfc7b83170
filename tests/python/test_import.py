import importlib

import lunor
import lunor._lunor_native as native


def test_version_and_docstring():
    assert native.__version__ == "0.0.3"
    assert lunor.__version__ == "0.0.3"
    assert native.__doc__


def test_reimport_gives_same_module():
    assert importlib.import_module("lunor._lunor_native") is native
