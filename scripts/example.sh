#!/usr/bin/env bash
# The main job: installs lunor into .venv (built from this checkout) and runs
# the example under examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
py="$venv/bin/python"
"$py" -m pip install -q --upgrade pip >/dev/null
"$py" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
# With the plotting extra, so the example saves its picture.
"$py" -m pip install -q --no-build-isolation "$root[plot]"
cd "$root/examples"
exec "$py" detect_changes.py "$@"
