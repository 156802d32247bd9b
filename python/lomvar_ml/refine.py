"""Several farthest-first starts and a local search on the exact private radius.

The problem: choose at most k of the n points as centers and assign every point to one of
them so that every center serves at least L points and, per color c, the number of centers
of color c lies in [a_c, b_c]; minimise the radius, the largest distance from a point to its
center. For a fixed center list the best assignment is a bottleneck flow, and the engine's
private assignment computes it exactly, so a center list alone determines the radius. This
module improves the engine's pipeline from the outside:

* ``n_init`` runs of the pipeline that differ only in the first farthest-first center
  (point 0 for the first run, distinct points drawn from ``random_state`` for the others),
  run side by side (``_starts.py``); the smallest radius wins, ties to the earlier run.
* ``refine``: every distinct start result (on large problems the best few and the first
  start's) is searched on its own (``_search.py``): first
  more centers open where the pipeline returned fewer than k and that lowers the radius
  (``_fill.py``), then a first-improvement descent over adds, swaps (every point a possible
  swap-in, pruned by a cheap bound), removals and pair swaps, on the key (radius, points at
  the radius). The best refined list wins, ties to the earlier start in radius order.

Budget and determinism: ``max_refine_candidates`` is the number of exact evaluations *each
start's* search may make ("auto": see :func:`auto_candidates`), so the best start is refined
as it would be alone and more starts never make its search shorter. From _SIDE_BY_SIDE points
on and without a time limit, the searches of the starts run side by side, each on its share
of the threads (otherwise one after another on all of them, best first), and each depends
only on its start and the count: the result depends only on the inputs, ``random_state`` and the count,
never on the thread count. ``max_refine_time`` is a safety bound on wall time shared by all
searches; only when it stops a search does the result depend on the machine.
"""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from . import _native
from ._fill import open_more
from ._logging import logger
from ._search import Search
from ._search_records import Deadline, RefineReport
from ._search_state import RowStore
from ._starts import _map_polled, _split_threads, run_starts, start_points, start_stages

__all__ = ["RefineReport", "auto_candidates", "run_starts", "run_starts_and_refine",
           "start_points"]

# Problems up to this n·k refine every distinct start, larger ones the best few and the first.
_ALL_STARTS_SIZE = 200_000
_REFINED_STARTS = 3

# From this many points the searches of the refined starts run side by side. Below it a
# search's time is mostly the interpreter's (its passes over the points take microseconds),
# and searches side by side mostly wait for the interpreter lock. Measured on 4 cores, ten
# starts at k = 10-30, side by side over one after another: 1.0-1.8 at n = 440-1,000 (the
# shared data sets), 1.2-2.1 at 2,000 and 4,000 (blobs, d = 4), 0.74-0.98 at 6,172 and
# 10,000, 0.56-0.94 from 32,561 on (the passes over the points run natively, without the
# interpreter lock).
_SIDE_BY_SIDE = 6_000

# Kept for the tests and benchmarks that look into one search.
_Search = Search


def _solution(centers: Sequence[int] | np.ndarray, center_of: np.ndarray,
              radius: float) -> dict[str, Any]:
    """A result dict in the engine's form for centers and their assignment."""
    centers = np.asarray(centers, dtype=np.intp)
    center_of = np.asarray(center_of, dtype=np.intp)
    position = np.full(center_of.shape[0], -1, dtype=np.int64)
    position[centers] = np.arange(centers.shape[0])
    return {"centers": centers.astype(np.uint64).tobytes(),
            "center_of": center_of.astype(np.uint64).tobytes(),
            "labels": position[center_of].tobytes(), "radius": float(radius)}


def by_radius(results: Sequence[Mapping[str, Any]]) -> list[int]:
    """Indices of the results, smallest radius first, ties to the earlier start."""
    return sorted(range(len(results)), key=lambda i: (results[i]["radius"], i))


# The automatic count per start. With L = 1 an evaluation is one candidate point judged by
# its covering radius for every move toward it (O(n·d)); a descent takes a few per move, and
# opening centers one per center. Otherwise an evaluation is one flow of the engine on k·n
# edges, about half a pipeline run.
_AUTO_COVER_BASE = 40
_AUTO_COVER_PER_CENTER = 4
_AUTO_FLOWS = 6


