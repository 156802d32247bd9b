#!/usr/bin/env bash
# Builds the documentation site into build/docs/html and checks it:
#   1. the package with its "docs" extra into .venv (Sphinx, theme, numpydoc, MyST,
#      sphinx-gallery, playwright), Debian's chromium with apt-get when missing and root;
#   2. every ">>>" example of the Markdown pages under docs/ runs as a doctest;
#   3. Sphinx builds the site from scratch with warnings as errors, running the gallery;
#   4. a headless chromium loads the index, the page of RepresentativeKCenter and a gallery
#      page from a local HTTP server: no console error, every image loaded.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v chromium >/dev/null; then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null; then
    echo "Installing chromium with apt-get ..."
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
  else
    echo "chromium is missing: install Debian's chromium (sudo apt-get install chromium)." >&2
    exit 1
  fi
fi

if [ ! -x .venv/bin/python ]; then python3 -m venv .venv; fi
.venv/bin/python -m pip install -q --disable-pip-version-check ".[docs]"

echo "== doctests of the guide"
.venv/bin/python scripts/docs_doctest.py docs

echo "== sphinx-build"
# From scratch, so that every page is read again and every warning is seen.
rm -rf build/docs docs/auto_examples docs/api/backreferences docs/sg_execution_times.rst
export MPLBACKEND=Agg
.venv/bin/python -m sphinx -b html -W --keep-going -E -q -d build/docs/doctrees docs build/docs/html

echo "== the site in a headless browser"
.venv/bin/python scripts/docs_browser_check.py build/docs/html \
  index.html api/RepresentativeKCenter.html auto_examples/adult_race.html \
  auto_examples/plot_choosing_parameters.html user-guide.html
echo "The site is in build/docs/html (open build/docs/html/index.html)."
