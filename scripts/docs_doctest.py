"""Runs the ">>>" examples of every Markdown page under a folder as doctests.

    python scripts/docs_doctest.py docs

Each page is one doctest with its own namespace, run from a temporary folder (so files an
example writes go nowhere else). Output is compared with ELLIPSIS and NORMALIZE_WHITESPACE.
Exits 1 when an example fails, printing the failures.
"""

from __future__ import annotations

import doctest
import os
import pathlib
import sys
import tempfile


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1] if len(argv) > 1 else "docs").resolve()
    pages = sorted(p for p in root.rglob("*.md") if "auto_examples" not in p.parts)
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    failed = tried = 0
    start = os.getcwd()
    for page in pages:
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)
            try:
                result = doctest.testfile(str(page), module_relative=False, optionflags=flags,
                                          encoding="utf-8")
            finally:
                os.chdir(start)
        if result.attempted:
            print(f"{page.relative_to(root)}: {result.attempted - result.failed} of "
                  f"{result.attempted} examples pass")
        failed += result.failed
        tried += result.attempted
    print(f"{tried - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
