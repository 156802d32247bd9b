#!/usr/bin/env bash
# Builds the package from this checkout and runs every test: the C++ core tests
# (GoogleTest through CTest) and the Python API tests (pytest).
#
# With --sanitize it instead builds the C++ tests, the command-line tool and both
# extension modules (lomvar and lomvar_ml._native) with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs them: the tool through the Python tests of the tool,
# the modules through a bounded set of Python tests in the uninstrumented interpreter
# (the ASan runtime preloaded, leak detection off for the interpreter's own allocations);
# then it builds the C++ tests with ThreadSanitizer and runs them. Any report fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi

# GoogleTest comes from Debian's libgtest-dev.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null; then
    echo "Installing libgtest-dev with apt-get ..."
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "GoogleTest is missing: install Debian's libgtest-dev (sudo apt-get install libgtest-dev)." >&2
    exit 1
  fi
fi

# The package, built from this checkout into a virtual environment of its own.
if [ ! -x .venv/bin/python ]; then python3 -m venv .venv; fi
.venv/bin/python -m pip install -q --disable-pip-version-check ".[test]"

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
jobs=$(nproc 2>/dev/null || echo 2)
# Per-test limits, so that a hang fails fast with the name of its test instead of using up
# CI's time: ctest ends the test, and pytest-timeout prints every thread's stack and ends
# the run (its thread method works also while the engine holds the calling thread).
ctest_timeout=(--timeout "${LOMVAR_TEST_TIMEOUT:-300}")
pytest_timeout=(--timeout "${LOMVAR_TEST_TIMEOUT:-300}" --timeout-method thread)

if [ "$sanitize" = "1" ]; then
  # Reports end the process with a failure; nothing is only printed.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=99"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99"
  export TSAN_OPTIONS="halt_on_error=1:exitcode=99:second_deadlock_stack=1"
  sanitizer_build() {  # folder, flags, more CMake options
    cmake -S . -B "$1" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DLOMVAR_BUILD_TESTS=ON \
      -DLOMVAR_BUILD_CLI=ON "-DCMAKE_CXX_FLAGS=$2 -fno-omit-frame-pointer -g1" "${@:3}" >/dev/null
    cmake --build "$1" -j "$jobs"
  }
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  sanitizer_build build/asan "-fsanitize=address,undefined -fno-sanitize-recover=all" \
    -DLOMVAR_BUILD_PYTHON=ON "-DPython_EXECUTABLE=$PWD/.venv/bin/python"
  ctest --test-dir build/asan --output-on-failure -j "$jobs" "${ctest_timeout[@]}"
  # The tool as its users run it: the tests of the tool against the sanitized build.
  (cd tests/python && LOMVAR_EXECUTABLE="$PWD/../../build/asan/src/cli/lomvar" \
    ../../.venv/bin/python -m pytest -q "${pytest_timeout[@]}" test_cli.py test_cli_files.py test_cli_files_limits.py "$@")
  # Both modules, sanitized, in a folder of their own that comes first on the module path:
  # lomvar beside a copy of the lomvar_ml sources holding the sanitized _native.
  site=build/asan/python-site
  rm -rf "$site"
  mkdir -p "$site"
  cp -r python/lomvar_ml "$site/"
  cp build/asan/src/python_interface/lomvar*.so "$site/"
  cp build/asan/src/lomvar_ml_native/_native*.so "$site/lomvar_ml/"
  # The C++ runtime is preloaded with it: ASan intercepts __cxa_throw only when libstdc++ is
  # there when it starts, which the interpreter (a C program) does not load by itself.
  asan_runtime="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so)"
  (cd tests/python && export PYTHONPATH="$PWD/../../$site" PYTHONMALLOC=malloc \
    LD_PRELOAD="$asan_runtime" ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=99" &&
    ../../.venv/bin/python -c 'import sys, lomvar, lomvar_ml._native as native
sys.exit(any("python-site" not in m.__file__ for m in (lomvar, native)))' &&
    ../../.venv/bin/python -m pytest -q -p no:cacheprovider "${pytest_timeout[@]}" \
      test_module.py test_data.py test_arguments.py test_borrow.py test_load_space.py \
      test_problem.py test_private_assignment.py test_interrupt.py \
      lomvar_ml/test_ml_read_points.py lomvar_ml/test_ml_inputs.py lomvar_ml/test_ml_errors.py \
      lomvar_ml/test_ml_engine.py lomvar_ml/test_ml_estimator.py lomvar_ml/test_ml_runs.py \
      -k "not within_a_memory_limit" "$@")
  # (Address-space limits cannot hold ASan's shadow memory: those tests run unsanitized.)
  echo "== ThreadSanitizer"
  sanitizer_build build/tsan "-fsanitize=thread"
  # Some kernels map memory where ThreadSanitizer cannot work; without address-space
  # randomisation it always can.
  norandom=()
  if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom=(setarch "$(uname -m)" -R)
  fi
  "${norandom[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" "${ctest_timeout[@]}"
  exit 0
fi
cmake -S . -B build/tests "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DLOMVAR_BUILD_TESTS=ON -DLOMVAR_BUILD_CLI=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs" "${ctest_timeout[@]}"

# Run from the tests folder so that `import lomvar` finds the installed module.
cd tests/python
../../.venv/bin/python -m pytest -q "${pytest_timeout[@]}" "$@"
