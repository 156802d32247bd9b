"""Several farthest-first starts and a local search on the exact private radius.

The problem: choose at most k of the n points as centers and assign every point to one of
them so that every center serves at least L points and, per color c, the number of centers
of color c lies in [a_c, b_c]; minimise the radius, the largest distance from a point to its
center. For a fixed center list the best assignment is a bottleneck flow, and the engine's
private assignment computes it exactly, so a center list alone determines the radius
r(C). This module improves the engine's pipeline from the outside:

* ``n_init`` runs of the pipeline that differ only in the first farthest-first center
  (point 0 for the first run, distinct points drawn from ``random_state`` for the others),
  run side by side; the smallest radius wins, ties go to the earlier run.
* ``refine``: a first-improvement descent over center lists from every distinct start
  result, smallest radius first. Moves are *adds* (a new center while fewer than k are
  open and its color is below its upper bound: the pipeline often opens fewer centers than
  allowed), *swaps* (one center replaced by a point whose color keeps every interval) and
  *removals* (a center whose color stays at or above its lower bound). A move is taken
  only when the exact private radius of the new list is strictly smaller; the best refined
  list wins, ties to the earlier start in that order.

Invariants of a search: ``centers`` meets the intervals and holds at most k distinct
points; ``radius`` is the exact private radius of ``centers`` (the pipeline ends with the
exact assignment of its centers, its rerun); ``distances[i]`` holds the single-precision
distances from center i to every point, bit-identical to the engine's (same summation
order), so bounds and engine radii compare exactly. The result is never worse than the best
start and meets the problem, since every visited list does.

Lower bounds prune moves before the exact call, which is the expensive step (a flow on k·n
edges): a new list C' has r(C') >= max_p min_{c in C'} d(p, c) (every point needs some
center) and r(C') >= the distance from each c in C' to its L-th nearest point (every center
serves L points). A move whose bound is not below the current radius is never evaluated.
For L = 1 the covering radius is the exact radius (every center serves itself at distance
0), so the search calls the engine only once, for the final assignment. Candidate points
are the nearest to the bottleneck point (the one at the radius) and the farthest from their
centers; bounds are computed for a few candidates at a time, and later ones only when no
move of the earlier ones improved. One round costs O(m·n) for the nearest centers plus
O(n·(d + m)) per candidate point, plus the exact calls.

Budget and determinism: the main limit is ``max_refine_candidates``, the number of center
lists evaluated exactly (by the engine, or by the covering radius when L = 1), shared by
all starts ("auto": 10 for L = 1, 4 otherwise, where each is an engine flow). Moves are examined in a fixed order (by bound, candidate rank, position); exact
calls go one at a time on all threads, and side by side only after a batch without an
improvement, each batch judged in the fixed order as if evaluated one by one. So the result
depends only on the inputs, ``random_state`` and the candidate count, never on the thread
count. ``max_refine_time`` is a safety bound on wall time: a step (the set-up of a start, a
round, a candidate's bounds, a batch of exact calls) begins only when the slowest step of its
kind so far would still end in time, the first exact call being estimated at half the
pipeline's time. Only when it stops the search does the result depend on the machine.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, cast

import numpy as np

from . import _native
from ._logging import logger
from ._starts import _map_polled, _split_threads, run_starts, start_points, start_stages

__all__ = ["RefineReport", "auto_candidates", "run_starts", "run_starts_and_refine",
           "start_points"]

# How many candidate points each round draws from every source (nearest to the bottleneck
# point, farthest from their centers), and how many candidates make one group of moves.
_POOL = 12
_GROUP = 6

# Point-center edges the exact calls that run side by side may hold together (about 12 bytes
# each).
_PARALLEL_EDGES = 1 << 26


# The kind of a move for its progress step, by (q < 0) + 2 * (j < 0).
_MOVE_NAMES = ("swap", "removal", "add")

# A move: (lower bound, candidate rank, position j, point q). q replaces the center at j;
# j = -1 adds q; q = -1 removes the center at j (rank -1).
Move = tuple[float, int, int, int]


def _smallest(values: np.ndarray, count: int) -> np.ndarray:
    """Indices of the `count` smallest values, in order of (value, index)."""
    if count < values.shape[0]:
        chosen = np.argpartition(values, count - 1)[:count]
        # Ties at the cut are settled by index, as a full stable sort would.
        cut = values[chosen].max()
        below = np.flatnonzero(values < cut)
        at_cut = np.flatnonzero(values == cut)[:count - below.shape[0]]
        chosen = np.concatenate([below, at_cut])
    else:
        chosen = np.arange(values.shape[0])
    return chosen[np.lexsort((chosen, values[chosen]))]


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


@dataclass
class RefineReport:
    """What the local search did: evaluations spent, moves taken, why it stopped."""

    evaluations: int = 0
    pruned: int = 0
    adds: int = 0
    swaps: int = 0
    removals: int = 0
    starts: int = 0
    stopped_by: str = "local optimum"  # "local optimum", "candidate count" or "time"
    seconds: float = 0.0

    def add(self, other: RefineReport) -> None:
        """Fold in the report of the next refined start."""
        for name in ("evaluations", "pruned", "adds", "swaps", "removals"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.starts += 1
        self.stopped_by = other.stopped_by


def _two_nearest(rows: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(distance to the nearest center, to the second nearest, position of the nearest) per
    point, ties to the earlier position."""
    first = rows[0].copy()
    second = np.full_like(first, np.inf)
    nearest = np.zeros(first.shape[0], dtype=np.intp)
    for i in range(1, len(rows)):
        row = rows[i]
        closer = row < first
        np.minimum(second, np.where(closer, first, row), out=second)
        np.copyto(first, row, where=closer)
        nearest[closer] = i
    return first, second, nearest


