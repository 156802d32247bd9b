#!/usr/bin/env bash
# Stresses phase 5's gate (and the thread pool under it) for lost wake-ups: many copies of
# the phase-5 tests at once, each repeated many times, with more threads than cores, in a
# plain build and a ThreadSanitizer build. A copy that does not finish in time is a hang and
# fails the run with its name; it is not a CI test because it runs for minutes.
#
# Usage: bash bench/stress_gate.sh [repeats per copy] [copies] [cores]
#   defaults: 300 repeats, 8 copies, cores 0-1 (taskset), so 2,400 runs per build.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-300}
copies=${2:-8}
cores=${3:-0-1}
filter='Gate.*:Phase5.EveryThreadCountGivesTheSequentialChoice:ThreadPool.*'
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

build() {  # folder, flags
  cmake -S . -B "$1" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DLOMVAR_BUILD_TESTS=ON \
    "-DCMAKE_CXX_FLAGS=$2" >/dev/null
  cmake --build "$1" -j 6 --target lomvar_tests >/dev/null
}

stress() {  # name, binary, seconds per copy, launcher...
  local name=$1 binary=$2 limit=$3
  shift 3
  local pids=() failed=0 start=$SECONDS
  for c in $(seq 1 "$copies"); do
    timeout "$limit" taskset -c "$cores" "$@" "$binary" --gtest_filter="$filter" \
      --gtest_repeat="$repeats" --gtest_brief=1 >"/tmp/stress_gate_$$_$c.log" 2>&1 &
    pids+=($!)
  done
  for c in $(seq 1 "$copies"); do
    if ! wait "${pids[$((c - 1))]}"; then
      failed=1
      echo "$name copy $c FAILED or hung (over ${limit}s); last lines:"
      tail -5 "/tmp/stress_gate_$$_$c.log"
    fi
    rm -f "/tmp/stress_gate_$$_$c.log"
  done
  echo "$name: $copies copies x $repeats repeats on cores $cores in $((SECONDS - start)) s:" \
    "$([ $failed = 0 ] && echo 'no hang, no failure' || echo FAILED)"
  return $failed
}

build build/stress "-O3"
stress plain build/stress/tests/cpp/lomvar_tests 1800
export TSAN_OPTIONS="halt_on_error=1:exitcode=99"
build build/stress-tsan "-fsanitize=thread -g1"
norandom=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi
# ThreadSanitizer runs some ten times slower: a fifth of the repeats.
repeats=$(((repeats + 4) / 5))
stress tsan build/stress-tsan/tests/cpp/lomvar_tests 3600 "${norandom[@]}"