def auto_candidates(privacy_bound: int, n_clusters: int = 1) -> int:
    """The evaluation count per start of ``max_refine_candidates="auto"``."""
    if privacy_bound <= 1:
        return _AUTO_COVER_BASE + _AUTO_COVER_PER_CENTER * n_clusters
    return _AUTO_FLOWS


def _as_indices(buffer: bytes | bytearray) -> np.ndarray:
    return np.frombuffer(buffer, dtype=np.uint64).astype(np.intp)


def run_starts_and_refine(space: _native.Space, *, data: np.ndarray, colors: np.ndarray,
                          n_clusters: int, privacy_bound: int,
                          intervals: Sequence[tuple[int, int]], thread_count: int,
                          n_init: int = 1, random_state: Any = None, refine: bool = False,
                          max_refine_time: float | None = None,
                          max_refine_candidates: int | str = "auto",
                          **solve_options: Any) -> dict[str, Any]:
    """The in-memory solve of the estimator: ``n_init`` starts, then optionally ``refine``.

    ``data`` is the float32 (n, d) array the engine's ``space`` holds and ``colors`` its labels
    0..c-1; ``solve_options`` go to the engine's ``solve`` (``verbose``, ``log`` and
    ``progress`` to the first run only; ``progress`` also receives one step per refined
    start, named "refine").

    Without refinement the run with the smallest radius is returned (ties to the earlier
    start). With it, every distinct result is refined on its own with its own evaluation
    count, all under one time budget (``max_refine_time`` seconds, None for no limit); the
    smallest refined radius wins (ties to the earlier in radius order), so the outcome is
    never worse than the best start.

    Returns a dict shaped like the engine's ``solve``: ``centers``, ``center_of`` (uint64) and
    ``labels`` (int64) as bytes, ``radius`` (the single-precision engine radius as a float),
    ``running_time`` (the whole call, seconds) and ``refine_report`` (a
    :class:`RefineReport`, or None without refinement).
    """
    k = n_clusters
    if max_refine_time is None:
        max_refine_time = math.inf
    if isinstance(max_refine_candidates, str):  # "auto", the only text the estimator allows
        max_refine_candidates = auto_candidates(privacy_bound, k)
    max_refine_candidates = int(max_refine_candidates)
    began = time.perf_counter()
    starts = start_points(int(colors.shape[0]), n_init, random_state)
    # Every start and the refinement are stages of one progress.
    # The refinement's steps: the evaluations of the most starts it may refine (starts
    # with equal results are refined once; their steps count as done at the end).
    refine_steps = max_refine_candidates * _most_refined(len(starts), int(colors.shape[0]) * k)
    stages = start_stages(solve_options.get("progress"), len(starts),
                          [("refine", max(1, refine_steps))] if refine else [])
    results = run_starts(space, k, privacy_bound, intervals, starts, thread_count=thread_count,
                         stages=stages, **solve_options)
    order = by_radius(results)
    report = None
    if not refine:
        result = dict(results[order[0]])
    else:
        report, result = _refine_starts(space, data, colors, k, privacy_bound, intervals,
                                        results, order, thread_count=thread_count,
                                        max_candidates=max_refine_candidates,
                                        max_time=max_refine_time,
                                        verbose=int(solve_options.get("verbose", 0) or 0),
                                        progress=stages.stage(len(starts)) if stages else None,
                                        steps=refine_steps)
        if stages is not None:
            stages.finish(len(starts))
    if report is not None and solve_options.get("verbose", 0) > 0:
        logger.info(
            "refine: %d starts, %d exact evaluations (%d candidates ruled out by bounds), "
            "%d centers opened, %d adds, %d swaps, %d pair swaps, %d removals "
            "(%d keeping the radius), stopped at %s after %.3f s; radius %.6g",
            report.starts, report.evaluations, report.pruned, report.opened, report.adds,
            report.swaps, report.pair_swaps, report.removals, report.plateau_moves,
            report.stopped_by, report.seconds, result["radius"])
    result["running_time"] = time.perf_counter() - began
    result["refine_report"] = report
    return result


