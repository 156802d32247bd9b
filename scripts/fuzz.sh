#!/usr/bin/env bash
# Builds the libFuzzer targets under tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each for a bounded time, starting from
# the committed seed corpus. A crash, a sanitizer report, a leak or a timeout fails the
# run and leaves the reproducer in build/fuzz/findings/ (run the target on that file to
# replay it).
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

# clang and its libFuzzer runtime come from Debian. The sources need std::source_location,
# which Debian 12's default clang (14) lacks with its libstdc++; clang 15 and later have it.
probe='#include <source_location>
extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) {
  return static_cast<int>(std::source_location::current().line()) - 2; }'
clang_ready() {
  command -v "$1" >/dev/null &&
    echo "$probe" | "$1" -std=c++20 -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null
}
find_clang() {
  for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15; do
    if clang_ready "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
if ! cxx=$(find_clang); then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null; then
    echo "Installing clang-16 and libclang-rt-16-dev with apt-get ..."
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  fi
  if ! cxx=$(find_clang); then
    echo "clang 15 or later with libFuzzer is missing: install Debian's clang-16 and" \
      "libclang-rt-16-dev." >&2
    exit 1
  fi
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DLOMVAR_BUILD_TESTS=OFF -DLOMVAR_BUILD_CLI=ON \
  -DLOMVAR_BUILD_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g1" \
  >/dev/null
cmake --build build/fuzz -j "$jobs" --target point_file_fuzz point_file_reference_fuzz cli_options_fuzz

mkdir -p build/fuzz/findings
status=0
# Inputs up to 128 KiB: a point file then spans more than one of the reader's 64 KiB chunks
# (point_file_reference_fuzz repeats its input beyond that boundary anyway).
for name in point_file point_file_reference cli_options; do
  # The run grows a corpus of its own; the committed seeds stay as they are.
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  echo "== fuzzing $name for ${seconds}s"
  if ! "build/fuzz/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=131072 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/${name}-" "$work" "tests/fuzz/corpus/$name" \
      2> "build/fuzz/${name}.log"; then
    status=1
    tail -n 60 "build/fuzz/${name}.log" >&2
    echo "fuzzing $name found a failure; reproducer:" >&2
    ls -1 build/fuzz/findings/"${name}"-* >&2 || true
  else
    grep -E "^stat::number_of_executed_units|^Done" "build/fuzz/${name}.log" || true
  fi
done
exit "$status"