class _Budget:
    """The shared limits of one refinement: exact evaluations left and a wall-clock deadline.

    The cost of a kind of step is estimated by the slowest one seen so far, and a step is
    begun only when it is expected to end before the deadline."""

    def __init__(self, candidates: int, seconds: float,
                 progress: Callable[[int, int, str], object] | None = None) -> None:
        self.candidates = candidates
        self.deadline = time.perf_counter() + seconds
        self.slowest: dict[str, float] = {}
        # Receives (evaluations so far, the candidate count, the move), as the engine's steps.
        self.progress = progress
        self.total = candidates

    def spend(self, move: str) -> None:
        """Count one exact evaluation."""
        self.candidates -= 1
        if self.progress is not None:
            self.progress(self.total - self.candidates, self.total, move)

    def fits(self, step: str) -> bool:
        return time.perf_counter() + self.slowest.get(step, 0.0) <= self.deadline

    def took(self, step: str, seconds: float) -> None:
        self.slowest[step] = max(self.slowest.get(step, 0.0), seconds)


class _Groups:
    """Per-group maxima of point values, the groups given by a label 0..m-1 per point."""

    def __init__(self, labels: np.ndarray, m: int) -> None:
        # A stable sort of small integers is a radix sort.
        small = labels.astype(np.int16) if m <= np.iinfo(np.int16).max else labels
        self.order = np.argsort(small, kind="stable")
        sizes = np.bincount(labels, minlength=m)
        self.present = sizes > 0
        # Group starts in the sorted order; only groups with points (strictly increasing).
        self.starts = (np.cumsum(sizes) - sizes)[self.present]
        self.m = m

    def maxima(self, values: np.ndarray) -> np.ndarray:
        result = np.full(self.m, -np.inf, dtype=np.float32)
        result[self.present] = np.maximum.reduceat(values[self.order], self.starts)
        return result


