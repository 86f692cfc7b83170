#!/usr/bin/env bash
# Builds and installs lunor into .venv, then runs the offline benchmark.
# Arguments go to bench/compare.py (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv="$root/.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py="$venv/bin/python"
"$py" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "matplotlib>=3.5" cmake ninja
"$py" -m pip install -q --no-build-isolation "$root"
exec "$py" "$root/bench/compare.py" "$@"
