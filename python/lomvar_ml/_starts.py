"""Several runs of the pipeline that differ only in their first farthest-first center.

Point 0 starts the first run (so ``n_init=1`` is the pipeline's own result), distinct points
drawn from ``random_state`` start the others; runs go side by side on threads (the engine
releases the interpreter lock) and their results are placed by index, so they do not depend
on the thread count. The main thread waits in short steps so that Ctrl-C ends the wait at
once and stops the runs still going at their next progress step.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from typing import Any, TypeVar

from sklearn.utils import check_random_state  # type: ignore[import-untyped, unused-ignore]

from . import _native

_Item = TypeVar("_Item")
_Result = TypeVar("_Result")


def start_points(n_points: int, n_init: int, random_state: Any) -> list[int]:
    """The first farthest-first center of every run.

    Point 0 first (so ``n_init=1`` is the pipeline's own run), then ``n_init - 1`` distinct
    other points drawn from ``random_state``; with more runs than points every point starts
    one run and the surplus runs are dropped (they would repeat a run).
    """
    if n_init <= 1 or n_points <= 1:
        return [0]
    others = min(n_init - 1, n_points - 1)
    rng = check_random_state(random_state)
    drawn = rng.choice(n_points - 1, size=others, replace=False) + 1
    return [0] + [int(p) for p in drawn]


def _split_threads(thread_count: int, tasks: int) -> tuple[int, int]:
    """(concurrent tasks, threads per task): ``thread_count`` tasks side by side, or fewer
    tasks sharing the threads."""
    workers = max(1, min(tasks, thread_count))
    return workers, max(1, thread_count // workers)


def run_starts(space: _native.Space, k: int, privacy_bound: int,
               intervals: Sequence[tuple[int, int]], starts: Sequence[int], *,
               thread_count: int, **solve_options: Any) -> list[Mapping[str, Any]]:
    """Run the pipeline once per start point; the results in the order of the starts.

    Every run ends with the exact private assignment of its centers (the rerun), so the
    starts are ranked by their exact radii: refining the best of them can only improve on
    ``n_init`` alone.

    Up to ``thread_count`` runs go side by side. The pipeline needs two threads a run, but
    one of them mostly waits (phase 4 keeps one waiting, and the sweeps of phases 1 and 2
    run on one), so a run keeps little more than one core busy; measured on the shared data
    sets, thread_count runs of two threads finish 1.3 to 1.5 times sooner than
    thread_count / 2 of them. Each run holds its own k·n edges while it runs. Results are
    placed by index, so they do not depend on the thread count.
    """
    workers, per_run = _split_threads(thread_count, len(starts))
    per_run = max(2, per_run)
    # Only the main thread sees Ctrl-C. When it ends the wait, the runs on other threads
    # stop at their next progress step: their progress receiver raises once this is set.
    cancelled = threading.Event()

    def run(index: int) -> Mapping[str, Any]:
        # The log and the progress steps follow the first run only: runs side by side would
        # interleave their lines.
        options = dict(solve_options)
        shown = options.pop("progress", None) if index == 0 else None
        if index > 0:
            for name in ("verbose", "log", "progress"):
                options.pop(name, None)

        def progress(step: int, steps: int, name: str) -> None:
            if cancelled.is_set():
                raise _Cancelled
            if shown is not None:
                shown(step, steps, name)

        return _native.solve(space, k, privacy_bound, intervals, thread_count=per_run,
                             start_point=starts[index], progress=progress, **options)

    if workers == 1:
        return [run(i) for i in range(len(starts))]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return _map_polled(pool, run, range(len(starts)), cancelled)


def _map_polled(pool: ThreadPoolExecutor, fn: Callable[[_Item], _Result],
                items: Iterable[_Item], cancelled: threading.Event | None = None
                ) -> list[_Result]:
    """``[fn(x) for x in items]`` on the pool, waiting in short steps so that the main thread
    handles Ctrl-C (and ``_thread.interrupt_main``) at once. On any exception the tasks not
    started are dropped, ``cancelled`` is set for those running, and the exception is raised
    once they end."""
    futures = [pool.submit(fn, x) for x in items]
    try:
        pending = set(futures)
        while pending:
            done, pending = wait(pending, timeout=0.05, return_when=FIRST_EXCEPTION)
            for future in done:
                future.result()
        return [future.result() for future in futures]
    except BaseException:
        if cancelled is not None:
            cancelled.set()
        for future in futures:
            future.cancel()
        raise


class _Cancelled(Exception):
    """Ends a run on another thread after the main thread stopped waiting for it."""
