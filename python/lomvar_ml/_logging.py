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
import threading
import warnings
from collections.abc import Callable, Iterator, Sequence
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


def _tqdm_class() -> Any:
    """tqdm's bar for this process: the notebook widget where it works, else the text bar.

    ``tqdm.auto`` warns (TqdmWarning) in a notebook without ipywidgets before it falls back
    to the text bar; the fallback is what is wanted there, so the warning is not shown.
    None when tqdm is not installed.
    """
    try:
        from tqdm.std import TqdmWarning  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TqdmWarning)
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    return tqdm


class ProgressBar:
    """A tqdm bar over the steps of a fit (on standard error), when tqdm is installed and
    verbose > 0; each step is also logged at DEBUG.

    Use as a context manager; `callback` is the ``progress(step, steps, name)`` callable
    for the engine (or for :class:`Stages`, which spreads it over several runs and the
    refinement). The bar appears with the first step, so a fit that fails its checks
    shows none. While the context is active, records of the loggers that write to the
    console go through tqdm, so they appear above the bar instead of on its line. Steps may
    arrive from several threads.
    """

    def __init__(self, verbose: int, description: str = "lomvar_ml") -> None:
        self._tqdm: Any = _tqdm_class() if verbose > 0 else None
        self._bar: Any = None
        self._description = description
        self._lock = threading.Lock()
        self._redirect: contextlib.ExitStack | None = None

    def callback(self, step: int, steps: int, name: str) -> None:
        logger.debug("step %d of %d: %s", step + 1, steps, name)
        if self._tqdm is None:
            return
        with self._lock:
            if self._bar is None:
                self._bar = self._tqdm(total=steps, desc=self._description, leave=False,
                                       file=sys.stderr)
            self._bar.total = steps
            self._bar.n = step
            self._bar.set_description(f"{self._description}: {name}", refresh=False)
            self._bar.refresh()

    def __enter__(self) -> ProgressBar:
        if self._tqdm is not None:
            from tqdm.contrib.logging import (  # type: ignore[import-untyped, unused-ignore]
                logging_redirect_tqdm,
            )

            self._redirect = contextlib.ExitStack()
            # The front end's handler (see shown_for) and the application's console handlers.
            self._redirect.enter_context(
                logging_redirect_tqdm(loggers=[logging.root, logger], tqdm_class=self._tqdm)
            )
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            if self._bar is not None:
                if exc_info[0] is None:
                    self._bar.n = self._bar.total
                    self._bar.refresh()
                self._bar.close()
        finally:
            if self._redirect is not None:
                self._redirect.close()


class Stages:
    """One progress receiver spread over the stages of a fit (runs side by side, one after
    another, then the refinement): the receiver sees the steps of the whole fit, ``done``
    of ``total``, named by the stage and its own step ("start 3 of 10: phase 2").

    A stage reports its own ``(step, steps, name)`` like the engine; a stage that has not
    reported yet counts as many steps as the largest stage of its kind so far (a stage given
    no step count learns it from its reports). Stages may report from
    several threads.
    """

    def __init__(self, progress: Callable[[int, int, str], object], labels: Sequence[str],
                 steps: Sequence[int | None] | None = None) -> None:
        self._progress = progress
        self._labels = list(labels)
        self._steps: list[int | None] = list(steps) if steps is not None else [None] * len(labels)
        # The stages whose steps are learnt from their reports (the engine runs): an unknown
        # one is guessed from these alone, not from stages of another kind.
        self._learnt = [count is None for count in self._steps]
        self._done = [0] * len(labels)
        self._lock = threading.Lock()

    def _report(self, index: int, step: int, steps: int | None, name: str) -> None:
        with self._lock:
            if steps is not None:
                self._steps[index] = max(1, steps)
            guess = self._guess()
            self._done[index] = min(step, self._steps[index] or guess)
            total = sum(s if s is not None else guess for s in self._steps)
            # A report names the step that begins, so the whole fit is never done here.
            done = min(sum(self._done), total - 1)
            # Under the lock, so the receiver sees the steps in order.
            self._progress(done, total, f"{self._labels[index]}: {name}")

    def _guess(self) -> int:
        """Steps of a stage that has not reported: the largest of its kind so far."""
        known = [s for s, learnt in zip(self._steps, self._learnt) if learnt and s is not None]
        return max(known) if known else 1

    def stage(self, index: int) -> Callable[[int, int, str], None]:
        """The ``progress(step, steps, name)`` receiver of stage `index`."""

        def report(step: int, steps: int, name: str) -> None:
            self._report(index, step, steps, name)

        return report

    def finish(self, index: int) -> None:
        """Count every step of stage `index` as done (shown with the next report; the bar
        completes when its fit ends)."""
        with self._lock:
            self._done[index] = self._steps[index] or self._guess()
