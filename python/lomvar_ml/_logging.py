"""The front end's log: the logger ``"lomvar_ml"``, never the process's standard output.

The engine's progress log arrives as text (possibly several lines, with terminal color
codes); :func:`engine_log` turns it into one INFO record per line without the codes.

``verbose`` chooses what a fit shows: 0 logs nothing, 1 the engine's brief log at INFO,
2 the engine's detailed log at INFO and the front end's own steps at DEBUG. When the
application has configured no logging at all (no handler on the way to the root logger),
a fit with ``verbose > 0`` shows its records on standard error for the duration of the
call; an application's own configuration (handlers, levels, pytest's caplog) is left as
it is and decides alone.
"""

from __future__ import annotations

import contextlib
import logging
import re
import sys
from collections.abc import Iterator
from typing import Any

logger = logging.getLogger("lomvar_ml")

_COLOR_CODE = re.compile(r"\x1b\[[0-9;]*m")


def engine_log(text: str) -> None:
    """Log a text of the engine, one INFO record per non-empty line."""
    for line in _COLOR_CODE.sub("", text).splitlines():
        if line.strip():
            logger.info(line.rstrip())


@contextlib.contextmanager
def shown_for(verbose: int) -> Iterator[None]:
    """Show the records of a call with this verbosity where nothing else would show them."""
    if verbose <= 0:
        yield
        return
    added: logging.Handler | None = None
    old_level = logger.level
    if not logger.hasHandlers():
        added = logging.StreamHandler(sys.stderr)
        added.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(added)
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.INFO if verbose == 1 else logging.DEBUG)
    try:
        yield
    finally:
        logger.setLevel(old_level)
        if added is not None:
            logger.removeHandler(added)


class ProgressBar:
    """A tqdm bar over the engine's steps (on standard error), when tqdm is installed and
    verbose > 0; each step is also logged at DEBUG.

    Use as a context manager; `callback` is the ``progress(step, steps, name)`` callable
    for the engine. The bar appears with the first step, so a fit that fails its checks
    shows none.
    """

    def __init__(self, verbose: int, description: str = "lomvar_ml") -> None:
        self._tqdm: Any = None
        self._bar: Any = None
        self._description = description
        if verbose > 0:
            try:
                from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
            except ImportError:
                pass
            else:
                self._tqdm = tqdm

    def callback(self, step: int, steps: int, name: str) -> None:
        logger.debug("step %d of %d: %s", step + 1, steps, name)
        if self._tqdm is None:
            return
        if self._bar is None:
            self._bar = self._tqdm(total=steps, desc=self._description, leave=False, file=sys.stderr)
        self._bar.total = steps
        self._bar.n = step
        self._bar.set_description(f"{self._description}: {name}", refresh=False)
        self._bar.refresh()

    def __enter__(self) -> ProgressBar:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._bar is not None:
            if exc_info[0] is None:
                self._bar.n = self._bar.total
                self._bar.refresh()
            self._bar.close()
