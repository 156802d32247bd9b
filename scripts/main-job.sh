#!/usr/bin/env bash
# Installs lomvar into .venv and runs the main job: a 200,000-point colored data set is
# written to a point file and solved with the command-line tool, asking for 20 centers of
# at least 1,000 points each and exactly five centers of each of the four colors.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x .venv/bin/python ]; then python3 -m venv .venv; fi
.venv/bin/python -m pip install -q --disable-pip-version-check ".[plot]"

mkdir -p examples/output
.venv/bin/python examples/make_points.py examples/output/blobs.csv 200000 2 4 7
.venv/bin/lomvar solve examples/output/blobs.csv -k 20 --privacy-bound 1000 \
  --interval 0:5:5 --interval 1:5:5 --interval 2:5:5 --interval 3:5:5 \
  -o examples/output/blobs-clustering.txt
echo "The clustering is in examples/output/blobs-clustering.txt"