def _refine_starts(space: _native.Space, data: np.ndarray, colors: np.ndarray, k: int,
                   privacy_bound: int, intervals: Sequence[tuple[int, int]],
                   results: Sequence[Mapping[str, Any]], order: Sequence[int], *,
                   thread_count: int, max_candidates: int, max_time: float,
                   verbose: int = 0, progress: Any = None, steps: int = 0
                   ) -> tuple[RefineReport, dict[str, Any]]:
    """(report, best result): every distinct start refined in ``order``, side by side on
    threads; the searches and the choice among them are those of refining the starts one
    after another in ``order``."""
    columns = np.ascontiguousarray(np.asarray(data, dtype=np.float32).T)
    colors = np.asarray(colors, dtype=np.int64)
    n = int(colors.shape[0])
    began = time.perf_counter()
    deadline = Deadline(max_time)
    # Before the first exact call its cost is estimated by half the pipeline's time: the
    # pipeline computes private assignments twice (phase 2 and the rerun).
    deadline.took("exact", 0.5 * float(results[order[0]]["running_time"]))
    distinct: list[int] = []
    seen: set[frozenset[int]] = set()
    for index in order:
        key = frozenset(_as_indices(results[index]["centers"]).tolist())
        if key not in seen:
            seen.add(key)
            distinct.append(index)
    chosen = _starts_to_refine(results, distinct, n * k)
    # The searches go side by side, each on its share of the threads; each depends only on
    # its start and the count (never on its threads), and they are placed by start index.
    # On small problems they go one after another on all the threads (see _SIDE_BY_SIDE),
    # and so they do under a time limit: the best start is then searched first on every
    # thread, as it would be alone, rather than sharing the time with the others (at 1M
    # points and 2 s, side by side made no exact evaluation in time: radius 0.8810, one
    # after another 0.8346).
    if n >= _SIDE_BY_SIDE and math.isinf(max_time):
        workers, per_search = _split_threads(thread_count, len(chosen))
    else:
        workers, per_search = 1, thread_count
    counted = _CountOverStarts(progress, steps, len(chosen)) if progress is not None else None
    store = RowStore(columns)  # one for all searches: their far points coincide often

    def refined(step: int) -> Search | None:
        # A search begins only while its setup fits the time left; the first always does.
        if step > 0 and not deadline.fits("setup"):
            return None
        index = chosen[step]
        one = Search(space, columns, colors, k, privacy_bound, intervals,
                     _as_indices(results[index]["centers"]).tolist(),
                     _as_indices(results[index]["center_of"]),
                     float(results[index]["radius"]), thread_count=per_search,
                     deadline=deadline, evaluations=max_candidates, store=store)
        if counted is not None:
            one.progress = counted.receiver(step)
        return one.run(before=open_more)

    if workers == 1:
        ran = [refined(step) for step in range(len(chosen))]
    else:
        # Only the main thread sees Ctrl-C: it stops waiting at once, and the deadline's
        # stop ends the searches on the other threads at their next step.
        with ThreadPoolExecutor(max_workers=workers) as pool:
            ran = _map_polled(pool, refined, range(len(chosen)), deadline.stopped)
    searches = [one for one in ran if one is not None]
    for step, one in enumerate(searches):
        _report_start(step, len(chosen), one, verbose)
    # The best start is kept when nothing improves on it.
    return _best_of(space, searches, results[order[0]], thread_count, began)


def _best_of(space: _native.Space, searches: Sequence[Search], first: Mapping[str, Any],
             thread_count: int, began: float) -> tuple[RefineReport, dict[str, Any]]:
    """(report, result) of the searches: the smallest radius, ties to the earlier search,
    or ``first`` (the best start) when none is below its radius."""
    report = RefineReport()
    best = searches[0]
    for one in searches:
        report.add(one.report)
        if one.radius < best.radius:
            best = one
    if best.center_of is None:
        # Moves judged by the exact covering radius (L <= 1) leave the assignment open.
        center_of, radius = _native.private_assignment(
            space, best.centers, best.L, thread_count=thread_count)
        best.center_of, best.radius = _as_indices(center_of), float(radius)
    report.seconds = time.perf_counter() - began
    if best.radius < first["radius"]:
        keep_centers_in_their_clusters(best)
        return report, _solution(best.centers, best.center_of, best.radius)
    return report, dict(first)


