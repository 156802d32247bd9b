"""Several farthest-first starts and a local search on the exact private radius.

The problem: choose at most k of the n points as centers and assign every point to one of
them so that every center serves at least L points and, per color c, the number of centers
of color c lies in [a_c, b_c]; minimise the radius, the largest distance from a point to its
center. For a fixed center list the best assignment is a bottleneck flow, and the engine's
private assignment computes it exactly, so a center list alone determines the radius
r(C). This module improves the engine's pipeline from the outside:

* ``n_init`` runs of the pipeline that differ only in the first farthest-first center
  (point 0 for the first run, points drawn from ``random_state`` for the others), run side
  by side; the smallest radius wins, ties go to the earlier run.
* ``refine``: a local search over center lists. Moves are *adds* (a new center while fewer
  than k are open and its color is below its upper bound; the fill of the issue) and
  *swaps* (one center replaced by a point whose color keeps every interval). A move is
  taken only when the exact private radius of the new list is strictly smaller, so the
  result is never worse than the pipeline's, and every list it visits meets the problem.

Invariants of the search: ``centers`` always meets the intervals and has at most k distinct
points; ``radius`` is the exact private radius of ``centers`` (or the pipeline's radius of
the starting list, which is never smaller); ``distances[i]`` holds the single-precision
distances from center i to every point, bit-identical to the engine's.

Lower bounds prune moves before the exact call, which is the expensive step (a flow on k·n
edges): a new list C' has r(C') >= max_p min_{c in C'} d(p, c) (every point needs some
center) and r(C') >= the distance from each c in C' to its L-th nearest point (every center
serves L points). A move whose bound is not below the current radius cannot improve it and
is never evaluated. The cost of one round is O(q·n·(d + k)) for the bounds of q candidate
points plus one exact call per evaluated move.

Budget and determinism: the main limit is ``max_refine_candidates``, the number of moves
evaluated exactly. Moves are examined in a fixed order (by bound, then by candidate rank), and
evaluations run in batches on threads, each batch judged in that order as if evaluated one
by one, so the result depends only on the inputs, ``random_state`` and the candidate count,
never on the thread count. ``max_refine_time`` is a safety bound on wall time: the search
stops before a batch that would not finish within it (judged by the slowest call so far);
only when it stops the search does the result depend on the machine's speed.
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
from sklearn.utils import check_random_state

__all__ = ["start_points", "best_of_starts", "refine_centers", "solve"]

# How many candidate points each round draws from every source (nearest to the bottleneck
# point, farthest from their centers).
_POOL = 12


def start_points(n_points, n_init, random_state):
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


def _split_threads(thread_count, tasks, per_task_minimum):
    """(concurrent tasks, threads per task) within ``thread_count`` threads."""
    workers = max(1, min(tasks, thread_count // per_task_minimum))
    return workers, max(per_task_minimum, thread_count // workers)


def best_of_starts(native, space, k, privacy_bound, intervals, starts, *, thread_count,
                   **solve_options):
    """Run the pipeline once per start point and return the run with the smallest radius.

    The runs share ``thread_count`` threads (each run at least two, as the pipeline needs);
    ties go to the earlier start, so the choice does not depend on the thread count.
    """
    workers, per_run = _split_threads(thread_count, len(starts), 2)

    def run(start):
        return native.solve(space, k, privacy_bound, intervals, thread_count=per_run,
                            start_point=start, **solve_options)

    if workers == 1:
        results = [run(s) for s in starts]
    else:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(run, starts))
    best = min(range(len(results)), key=lambda i: (results[i]["radius"], i))
    return results[best]


@dataclass
class RefineReport:
    """What the local search did: evaluations spent, moves taken, why it stopped."""

    evaluations: int = 0
    pruned: int = 0
    adds: int = 0
    swaps: int = 0
    stopped_by: str = "local optimum"  # "local optimum", "candidate count" or "time"
    seconds: float = 0.0


class _Search:
    """The state of one local search; see the module docstring for its invariants."""

    def __init__(self, native, space, columns, colors, k, privacy_bound, intervals, centers,
                 center_of, radius, *, thread_count, max_candidates, max_time):
        self.native = native
        self.space = space
        self.columns = columns  # (d, n) float32: one contiguous row per coordinate
        self.colors = colors
        self.n = colors.shape[0]
        self.k = k
        self.L = privacy_bound
        self.lower = np.array([a for a, _ in intervals], dtype=np.int64)
        self.upper = np.array([b for _, b in intervals], dtype=np.int64)
        self.centers = [int(c) for c in centers]
        self.center_of = center_of
        self.radius = radius
        self.thread_count = thread_count
        self.max_candidates = max_candidates
        self.start = time.perf_counter()
        self.deadline = self.start + max_time
        self.slowest_call = 0.0
        self.report = RefineReport()
        self.distances = [self.distances_to(c) for c in self.centers]
        self.lth = [self.lth_nearest(row) for row in self.distances]

    # -- exact single-precision geometry ---------------------------------------------------

    def distances_to(self, q):
        """Distances from point q to every point, summed in coordinate order as the engine does."""
        total = np.zeros(self.n, dtype=np.float32)
        for row in self.columns:
            diff = row - row[q]
            diff *= diff
            total += diff
        return np.sqrt(total, out=total)

    def lth_nearest(self, row):
        """Distance to the L-th nearest point (the center itself counts): a center serving L
        points serves one at least this far away."""
        if self.L <= 1:
            return np.float32(0.0)
        return np.partition(row, self.L - 1)[self.L - 1]

    def color_counts(self):
        return np.bincount(self.colors[self.centers], minlength=len(self.lower))

    # -- candidate moves ---------------------------------------------------------------------

    def candidate_points(self):
        """Points that may open as new centers, best first: the nearest to the bottleneck point
        (the one at the radius), then the farthest from their centers."""
        assigned = self.assigned_distances()
        bottleneck = int(np.argmax(assigned))
        is_center = np.zeros(self.n, dtype=bool)
        is_center[self.centers] = True
        near = self.distances_to(bottleneck)
        near[is_center] = np.inf
        far = assigned.copy()
        far[is_center] = -np.inf
        pool = min(_POOL, self.n)
        by_near = np.argsort(near, kind="stable")[:pool]
        by_far = np.argsort(-far, kind="stable")[:pool]
        ordered = []
        seen = set()
        for q in np.concatenate([by_near, by_far]).tolist():
            if not is_center[q] and q not in seen:
                seen.add(q)
                ordered.append(q)
        return ordered

    def assigned_distances(self):
        """Distance from every point to its center in the current assignment."""
        total = np.zeros(self.n, dtype=np.float32)
        for row in self.columns:
            diff = row - row[self.center_of]
            diff *= diff
            total += diff
        return np.sqrt(total, out=total)

    def moves(self):
        """Every add and swap toward the candidate points whose lower bound is below the
        radius, ordered by (bound, candidate rank, position). Position -1 is an add."""
        m = len(self.centers)
        stacked = np.vstack(self.distances)  # (m, n)
        if m >= 2:
            two = np.partition(stacked, 1, axis=0)[:2]
            first, second = two[0], two[1]
        else:
            first, second = stacked[0], np.full(self.n, np.inf, dtype=np.float32)
        nearest = np.argmin(stacked, axis=0)
        counts = self.color_counts()
        lth = np.array(self.lth, dtype=np.float32)
        lth_top = np.sort(lth)[::-1]
        # Largest L-th distance among the centers that stay, for every removed position.
        lth_without = np.where(lth == lth_top[0], lth_top[1] if m >= 2 else 0.0, lth_top[0])
        can_add = m < self.k and (m + 1) * max(self.L, 1) <= self.n
        found = []
        for rank, q in enumerate(self.candidate_points()):
            color = int(self.colors[q])
            dq = self.distances_to(q)
            lq = self.lth_nearest(dq)
            kept = np.minimum(dq, first)
            if can_add and counts[color] < self.upper[color]:
                bound = max(float(kept.max()), float(lq), float(lth_top[0]))
                found.append((bound, rank, -1, q))
            # Removing center j: points whose nearest center was j fall back to the second.
            fallback = np.minimum(dq, second)
            group_kept = np.full(m, -np.inf, dtype=np.float32)
            np.maximum.at(group_kept, nearest, kept)
            group_fallback = np.full(m, -np.inf, dtype=np.float32)
            np.maximum.at(group_fallback, nearest, fallback)
            order = np.argsort(-group_kept, kind="stable")
            for j in range(m):
                old = int(self.colors[self.centers[j]])
                if old != color and (counts[old] - 1 < self.lower[old]
                                     or counts[color] + 1 > self.upper[color]):
                    continue
                others = group_kept[order[0]] if order[0] != j else (
                    group_kept[order[1]] if m >= 2 else -np.inf)
                cover = max(float(others), float(group_fallback[j]))
                bound = max(cover, float(lq), float(lth_without[j]))
                found.append((bound, rank, j, q))
        kept_moves = [mv for mv in found if mv[0] < self.radius]
        self.report.pruned += len(found) - len(kept_moves)
        kept_moves.sort(key=lambda mv: (mv[0], mv[1], mv[2]))
        return kept_moves

    def moved(self, move):
        _, _, j, q = move
        centers = list(self.centers)
        if j < 0:
            centers.append(q)
        else:
            centers[j] = q
        return centers

    # -- exact evaluation -------------------------------------------------------------------

    def evaluate(self, lists):
        """Exact private assignments of several center lists, side by side on the threads."""
        workers, per_call = _split_threads(self.thread_count, len(lists), 1)

        def run(centers):
            began = time.perf_counter()
            center_of, radius = self.native.private_assignment(
                self.space, centers, self.L, thread_count=per_call)
            return center_of, radius, time.perf_counter() - began

        if workers == 1:
            results = [run(c) for c in lists]
        else:
            with ThreadPoolExecutor(max_workers=workers) as pool:
                results = list(pool.map(run, lists))
        self.slowest_call = max([self.slowest_call] + [r[2] for r in results])
        return [(np.frombuffer(r[0], dtype=np.uint64).astype(np.intp), float(r[1]))
                for r in results]

    def budget_left(self):
        left = self.max_candidates - self.report.evaluations
        if left <= 0:
            self.report.stopped_by = "candidate count"
            return 0
        if time.perf_counter() + self.slowest_call > self.deadline:
            self.report.stopped_by = "time"
            return 0
        return left

    def accept(self, move, center_of, radius):
        _, _, j, q = move
        row = self.distances_to(q)
        if j < 0:
            self.centers.append(q)
            self.distances.append(row)
            self.lth.append(self.lth_nearest(row))
            self.report.adds += 1
        else:
            self.centers[j] = q
            self.distances[j] = row
            self.lth[j] = self.lth_nearest(row)
            self.report.swaps += 1
        self.center_of = center_of
        self.radius = radius

    def run(self):
        """First-improvement descent: the first move (in the fixed order) with a strictly
        smaller exact radius is taken, then the moves are drawn again."""
        batch = max(1, self.thread_count)
        while True:
            moves = self.moves()
            if not moves:
                self.report.stopped_by = "local optimum"
                break
            taken = False
            position = 0
            while position < len(moves) and not taken:
                left = self.budget_left()
                if left == 0:
                    break
                chunk = moves[position:position + min(batch, left)]
                results = self.evaluate([self.moved(mv) for mv in chunk])
                for move, (center_of, radius) in zip(chunk, results):
                    self.report.evaluations += 1
                    if radius < self.radius:
                        self.accept(move, center_of, radius)
                        taken = True
                        break
                position += len(chunk)
            if not taken:
                if position >= len(moves):
                    self.report.stopped_by = "local optimum"
                break
        self.report.seconds = time.perf_counter() - self.start
        return self


def refine_centers(native, space, data, colors, k, privacy_bound, intervals, centers,
                   center_of, radius, *, thread_count, max_candidates, max_time):
    """Local search from a solution; returns (centers, center_of, radius, report).

    ``data`` is the float32 (n, d) array the engine's space holds, ``colors`` its labels
    0..c-1, ``center_of`` the point index of every point's center. The result meets the
    problem whenever the given solution does, and its radius is never larger.
    """
    columns = np.ascontiguousarray(np.asarray(data, dtype=np.float32).T)
    colors = np.asarray(colors, dtype=np.int64)
    search = _Search(native, space, columns, colors, k, privacy_bound, intervals, centers,
                     np.asarray(center_of, dtype=np.intp), float(radius),
                     thread_count=thread_count, max_candidates=max_candidates,
                     max_time=max_time)
    search.run()
    return search.centers, search.center_of, search.radius, search.report


def solve(native, space, data, colors, k, privacy_bound, intervals, *, thread_count,
          n_init=1, random_state=None, refine=False, max_refine_time=60.0,
          max_refine_candidates=200, **solve_options):
    """The in-memory solve of the estimator: ``n_init`` starts, then optionally ``refine``.

    Returns a dict shaped like the engine's ``solve``: ``centers`` and ``center_of`` as bytes
    of uint64, ``radius`` (single-precision engine radius as a float), ``running_time`` (the
    whole call, seconds) and ``refine_report`` (a :class:`RefineReport`, or None).
    """
    began = time.perf_counter()
    starts = start_points(int(colors.shape[0]), n_init, random_state)
    result = best_of_starts(native, space, k, privacy_bound, intervals, starts,
                            thread_count=thread_count, **solve_options)
    report = None
    if refine:
        centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.intp)
        center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.intp)
        radius = float(result["radius"])
        if not solve_options.get("phase_2_rerun", True):
            # Without the rerun the pipeline's assignment may be worse than the exact one.
            exact_of, exact = native.private_assignment(space, centers.tolist(), privacy_bound,
                                                        thread_count=thread_count)
            if exact < radius:
                center_of = np.frombuffer(exact_of, dtype=np.uint64).astype(np.intp)
                radius = float(exact)
        centers, center_of, radius, report = refine_centers(
            native, space, data, colors, k, privacy_bound, intervals, centers.tolist(),
            center_of, radius, thread_count=thread_count,
            max_candidates=max_refine_candidates,
            max_time=max_refine_time)
        result = dict(result)
        result["centers"] = np.asarray(centers, dtype=np.uint64).tobytes()
        result["center_of"] = np.asarray(center_of, dtype=np.uint64).tobytes()
        result["radius"] = radius
    result = dict(result)
    result["running_time"] = time.perf_counter() - began
    result["refine_report"] = report
    return result
