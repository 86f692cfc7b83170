#!/usr/bin/env bash
# Runs every test: the engine tests (CTest), again under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target for a few seconds (clang), then
# the Python tests (pytest) against a fresh install of the package. Every
# gcc build treats warnings as errors. Installs
# what it needs on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "== installing GoogleTest (Debian libgtest-dev)"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=""; else sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
fi

venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
  echo "== creating $venv"
  python3 -m venv "$venv"
fi
py="$venv/bin/python"
"$py" -m pip install -q --upgrade pip >/dev/null
"$py" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "pytest>=7" "matplotlib>=3.5" cmake ninja

engine_tests() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DLUNOR_BUILD_TESTS=ON -DLUNOR_BUILD_PYTHON=OFF -DLUNOR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error
}

echo "== engine tests"
PATH="$venv/bin:$PATH" engine_tests "$root/build/engine"

echo "== engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PATH="$venv/bin:$PATH" engine_tests "$root/build/engine-sanitize" -DLUNOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== fuzzing the readers and the detector path briefly under the sanitizers"
PATH="$venv/bin:$PATH" bash "$root/scripts/fuzz.sh" 20

echo "== building and installing the Python package (with its plotting extra, so the plot tests run)"
"$py" -m pip install -q --no-build-isolation -C cmake.define.LUNOR_WERROR=ON "$root[plot]"

echo "== Python tests"
cd "$root/tests/python"
set +e
"$py" -m pytest -q -p no:cacheprovider "$root/tests/python"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no test" >&2
  exit 1
fi
exit "$rc"
