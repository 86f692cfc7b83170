"""The README's Python blocks run as written, in order, in one namespace, from
a scratch directory: a user copying them meets no undefined name and no
error the text does not promise."""

import pathlib
import re
import textwrap

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks(text):
    """The code of every python block, also of those indented in a list."""
    found = re.findall(r"^( *)```python\n(.*?)^\1```", text, flags=re.S | re.M)
    return [textwrap.dedent(code) for _, code in found]


def test_readme_python_blocks_run_in_order(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")  # the first block draws the result
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "no python block found in README.md"
    namespace = {"__name__": "__readme__"}
    for number, block in enumerate(blocks, 1):
        code = compile(block, f"README.md python block {number}", "exec")
        exec(code, namespace)