def _starts_to_refine(results: Sequence[Mapping[str, Any]], distinct: Sequence[int],
                      size: int) -> list[int]:
    """The distinct start results to refine, in radius order: all of them on small problems
    (n·k up to _ALL_STARTS_SIZE, where a search is cheap); otherwise the best
    _REFINED_STARTS and the first start (the pipeline's own run), so that several starts
    with refinement are never worse than refinement alone."""
    if size <= _ALL_STARTS_SIZE:
        return list(distinct)
    chosen = list(distinct[:_REFINED_STARTS])
    first = next(i for i in distinct if _same(results[i], results[0]))
    if first not in chosen:
        chosen.append(first)
    return chosen


def _same(a: Mapping[str, Any], b: Mapping[str, Any]) -> bool:
    return set(_as_indices(a["centers"]).tolist()) == set(_as_indices(b["centers"]).tolist())


def _most_refined(starts: int, size: int) -> int:
    """The most start results `_starts_to_refine` chooses among `starts` distinct ones."""
    return starts if size <= _ALL_STARTS_SIZE else min(starts, _REFINED_STARTS + 1)


class _CountOverStarts:
    """The progress of the searches side by side as one count of `steps` evaluations: the
    sum of what each has spent, reported under a lock so that the steps only go forward."""

    def __init__(self, progress: Callable[[int, int, str], object], steps: int,
                 starts: int) -> None:
        self.progress = progress
        self.steps = steps
        self.spent = [0] * starts
        self.lock = threading.Lock()

    def receiver(self, start: int) -> Callable[[int, int, str], object]:
        """The progress receiver of the search of refined start `start`."""

        def report(spent: int, _allowed: int, kind: str) -> object:
            with self.lock:
                self.spent[start] = spent
                return self.progress(min(sum(self.spent), self.steps), self.steps, kind)

        return report


def _report_start(step: int, steps: int, search: Search, verbose: int) -> None:
    """Log one refined start at INFO."""
    if verbose > 0:
        r = search.report
        logger.info("refine: start %d of %d: radius %.6g with %d centers after %d "
                    "evaluations (%s)", step + 1, steps, search.radius, len(search.centers),
                    r.evaluations, r.stopped_by)


def keep_centers_in_their_clusters(search: Search) -> None:
    """Give every center's own point back to its center where that keeps the assignment
    private. The exact private assignment may serve a center's point from another
    center (the problem allows it), while users expect each center in its own cluster.
    The point moves home when the other cluster keeps more than L points; otherwise the
    other cluster is compensated along a shortest chain of clusters from home, each
    passing one of its non-center points, served within the radius, to the next. Sizes
    then stay as they were and the radius does not grow."""
    assert search.center_of is not None
    center_of = search.center_of.copy()
    m = len(search.centers)
    slot = np.full(search.n, -1, dtype=np.intp)
    slot[search.centers] = np.arange(m)
    is_center = slot >= 0
    radius = np.float32(search.radius)
    for j, c in enumerate(search.centers):
        other = int(slot[center_of[c]])
        if other == j:
            continue
        cluster = slot[center_of]  # the cluster of every point
        if np.count_nonzero(cluster == other) > search.L:
            center_of[c] = c
            continue
        # Breadth-first over clusters: a step A -> B passes a point of A to B's center.
        reach = [np.flatnonzero((search.rows[b] <= radius) & ~is_center) for b in range(m)]
        parent: dict[int, tuple[int, int]] = {}
        frontier, seen = [j], {j}
        while frontier and other not in parent:
            following = []
            for a in frontier:
                for b in range(m):
                    if b in seen:
                        continue
                    movable = reach[b][cluster[reach[b]] == a]
                    if movable.size:
                        parent[b] = (a, int(movable[0]))
                        seen.add(b)
                        following.append(b)
            frontier = following
        if other not in parent:
            continue  # no chain: the point stays where the flow put it
        b = other
        while b != j:
            a, point = parent[b]
            center_of[point] = search.centers[b]
            b = a
        center_of[c] = c
    search.center_of = center_of

