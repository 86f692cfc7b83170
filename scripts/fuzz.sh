#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for the given number of seconds
# (default 60), starting from the seed corpora in fuzz/corpus/. Fails on any
# crash, sanitizer report or input that runs over LUNOR_FUZZ_TIMEOUT seconds.
#
#   bash scripts/fuzz.sh [seconds] [target...]    targets: json_reader result_wire detector
#                                                     checkpoint_envelope checkpoint_payload
#
# The time limit per input defaults to 10 s so that a busy machine does not
# fail the run; LUNOR_FUZZ_TIMEOUT=1 checks the one-second bound on a quiet one.
#
# New inputs the fuzzer finds go to build/fuzz-corpus/<target>, never into the
# seeds; a failing input is written to build/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(json_reader result_wire detector checkpoint_envelope checkpoint_payload); fi
jobs=$(nproc 2>/dev/null || echo 2)
timeout=${LUNOR_FUZZ_TIMEOUT:-10}

# clang 15 or later: older ones cannot compile the engine against this
# standard library. Debian's clang-16 is installed when none is found.
find_clang() {
  local v
  for v in 16 17 18 19 15; do
    if command -v "clang++-$v" >/dev/null && command -v "clang-$v" >/dev/null &&
      [ -n "$(ls /usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then
      echo "$v"
      return
    fi
  done
}
version=$(find_clang)
if [ -z "$version" ]; then
  echo "== installing clang and libFuzzer (Debian clang-16, libclang-rt-16-dev)"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=""; else sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  version=16
fi

build="$root/build/fuzz"
CC="clang-$version" CXX="clang++-$version" cmake -S "$root" -B "$build" -G Ninja -DLUNOR_BUILD_FUZZ=ON \
  -DLUNOR_BUILD_PYTHON=OFF -DLUNOR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds}s"
  corpus="$root/build/fuzz-corpus/$target"
  artifacts="$root/build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  log="$artifacts/last-run.log"
  set +e
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout="$timeout" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$log" >&2
    echo "fuzz target $target failed (exit $status); the input is in $artifacts" >&2
    exit 1
  fi
  grep -E '^Done|number_of_executed_units|slowest_unit_time' "$log"
done
