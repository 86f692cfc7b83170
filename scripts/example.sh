#!/usr/bin/env bash
# The main job: installs lunor into .venv (built from this checkout) and runs
# the example under examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The build needs zlib's headers (checkpoint checksums).
if [ ! -f /usr/include/zlib.h ]; then
  echo "== installing zlib (Debian zlib1g-dev)"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=""; else sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq zlib1g-dev >/dev/null
fi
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