class _Search:
    """The state of one local search; see the module docstring for its invariants."""

    def __init__(self, space: _native.Space, columns: np.ndarray, colors: np.ndarray, k: int,
                 privacy_bound: int, intervals: Sequence[tuple[int, int]],
                 centers: Sequence[int], center_of: np.ndarray, radius: float, *,
                 thread_count: int, budget: _Budget) -> None:
        self.space = space
        self.columns = columns  # (d, n) float32: one contiguous row per coordinate
        self.colors = colors
        self.n = colors.shape[0]
        self.k = k
        self.L = privacy_bound
        # Colors without an interval are free, as in the engine's check.
        colors_seen = max(len(intervals), int(colors.max()) + 1 if self.n else 0)
        self.lower = np.zeros(colors_seen, dtype=np.int64)
        self.upper = np.full(colors_seen, k, dtype=np.int64)
        for c, (a, b) in enumerate(intervals):
            self.lower[c], self.upper[c] = a, b
        self.centers = [int(c) for c in centers]
        self.center_of: np.ndarray | None = center_of
        self.radius = radius
        self.thread_count = thread_count
        self.budget = budget
        self.cover_is_exact = privacy_bound <= 1
        self.report = RefineReport()
        began = time.perf_counter()
        self.distances = [self.distances_to(c) for c in self.centers]
        self.lth = [self.lth_nearest(row) for row in self.distances]
        budget.took("setup", time.perf_counter() - began)
        # A round's own work (nearest centers, candidate points) is of the order of the setup.
        budget.took("round", budget.slowest["setup"])

    # -- exact single-precision geometry ---------------------------------------------------

    def distances_to(self, q: int | np.ndarray) -> np.ndarray:
        """Distances from point q to every point, summed in coordinate order as the engine does."""
        total = np.zeros(self.n, dtype=np.float32)
        for row in self.columns:
            diff = row - row[q]
            diff *= diff
            total += diff
        return np.sqrt(total, out=total)

    def lth_nearest(self, row: np.ndarray) -> np.float32:
        """Distance to the L-th nearest point (the center itself counts): a center serving L
        points serves one at least this far away."""
        if self.L <= 1:
            return np.float32(0.0)
        return np.float32(np.partition(row, self.L - 1)[self.L - 1])

    def color_counts(self) -> np.ndarray:
        return np.bincount(self.colors[self.centers], minlength=len(self.lower))

    # -- candidate moves ---------------------------------------------------------------------

    def candidate_points(self, assigned: np.ndarray) -> list[int]:
        """Points that may open as new centers, best first: the nearest to the bottleneck point
        (the one at the radius), then the farthest from their centers."""
        bottleneck = int(np.argmax(assigned))
        is_center = np.zeros(self.n, dtype=bool)
        is_center[self.centers] = True
        near = self.distances_to(bottleneck)
        near[is_center] = np.inf
        far = assigned.copy()
        far[is_center] = -np.inf
        by_near = _smallest(near, _POOL)
        by_far = _smallest(-far, _POOL)
        ordered = []
        seen = set()
        for q in np.concatenate([by_near, by_far]).tolist():
            if not is_center[q] and q not in seen:
                seen.add(q)
                ordered.append(q)
        return ordered

    def assigned_distances(self) -> np.ndarray:
        """Distance from every point to its center in the current assignment."""
        total = np.zeros(self.n, dtype=np.float32)
        for row in self.columns:
            diff = row - row[self.center_of]
            diff *= diff
            total += diff
        return np.sqrt(total, out=total)

    def move_groups(self) -> Iterator[list[Move]]:
        """The moves whose bound is below the radius, in groups: the removals and the moves
        toward the first few candidate points, then those toward the next few, and so on.
        Each group is sorted by (bound, candidate rank, position); a later group is computed
        only when no move of the earlier ones improved. A move is (bound, rank, j, q): q
        replaces the center at position j; j = -1 adds q; q = -1 removes the center at j."""
        if not self.budget.fits("round"):
            self.report.stopped_by = "time"
            return
        began = time.perf_counter()
        m = len(self.centers)
        first, second, nearest = _two_nearest(self.distances)
        grouping = _Groups(nearest, m)
        assigned = first if self.cover_is_exact else self.assigned_distances()
        counts = self.color_counts()
        lth = np.array(self.lth, dtype=np.float32)
        lth_top = np.sort(lth)[::-1]
        # Largest L-th distance among the centers that stay, for every removed position.
        lth_without = np.where(lth == lth_top[0], lth_top[1] if m >= 2 else 0.0, lth_top[0])
        can_add = m < self.k and (m + 1) * max(self.L, 1) <= self.n

        def removal_cover(kept: np.ndarray, fallback: np.ndarray) -> np.ndarray:
            """Covering radius without center j, for every j: points nearest to j fall back."""
            group_kept = grouping.maxima(kept)
            group_fallback = grouping.maxima(fallback)
            order = np.argsort(-group_kept, kind="stable")
            best, runner_up = group_kept[order[0]], group_kept[order[1]] if m >= 2 else -np.inf
            others = np.where(np.arange(m) == order[0], runner_up, best)
            without: np.ndarray = np.maximum(others, group_fallback)
            return without

        found = []
        if m >= 2:
            cover = removal_cover(first, second)
            for j in range(m):
                old = int(self.colors[self.centers[j]])
                if counts[old] - 1 >= self.lower[old]:
                    found.append((max(float(cover[j]), float(lth_without[j])), -1, j, -1))
        candidates = self.candidate_points(assigned)
        self.budget.took("round", time.perf_counter() - began)
        for group_start in range(0, len(candidates), _GROUP):
            for rank in range(group_start, min(group_start + _GROUP, len(candidates))):
                if not self.budget.fits("candidate"):
                    self.report.stopped_by = "time"
                    break
                began = time.perf_counter()
                q = candidates[rank]
                color = int(self.colors[q])
                dq = self.distances_to(q)
                kept = np.minimum(dq, first)
                # (bound without q's own L-th distance, position) of every move toward q.
                toward = []
                if can_add and counts[color] < self.upper[color]:
                    toward.append((max(float(kept.max()), float(lth_top[0])), -1))
                cover = removal_cover(kept, np.minimum(dq, second))
                for j in range(m):
                    old = int(self.colors[self.centers[j]])
                    if old != color and (counts[old] - 1 < self.lower[old]
                                         or counts[color] + 1 > self.upper[color]):
                        continue
                    toward.append((max(float(cover[j]), float(lth_without[j])), j))
                # q's L-th nearest distance (a partition of n values) only when it matters.
                if toward and min(bound for bound, _ in toward) < self.radius:
                    lq = float(self.lth_nearest(dq))
                    found.extend((max(bound, lq), rank, j, q) for bound, j in toward)
                else:
                    found.extend((bound, rank, j, q) for bound, j in toward)
                self.budget.took("candidate", time.perf_counter() - began)
            below = [mv for mv in found if mv[0] < self.radius]
            self.report.pruned += len(found) - len(below)
            below.sort(key=lambda mv: (mv[0], mv[1], mv[2]))
            yield below
            found = []
            if self.report.stopped_by == "time":
                return

    def moved(self, move: Move) -> list[int]:
        _, _, j, q = move
        centers = list(self.centers)
        if j < 0:
            centers.append(q)
        elif q < 0:
            del centers[j]
        else:
            centers[j] = q
        return centers

    # -- exact evaluation -------------------------------------------------------------------

    def evaluate(self, moves: Sequence[Move]) -> list[tuple[np.ndarray | None, float]]:
        """Exact private radii (and assignments) of the lists the moves make, side by side on
        the threads. With L <= 1 the covering radius is exact (every center serves itself at
        distance 0), so the bound is the radius and the assignment is left for the end."""
        if self.cover_is_exact:
            return [(None, bound) for bound, *_ in moves]
        lists = [self.moved(mv) for mv in moves]
        workers, per_call = _split_threads(self.thread_count, len(lists))

        def run(centers: list[int]) -> tuple[bytearray, float, float]:
            began = time.perf_counter()
            center_of, radius = _native.private_assignment(
                self.space, centers, self.L, thread_count=per_call)
            return center_of, radius, time.perf_counter() - began

        results = [run(c) for c in lists] if workers == 1 else _map_polled(self.pool, run, lists)
        for r in results:
            self.budget.took("exact", r[2])
        return [(np.frombuffer(r[0], dtype=np.uint64).astype(np.intp), float(r[1]))
                for r in results]

    def budget_left(self) -> int:
        if self.budget.candidates <= 0:
            self.report.stopped_by = "candidate count"
            return 0
        if not self.budget.fits("exact"):
            self.report.stopped_by = "time"
            return 0
        return self.budget.candidates

    def accept(self, move: Move, center_of: np.ndarray | None, radius: float) -> None:
        _, _, j, q = move
        if q < 0:
            del self.centers[j], self.distances[j], self.lth[j]
            self.report.removals += 1
        elif j < 0:
            row = self.distances_to(q)
            self.centers.append(q)
            self.distances.append(row)
            self.lth.append(self.lth_nearest(row))
            self.report.adds += 1
        else:
            row = self.distances_to(q)
            self.centers[j] = q
            self.distances[j] = row
            self.lth[j] = self.lth_nearest(row)
            self.report.swaps += 1
        self.center_of = center_of
        self.radius = radius

    def keep_centers_in_their_clusters(self) -> None:
        """Give every center's own point back to its center where that keeps the assignment
        private. The exact private assignment may serve a center's point from another
        center (the problem allows it), while users expect each center in its own cluster.
        The point moves home when the other cluster keeps more than L points; otherwise the
        other cluster is compensated along a shortest chain of clusters from home, each
        passing one of its non-center points, served within the radius, to the next. Sizes
        then stay as they were and the radius does not grow."""
        assert self.center_of is not None
        center_of = self.center_of.copy()
        m = len(self.centers)
        slot = np.full(self.n, -1, dtype=np.intp)
        slot[self.centers] = np.arange(m)
        is_center = slot >= 0
        radius = np.float32(self.radius)
        for j, c in enumerate(self.centers):
            other = int(slot[center_of[c]])
            if other == j:
                continue
            cluster = slot[center_of]  # the cluster of every point
            if np.count_nonzero(cluster == other) > self.L:
                center_of[c] = c
                continue
            # Breadth-first over clusters: a step A -> B passes a point of A to B's center.
            reach = [np.flatnonzero((self.distances[b] <= radius) & ~is_center) for b in range(m)]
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
                center_of[point] = self.centers[b]
                b = a
            center_of[c] = c
        self.center_of = center_of

    def run(self) -> _Search:
        """First-improvement descent: the first move (in the fixed order) with a strictly
        smaller exact radius is taken, then the moves are drawn again."""
        # Every exact call holds its own k·n edges: bound the edges of the calls side by side.
        widest = max(1, _PARALLEL_EDGES // max(1, (len(self.centers) + 1) * self.n))
        batch = max(1, min(self.thread_count, widest))
        with ThreadPoolExecutor(max_workers=batch) as self.pool:
            self.descend(batch)
        return self

    def descend(self, most: int) -> None:
        """Batches start with one move on all threads (the first move in bound order is
        usually taken) and double after every batch without an improvement."""
        batch = 1
        while True:
            taken = False
            for moves in self.move_groups():
                position = 0
                while position < len(moves) and not taken:
                    left = self.budget_left()
                    if left == 0:
                        return
                    chunk = moves[position:position + min(batch, left)]
                    for move, (center_of, radius) in zip(chunk, self.evaluate(chunk)):
                        self.report.evaluations += 1
                        kind = _MOVE_NAMES[(move[3] < 0) + 2 * (move[2] < 0)]
                        self.budget.spend(kind)
                        if radius < self.radius:
                            logger.debug("refine: %s taken, radius %.6g", kind, radius)
                            self.accept(move, center_of, radius)
                            taken = True
                            break
                    position += len(chunk)
                    batch = 1 if taken else min(2 * batch, most)
                if taken:
                    break
            if not taken:
                if self.report.stopped_by != "time":
                    self.report.stopped_by = "local optimum"
                return


# The automatic candidate count: with L = 1 a center list is judged by its covering radius
# (O(n) per move), otherwise by the engine's flow on k·n edges, which costs about half a
# pipeline run; the counts keep n_init=10 with refinement within ten default runs on the
# shared data sets (bench/bench_quality.py).
_AUTO_CANDIDATES_COVER = 10
_AUTO_CANDIDATES_FLOW = 4


def auto_candidates(privacy_bound: int) -> int:
    """The candidate count of ``max_refine_candidates="auto"``."""
    return _AUTO_CANDIDATES_COVER if privacy_bound <= 1 else _AUTO_CANDIDATES_FLOW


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
    ``progress`` to the first run only).

    Without refinement the run with the smallest radius is returned (ties to the earlier
    start). With it, the distinct results are refined one after another, smallest radius
    first, sharing one candidate count and one time budget (``max_refine_time`` seconds,
    None for no limit); the smallest refined radius wins (ties to the earlier in that order),
    so the first result is refined as it would be alone and the outcome is never worse than
    the best start.

    Returns a dict shaped like the engine's ``solve``: ``centers``, ``center_of`` (uint64) and
    ``labels`` (int64) as bytes, ``radius`` (the single-precision engine radius as a float),
    ``running_time`` (the whole call, seconds) and ``refine_report`` (a
    :class:`RefineReport`, or None without refinement).
    """
    k = n_clusters
    if max_refine_time is None:
        max_refine_time = math.inf
    if isinstance(max_refine_candidates, str):  # "auto", the only text the estimator allows
        max_refine_candidates = auto_candidates(privacy_bound)
    max_refine_candidates = int(max_refine_candidates)
    began = time.perf_counter()
    starts = start_points(int(colors.shape[0]), n_init, random_state)
    # Every start and the refinement are stages of one progress.
    stages = start_stages(solve_options.get("progress"), len(starts),
                          [("refine", max(1, max_refine_candidates))] if refine else [])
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
                                        progress=stages.stage(len(starts)) if stages else None)
        if stages is not None:
            stages.finish(len(starts))
    if report is not None and solve_options.get("verbose", 0) > 0:
        logger.info(
            "refine: %d starts, %d exact evaluations (%d moves ruled out by bounds), "
            "%d adds, %d swaps, %d removals, stopped at %s after %.3f s; radius %.6g",
            report.starts, report.evaluations, report.pruned, report.adds, report.swaps,
            report.removals, report.stopped_by, report.seconds, result["radius"])
    result["running_time"] = time.perf_counter() - began
    result["refine_report"] = report
    return result


def _refine_starts(space: _native.Space, data: np.ndarray, colors: np.ndarray, k: int,
                   privacy_bound: int, intervals: Sequence[tuple[int, int]],
                   results: Sequence[Mapping[str, Any]], order: Sequence[int], *,
                   thread_count: int, max_candidates: int, max_time: float,
                   progress: Callable[[int, int, str], object] | None = None
                   ) -> tuple[RefineReport, dict[str, Any]]:
    """(report, best result): every distinct start refined in ``order`` under one budget."""
    columns = np.ascontiguousarray(np.asarray(data, dtype=np.float32).T)
    colors = np.asarray(colors, dtype=np.int64)
    report = RefineReport()
    began = time.perf_counter()
    budget = _Budget(max_candidates, max_time, progress)
    # Before the first exact call its cost is estimated by half the pipeline's time: the
    # pipeline computes private assignments twice (phase 2 and the rerun).
    budget.took("exact", 0.5 * float(results[order[0]]["running_time"]))
    best: _Search | None = None
    seen: set[frozenset[int]] = set()
    for index in order:
        centers = _as_indices(results[index]["centers"])
        if frozenset(centers.tolist()) in seen:
            continue
        seen.add(frozenset(centers.tolist()))
        if best is not None and (budget.candidates <= 0 or not budget.fits("setup")):
            break
        search = _Search(space, columns, colors, k, privacy_bound, intervals,
                         centers.tolist(), _as_indices(results[index]["center_of"]),
                         float(results[index]["radius"]), thread_count=thread_count,
                         budget=budget)
        search.run()
        report.add(search.report)
        if best is None or search.radius < best.radius:
            best = search
    best = cast(_Search, best)  # the first start is always refined
    if best.center_of is None:
        # Moves judged by the exact covering radius (L <= 1) leave the assignment open.
        center_of, radius = _native.private_assignment(
            space, best.centers, privacy_bound, thread_count=thread_count)
        best.center_of, best.radius = _as_indices(center_of), float(radius)
    report.seconds = time.perf_counter() - began
    first = results[order[0]]  # the best start, kept when nothing improves on it
    if best.radius < first["radius"]:
        best.keep_centers_in_their_clusters()
        return report, _solution(best.centers, best.center_of, best.radius)
    return report, dict(first)
