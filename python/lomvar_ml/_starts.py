"""Several runs of the pipeline that differ only in their first farthest-first center.

Point 0 starts the first run (so ``n_init=1`` is the pipeline's own result), distinct points
drawn from ``random_state`` start the others; runs go side by side on threads (the engine
releases the interpreter lock) and their results are placed by index, so they do not depend
on the thread count. The main thread waits in short steps so that Ctrl-C ends the wait at
once and stops the runs still going at their next progress step.

Progress covers every run: each is a stage of :class:`~lomvar_ml._logging.Stages` ("start 2
of 10"), and with ``verbose > 0`` every finished run logs its radius at INFO. The engine's
own log follows the first run only, since runs side by side would interleave their lines.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from typing import Any, TypeVar

from sklearn.utils import check_random_state  # type: ignore[import-untyped, unused-ignore]

from . import _native
from ._logging import Stages, logger
from ._validation import available_cpus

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


# The most edges (k per point) that runs of the pipeline beyond thread_count may hold at once.
_STARTS_EDGES = 1 << 26


def _runs_side_by_side(thread_count: int, runs: int, edges: int, cpus: int) -> int:
    """How many runs of the pipeline go side by side, each on two threads: thread_count,
    or up to two a CPU where thread_count covers all ``cpus`` the process may run on.

    One of a run's two threads mostly waits (phase 4 keeps one waiting, and the sweeps of
    phases 1 and 2 run on one), and a run has stretches on one thread, so a run keeps about
    one core busy: thread_count runs of two threads finish 1.3 to 1.5 times sooner than
    thread_count / 2 of them, and on 4 CPUs eight runs up to 27% sooner than four (ten
    starts on the shared data sets of 6,000-100,000 points, 8 of 9 problems; one 5% later).
    Runs beyond thread_count never reach CPUs the caller did not give (thread_count below
    ``cpus``), and go side by side only while their ``edges`` (each run holds its own)
    together stay within _STARTS_EDGES. On one thread they go one after another.
    """
    if thread_count <= 1:
        return 1
    side = thread_count
    if thread_count >= cpus:
        side = max(side, min(2 * cpus, _STARTS_EDGES // max(1, edges)))
    return min(runs, side)


def start_stages(progress: Callable[[int, int, str], object] | None, starts: int,
                 then: Sequence[tuple[str, int | None]] = ()) -> Stages | None:
    """The stages of a fit with `starts` runs, then the stages ``then`` ((label, steps)), or
    None without a progress receiver."""
    if progress is None:
        return None
    labels = ["solve"] if starts == 1 else [f"start {i + 1} of {starts}" for i in range(starts)]
    steps: list[int | None] = [None] * starts
    return Stages(progress, labels + [label for label, _ in then],
                  steps + [count for _, count in then])


def run_starts(space: _native.Space, k: int, privacy_bound: int,
               intervals: Sequence[tuple[int, int]], starts: Sequence[int], *,
               thread_count: int, stages: Stages | None = None,
               **solve_options: Any) -> list[Mapping[str, Any]]:
    """Run the pipeline once per start point; the results in the order of the starts.

    Every run ends with the exact private assignment of its centers (the rerun), so the
    starts are ranked by their exact radii: refining the best of them can only improve on
    ``n_init`` alone.

    Up to ``thread_count`` runs of two threads go side by side, up to two a CPU where the
    threads cover every CPU (see :func:`_runs_side_by_side`). Results are placed by index,
    so they do not depend on the thread count.

    ``stages`` receives the progress of run i as its stage i; without it, a ``progress``
    among ``solve_options`` gets stages of its own.
    """
    workers = _runs_side_by_side(thread_count, len(starts), k * space.n, available_cpus())
    per_run = max(2, thread_count // workers)
    # Only the main thread sees Ctrl-C. When it ends the wait, the runs on other threads
    # stop at their next progress step: their progress receiver raises once this is set.
    cancelled = threading.Event()

    options = dict(solve_options)
    if stages is None:
        stages = start_stages(options.get("progress"), len(starts))
    options.pop("progress", None)
    verbose = int(options.get("verbose", 0))

    def run(index: int) -> Mapping[str, Any]:
        # The engine's log follows the first run only: runs side by side would interleave
        # their lines. Every run reports its steps.
        run_options = dict(options)
        if index > 0:
            for name in ("verbose", "log"):
                run_options.pop(name, None)
        shown = stages.stage(index) if stages is not None else None

        def progress(step: int, steps: int, name: str) -> None:
            if cancelled.is_set():
                raise _Cancelled
            if shown is not None:
                shown(step, steps, name)

        began = time.perf_counter()
        result = _native.solve(space, k, privacy_bound, intervals, thread_count=per_run,
                               start_point=starts[index], progress=progress, **run_options)
        if stages is not None:
            stages.finish(index)
        if verbose > 0 and len(starts) > 1:
            logger.info("start %d of %d (point %d): %d centers, radius %.6g, %.3f s",
                        index + 1, len(starts), starts[index], len(result["centers"]) // 8,
                        result["radius"], time.perf_counter() - began)
        return result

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
