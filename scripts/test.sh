#!/usr/bin/env bash
# Builds the package from this checkout and runs every test: the C++ core tests
# (GoogleTest through CTest) and the Python API tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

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
cmake -S . -B build/tests "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DLOMVAR_BUILD_TESTS=ON -DLOMVAR_BUILD_CLI=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

# Run from the tests folder so that `import lomvar` finds the installed module.
cd tests/python
../../.venv/bin/python -m pytest -q "$@"
