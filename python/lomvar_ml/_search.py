"""The local search of one start on the exact private radius.

The problem: choose at most k of the n points as centers and assign every point to one of
them so that every center serves at least L points and, per color c, the number of centers
of color c lies in [a_c, b_c]; minimise the radius. For a fixed center list the best
assignment is a bottleneck flow (the engine's private assignment), so a list C alone has an
exact radius r(C). The search minimises the key (r(C), points at r(C)) lexicographically:
the second part lets it cross plateaus where several points tie at the radius (integer
grids), since a move that frees one of them is progress.

Moves, each kept only when it makes the key strictly smaller (so the search ends):

* *adds* (a new center while fewer than k are open and its color is below its upper bound),
  *swaps* (a center replaced by a point whose color keeps every interval) and *removals*;
* *pair swaps* (two centers replaced at once) at a local optimum of the single moves, on
  small problems: most local optima of single moves are not local optima of pairs.

Every point is a possible swap-in. A cheap bound rules most of them out first: for the s
points S farthest from their nearest centers, any list containing q has covering radius at
least max_{p in S} min(d(p, q), first(p)) (first = the distance to the nearest current
center; a removal only makes distances larger). Points whose bound is above the radius are
never looked at again in the round; the others are evaluated in bound order, each in
O(n·(d + 1) + m): its covering radius for every position it may replace (the points of the
replaced center fall back to their second nearest center) and as an add. r(C') is at least
the covering radius and at least the distance from each center of C' to its L-th nearest
point; for L = 1 the covering radius is exact (every center serves itself at distance 0),
so no flow is needed until the end. For L > 1 on short lists (2^(m+1)·n within
_HALL_VALUES) Hall's condition gives the exact radius too: r(C) is the largest of the
covering radius and, over every nonempty set S of centers, the (L·|S|)-th smallest distance
from a point to S (``_native.hall_moves`` for every move toward many candidates at once).
The moves that lower the radius are then taken on that value, without a flow (the flow
runs when the assignment is needed: ``settle``), the first group of candidates that has
one deciding, and flows go to the moves that keep the radius only when none lowers it and
more than one point is at it. On longer lists the first 64 candidates of a round (by the
cheap bound) are evaluated in groups, and their moves with a bound not above the radius go
to the engine's flow in bound order. For L = 1 the loops over the candidates and over the
pair swaps run natively (``cover_search``, ``pair_swaps``) in the order given here.

Invariants: ``centers`` meets the intervals and holds at most k distinct points; ``radius``
is r(centers) and ``at`` the number of points at it (in the assignment of the flow, or of the
nearest centers for L = 1); ``rows[i]`` holds the single-precision distances from center i to
every point, bit-identical to the engine's (same summation order), so bounds and engine
radii compare exactly. Every visited list meets the problem, and the result is never worse
than the start.

Cost and determinism: the passes over the points are native (``lomvar_ml._native``'s
search kernels). A round costs O(n) for the nearest centers after a swap (plus O(m) for each
point that had the replaced center nearest or second nearest; O(m·n) after other moves) and
O(s·n) for the bound (the far points' rows come from a small cache, O(n·d) each when
missing), plus O(n·(d + 1)) per candidate evaluated and the exact calls. ``evaluations`` (a count per
start) is the main limit: for L = 1 one candidate evaluated in full (or one center opened,
or one first swap-in of a pair with all its second ones), for L > 1 one flow or one move
taken on the radius Hall's condition gave.
Moves are examined in a fixed order (by bound, then index), exact calls go side by side only
after a batch without an improvement and each batch is judged in the fixed order, so the
result depends only on the inputs and the count, never on the thread count. The shared
deadline (``max_refine_time``) is a safety bound: a step begins only when the slowest step of
its kind so far would still end in time.
"""

from __future__ import annotations

import math
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from . import _native
from ._starts import _map_polled, _split_threads

# Points whose distance to their nearest center gives the cheap bound of every swap-in.
_FAR_POINTS = 16
# Float32 values the cache of their rows may hold beyond one round's rows.
_CACHED_VALUES = 1 << 24
# Up to this many points, distance rows are computed a few at a time in 2-D blocks.
_BLOCKED_POINTS = 20_000
# Candidates evaluated in full before their moves go to the flow (L > 1), and the most
# candidates of one round there (their moves are judged by flows, which the count limits).
_GROUP = 8
_FLOW_CANDIDATES = 64
# With privacy, the exact radius of lists one move away comes from Hall's condition
# (``_native.hall_radii``) while 2^(m+1)·n values stay within this many (m centers).
_HALL_VALUES = 1 << 17
# Candidates judged per call there (every point passing the cheap bound is one).
_HALL_CHUNK = 64
# Pair swaps are tried where the n x n distance matrix is small.
_PAIR_POINTS = 2500
# Swap-ins tried per pair of removed centers and per first swap-in.
_PAIR_CHOICES = 16
# Pairs and candidates judged per native call (L = 1): the deadline is checked between.
_PAIR_CHUNK = 32
_COVER_CHUNK = 32
# Point-center edges the exact calls that run side by side may hold together.
_PARALLEL_EDGES = 1 << 26


class Move(NamedTuple):
    """Centers at positions ``out`` are replaced by the points ``into`` pairwise; extra points
    are appended, extra positions removed. ``bound`` is a lower bound on the new radius (the
    exact radius when L = 1), ``rank`` orders moves of equal bound."""

    bound: float
    rank: int
    out: tuple[int, ...]
    into: tuple[int, ...]


def _move_order(move: Move) -> tuple[float, int, tuple[int, ...]]:
    """The order in which moves toward single points go to the flow."""
    return (move.bound, move.rank, move.out)


def _move_kind(move: Move) -> str:
    """The name of a move for the progress steps."""
    if len(move.into) > len(move.out):
        return "add"
    if len(move.into) < len(move.out):
        return "removal"
    return "swap" if len(move.out) == 1 else "pair swap"


@dataclass
class RefineReport:
    """What the local search did: evaluations spent, moves taken, why it stopped."""

    evaluations: int = 0
    pruned: int = 0
    adds: int = 0
    swaps: int = 0
    removals: int = 0
    pair_swaps: int = 0
    plateau_moves: int = 0
    opened: int = 0
    starts: int = 0
    stopped_by: str = "local optimum"  # "local optimum", "candidate count" or "time"
    seconds: float = 0.0

    def add(self, other: RefineReport) -> None:
        """Fold in the report of another refined start."""
        for name in ("evaluations", "pruned", "adds", "swaps", "removals", "pair_swaps",
                     "plateau_moves", "opened"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.starts += 1
        if other.stopped_by != "local optimum":
            self.stopped_by = other.stopped_by


class Deadline:
    """The wall-clock limit shared by the searches of one refinement. The cost of a kind of
    step is estimated by the slowest one seen so far; a step begins only when it is expected
    to end before the deadline. Once ``stopped`` is set (Ctrl-C in the main thread while
    searches run on others) no step fits any more, so every search ends at its next step."""

    def __init__(self, seconds: float) -> None:
        self.deadline = time.perf_counter() + seconds
        self.slowest: dict[str, float] = {}
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def fits(self, step: str) -> bool:
        return (not self.stopped.is_set()
                and time.perf_counter() + self.slowest.get(step, 0.0) <= self.deadline)

    def took(self, step: str, seconds: float) -> None:
        with self.lock:
            self.slowest[step] = max(self.slowest.get(step, 0.0), seconds)


def smallest(values: np.ndarray, count: int) -> np.ndarray:
    """Indices of the `count` smallest values, in order of (value, index)."""
    if count <= 0:
        return np.zeros(0, dtype=np.intp)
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


def _argmin_rows(rows: np.ndarray, least: np.ndarray) -> np.ndarray:
    """The first row holding each column's least value: a row at a time, which is several
    times faster than an arg-reduction across the rows of a C-ordered array."""
    position = np.zeros(rows.shape[1], dtype=np.intp)
    for i in range(rows.shape[0] - 1, 0, -1):
        position[rows[i] == least] = i
    position[rows[0] == least] = 0
    return position


def nearest_state(rows: np.ndarray, changed: int | None = None,
                  previous: tuple[np.ndarray, ...] | None = None) -> tuple[np.ndarray, ...]:
    """(first, second distance, position of the nearest, of the second) per point, ties to
    the earlier position, from the (m, n) float32 rows. With ``changed`` and the
    ``previous`` state of the same rows before row ``changed`` was replaced, only the points
    that had that row nearest or second nearest are searched over every row."""
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    if changed is None or previous is None:
        parts = _native.nearest_two(rows)
    else:
        first, second, nearest, runner = previous
        parts = _native.nearest_two(rows, (changed, first, second, nearest, runner))
    return tuple(np.frombuffer(part, dtype=kind) for part, kind in
                 zip(parts, (np.float32, np.float32, np.int64, np.int64)))


def nearest_two(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(first, second distance, position of the nearest) per point, ties to the earlier
    position."""
    first, second, nearest, _ = nearest_state(rows)
    return first, second, nearest


def nearest_three(rows: np.ndarray) -> tuple[np.ndarray, ...]:
    """(first, second, third distance, position of the nearest, of the second) per point,
    from the (m, n) distances of the centers; ties to the earlier position."""
    m, n = rows.shape
    columns = np.arange(n)
    first = rows.min(axis=0)
    nearest = _argmin_rows(rows, first)
    if m == 1:
        far = np.full(n, np.inf, dtype=rows.dtype)
        return first, far, far, nearest, np.full(n, -1, dtype=np.intp)
    rest = rows.copy()
    rest[nearest, columns] = np.inf
    second = rest.min(axis=0)
    runner = _argmin_rows(rest, second)
    if m == 2:
        return first, second, np.full(n, np.inf, dtype=rows.dtype), nearest, runner
    rest[runner, columns] = np.inf
    third = rest.min(axis=0)
    return first, second, third, nearest, runner


class Groups:
    """Per-group maxima and counts of point values, the groups given by a label 0..m-1."""

    def __init__(self, labels: np.ndarray, m: int) -> None:
        self.labels = labels
        self.m = m
        self._sorted: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None

    def _order(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(points sorted by group, groups with points, their starts in that order), made
        on first use: most rounds never ask for it."""
        if self._sorted is None:
            # A stable sort of small integers is a radix sort.
            labels = self.labels
            small = labels.astype(np.int16) if self.m <= np.iinfo(np.int16).max else labels
            order = np.argsort(small, kind="stable")
            sizes = np.bincount(labels, minlength=self.m)
            present = sizes > 0
            self._sorted = (order, present, (np.cumsum(sizes) - sizes)[present])
        return self._sorted

    def maxima(self, values: np.ndarray) -> np.ndarray:
        order, present, starts = self._order()
        result = np.full(self.m, -np.inf, dtype=np.float32)
        result[present] = np.maximum.reduceat(values[order], starts)
        return result

    def counts(self, mask: np.ndarray) -> np.ndarray:
        return np.bincount(self.labels, weights=mask, minlength=self.m).astype(np.int64)

    def without(self, kept: np.ndarray, fallback: np.ndarray) -> np.ndarray:
        """max over points of (fallback if the point is in group j else kept), for every j:
        the covering radius when center j goes and its points fall back."""
        return without(self.maxima(kept), self.maxima(fallback))


def without(group_kept: np.ndarray, group_fallback: np.ndarray) -> np.ndarray:
    """From per-group maxima (-inf for an empty group): for every group j the largest of the
    other groups' kept maxima and j's fallback maximum."""
    m = group_kept.shape[0]
    if m == 1:
        return group_fallback
    order = np.argsort(-group_kept, kind="stable")
    best, runner_up = group_kept[order[0]], group_kept[order[1]]
    others = np.where(np.arange(m) == order[0], runner_up, best)
    result: np.ndarray = np.maximum(others, group_fallback)
    return result


class Toward(NamedTuple):
    """What one pass from a candidate q gives (``cover_moves``): its distance row and, per
    position j of the nearest centers, the largest kept (min(d(p, q), first)) and fallback
    (min(d(p, q), second)) distance and how many of each reach the radius."""

    row: np.ndarray
    kept_max: np.ndarray
    fallback_max: np.ndarray
    kept_at: np.ndarray
    fallback_at: np.ndarray


class Search:
    """The state of one local search; see the module docstring for its invariants."""

    def __init__(self, space: _native.Space, columns: np.ndarray, colors: np.ndarray, k: int,
                 privacy_bound: int, intervals: Sequence[tuple[int, int]],
                 centers: Sequence[int], center_of: np.ndarray, radius: float, *,
                 thread_count: int, deadline: Deadline, evaluations: int) -> None:
        self.space = space
        self.columns = columns  # (d, n) float32: one contiguous row per coordinate
        self.colors = colors
        self.n = colors.shape[0]
        self.k = k
        self.L = max(1, privacy_bound)
        # Colors without an interval are free, as in the engine's check.
        colors_seen = max(len(intervals), int(colors.max()) + 1 if self.n else 0)
        self.lower = np.zeros(colors_seen, dtype=np.int64)
        self.upper = np.full(colors_seen, k, dtype=np.int64)
        for c, (a, b) in enumerate(intervals):
            self.lower[c], self.upper[c] = a, b
        self.cover_is_exact = self.L <= 1
        self.thread_count = thread_count
        self.deadline = deadline
        self.evaluations_left = evaluations
        # Receives (evaluations spent, evaluations allowed, kind of move) after every exact
        # evaluation, as the engine's progress steps; set by the caller.
        self.progress: Callable[[int, int, str], object] | None = None
        self.evaluations_allowed = evaluations
        self.report = RefineReport()
        self.pool: ThreadPoolExecutor | None = None
        # Rows of the far points of recent rounds (see far_rows), at most _CACHED_VALUES
        # values but always one round's worth.
        self.row_cache: OrderedDict[int, np.ndarray] = OrderedDict()
        self.cached_rows = max(_FAR_POINTS, min(2 * _FAR_POINTS, _CACHED_VALUES // max(1, self.n)))
        began = time.perf_counter()
        self.set_centers([int(c) for c in centers], center_of, radius)
        deadline.took("setup", time.perf_counter() - began)
        # A round's own work (nearest centers, the bound of every point) is of the order of
        # the setup.
        deadline.took("round", deadline.slowest["setup"])

    # -- exact single-precision geometry ---------------------------------------------------

    def distances_to(self, q: int | np.ndarray) -> np.ndarray:
        """Distances from point q (or from each point's own entry of q) to every point,
        summed in coordinate order as the engine does."""
        if not isinstance(q, np.ndarray):
            return np.frombuffer(_native.point_distances(
                self.columns, [int(q)], thread_count=self.thread_count), dtype=np.float32)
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

    def distances_from(self, points: Sequence[int]) -> np.ndarray:
        """(len(points), n) distances, row by row as :meth:`distances_to`."""
        flat = _native.point_distances(self.columns, [int(p) for p in points],
                                       thread_count=self.thread_count)
        return np.frombuffer(flat, dtype=np.float32).reshape(len(points), self.n)

    def far_rows(self, points: list[int]) -> list[np.ndarray]:
        """The distance rows of the points, from a small cache of the most recently used
        rows: after a move most of the points farthest from their centers are the same."""
        cache = self.row_cache
        missing = [p for p in points if p not in cache]
        if missing:
            for p, row in zip(missing, self.distances_from(missing), strict=True):
                cache[p] = row
        for p in points:
            cache.move_to_end(p)
        while len(cache) > max(len(points), self.cached_rows):
            cache.popitem(last=False)
        return [cache[p] for p in points]

    def set_centers(self, centers: list[int], center_of: np.ndarray | None,
                    radius: float) -> None:
        self.centers = centers
        self.rows = self.distances_from(centers)
        self.lth = [self.lth_nearest(row) for row in self.rows]
        self.set_assignment(center_of, radius)

    def set_assignment(self, center_of: np.ndarray | None, radius: float,
                       changed: int | None = None) -> None:
        """Take the assignment of the current rows; ``changed`` is the one position whose
        row alone changed since the last call, if so."""
        self.center_of = center_of
        self.radius = float(radius)
        # The nearest two centers of every point, for the next round.
        previous = getattr(self, "nearest", None)
        self.nearest = nearest_state(self.rows, changed, previous)
        self._assigned: np.ndarray | None = None
        self._at: int | None = None
        if self.cover_is_exact:
            self._assigned = self.nearest[0]
        elif center_of is not None:
            self._assigned = self.distances_to(center_of)
        if self._assigned is not None:
            self._at = int(np.count_nonzero(self._assigned >= np.float32(self.radius)))

    def settle(self) -> None:
        """Compute the assignment of a list taken on its exact radius alone (Hall's
        condition, L > 1): the flow that the move's evaluation stood for, run only when the
        search needs the assignment (points at the radius, a plateau move)."""
        if self._at is None:
            [(center_of, radius, _)] = self.evaluate_lists([self.centers])
            # The same value on the same float32 distances; the flow's is the one kept.
            self.radius = float(radius)
            self.center_of = center_of
            self._assigned = self.distances_to(center_of)
            self._at = int(np.count_nonzero(self._assigned >= np.float32(self.radius)))

    @property
    def at(self) -> int:
        """The points at the radius in the current assignment."""
        self.settle()
        assert self._at is not None
        return self._at

    @property
    def assigned(self) -> np.ndarray:
        """Every point's distance to its center in the current assignment."""
        self.settle()
        assert self._assigned is not None
        return self._assigned

    def hall_applies(self) -> bool:
        """Whether Hall's condition gives the exact radius of the lists one move away."""
        return (not self.cover_is_exact
                and (2 << len(self.centers)) * self.n <= _HALL_VALUES)

    def hall_radii(self, q_row: np.ndarray | None = None) -> np.ndarray:
        """See ``_native.hall_radii``: for the current rows, with q's row or without."""
        return np.frombuffer(_native.hall_radii(
            np.ascontiguousarray(self.rows, dtype=np.float32), self.L, q_row),
            dtype=np.float32)

    @property
    def key(self) -> tuple[float, int]:
        return (self.radius, self.at)

    def color_counts(self) -> np.ndarray:
        return np.bincount(self.colors[self.centers], minlength=len(self.lower))

    def meets_intervals(self, centers: Sequence[int]) -> bool:
        counts = np.bincount(self.colors[list(centers)], minlength=len(self.lower))
        return bool(np.all(counts >= self.lower) and np.all(counts <= self.upper)
                    and len(centers) <= self.k and len(set(centers)) == len(centers))

    # -- budget ------------------------------------------------------------------------------

    def can_evaluate(self, step: str = "exact") -> bool:
        if self.evaluations_left <= 0:
            self.report.stopped_by = "candidate count"
            return False
        if not self.deadline.fits(step):
            self.report.stopped_by = "time"
            return False
        return True

    def spend(self, kind: str = "swap", count: int = 1) -> None:
        self.evaluations_left -= count
        self.report.evaluations += count
        if self.progress is not None:
            spent = self.evaluations_allowed - max(0, self.evaluations_left)
            self.progress(spent, self.evaluations_allowed, kind)

    # -- single moves ------------------------------------------------------------------------

    def swap_ins(self, first: np.ndarray, counts: np.ndarray, most: int) -> np.ndarray:
        """The first ``most`` of the points that may enter the list in a move that can lower
        the key, ordered by the cheap bound (then index); see the module docstring."""
        far = smallest(-first, min(_FAR_POINTS, self.n))
        radius = np.float32(self.radius)
        bound_bytes, tied_bytes = _native.swap_in_bound(
            self.far_rows(far.tolist()), np.ascontiguousarray(first[far], dtype=np.float32),
            float(radius), thread_count=self.thread_count)
        bound = np.frombuffer(bound_bytes, dtype=np.float32)
        near_tied = np.frombuffer(tied_bytes, dtype=np.bool_)
        m = len(self.centers)
        # Colors a new point may have: an add, a swap within its color, or a swap for a
        # center of a color above its lower bound.
        spare = bool(np.any((counts > self.lower)[:len(counts)]))
        allowed = (counts > 0) | ((counts < self.upper) & ((m < self.k) | spare))
        keep = allowed[self.colors] & (bound <= radius)
        keep[self.centers] = False
        if not self.cover_is_exact or self.at <= 1:
            # A tie can only be broken where the radius itself may drop.
            keep &= (bound < radius) | near_tied
        chosen = np.flatnonzero(keep)
        self.report.pruned += self.n - len(self.centers) - len(chosen)
        ordered: np.ndarray = chosen[smallest(bound[chosen], min(most, len(chosen)))]
        return ordered

    def toward(self, q: int, first: np.ndarray, second: np.ndarray, groups: Groups) -> Toward:
        """The pass from candidate q (``_native.cover_moves``)."""
        return Toward(*(np.frombuffer(part, dtype=kind) for part, kind in zip(
            _native.cover_moves(self.columns, q, np.ascontiguousarray(first, dtype=np.float32),
                                np.ascontiguousarray(second, dtype=np.float32),
                                np.ascontiguousarray(groups.labels, dtype=np.int64),
                                len(self.centers), float(np.float32(self.radius)),
                                thread_count=self.thread_count),
            (np.float32, np.float32, np.float32, np.int64, np.int64))))

    def moves_toward(self, q: int, first: np.ndarray, second: np.ndarray, groups: Groups,
                     counts: np.ndarray, rank: int) -> tuple[list[Move], Toward]:
        """The add and the swaps that bring q in, with their bounds (exact radii for L = 1),
        and what the pass from q gave (see :class:`Toward`)."""
        m = len(self.centers)
        color = int(self.colors[q])
        toward = self.toward(q, first, second, groups)
        dq = toward.row
        self.last_row = (q, dq)  # the row of a center if the move is taken
        lq = float(self.lth_nearest(dq))
        lth = np.array(self.lth, dtype=np.float32)
        lth_top = np.sort(lth)[::-1]
        lth_without = np.where(lth == lth_top[0], lth_top[1] if m >= 2 else 0.0, lth_top[0])
        # Hall's condition together with the covering radius is the exact radius.
        hall = self.hall_radii(dq) if self.hall_applies() else np.zeros(m + 1, np.float32)
        moves = []
        if (m < self.k and counts[color] < self.upper[color]
                and (m + 1) * self.L <= self.n):
            moves.append(Move(max(float(toward.kept_max.max()), float(lth_top[0]), lq,
                                  float(hall[m])), rank, (), (q,)))
        cover = without(toward.kept_max, toward.fallback_max)
        for j in range(m):
            old = int(self.colors[self.centers[j]])
            if old != color and (counts[old] - 1 < self.lower[old]
                                 or counts[color] + 1 > self.upper[color]):
                continue
            moves.append(Move(max(float(cover[j]), float(lth_without[j]), lq, float(hall[j])),
                              rank, (j,), (q,)))
        return moves, toward

    def removals(self, first: np.ndarray, second: np.ndarray, groups: Groups,
                 counts: np.ndarray) -> list[Move]:
        """Removals: for L = 1 they never lower the radius, so only for L > 1."""
        m = len(self.centers)
        if self.cover_is_exact or m < 2:
            return []
        cover = groups.without(first, second)
        lth = np.array(self.lth, dtype=np.float32)
        lth_top = np.sort(lth)[::-1]
        lth_without = np.where(lth == lth_top[0], lth_top[1], lth_top[0])
        hall = self.hall_radii() if self.hall_applies() else np.zeros(m, np.float32)
        moves = []
        for j in range(m):
            old = int(self.colors[self.centers[j]])
            if counts[old] - 1 >= self.lower[old]:
                moves.append(Move(max(float(cover[j]), float(lth_without[j]), float(hall[j])),
                                  -1, (j,), ()))
        return moves

    def moved(self, move: Move) -> list[int]:
        centers = list(self.centers)
        for j, q in zip(move.out, move.into):
            centers[j] = q
        centers.extend(move.into[len(move.out):])
        for j in sorted(move.out[len(move.into):], reverse=True):
            del centers[j]
        return centers

    def accept(self, move: Move, center_of: np.ndarray | None, radius: float) -> None:
        plateau = float(radius) == self.radius
        centers = self.moved(move)
        # Only the rows that change are recomputed.
        rows = dict(zip(self.centers, self.rows))
        lth = dict(zip(self.centers, self.lth))
        for q in move.into:
            known = getattr(self, "last_row", None)
            rows[q] = known[1] if known is not None and known[0] == q else self.distances_to(q)
            lth[q] = self.lth_nearest(rows[q])
        changed = None
        if len(move.out) == 1 and len(move.into) == 1:
            changed = move.out[0]
            self.rows[changed] = rows[move.into[0]]  # the rows are the search's own
        else:
            self.rows = np.stack([rows[c] for c in centers])
        self.centers = centers
        self.lth = [lth[c] for c in centers]
        self.set_assignment(center_of, radius, changed)
        if len(move.out) == 2:
            self.report.pair_swaps += 1
        elif not move.into:
            self.report.removals += 1
        elif not move.out:
            self.report.adds += 1
        else:
            self.report.swaps += 1
        self.report.plateau_moves += plateau

    def replace(self, centers: list[int], rows: Sequence[np.ndarray],
                center_of: np.ndarray | None, radius: float) -> None:
        """Take a whole new list whose distance rows are known."""
        self.centers = centers
        self.rows = np.stack(rows)
        self.lth = [self.lth_nearest(row) for row in self.rows]
        self.set_assignment(center_of, radius)

    # -- exact evaluation -------------------------------------------------------------------

    def evaluate(self, moves: Sequence[Move]) -> list[tuple[np.ndarray, float, int]]:
        """(assignment, exact radius, points at it) of the lists the moves make, side by side
        on the threads."""
        return self.evaluate_lists([self.moved(mv) for mv in moves])

    def evaluate_lists(self, lists: Sequence[list[int]]) -> list[tuple[np.ndarray, float, int]]:
        """(assignment, exact radius, points at it) of center lists, side by side."""
        workers, per_call = _split_threads(self.thread_count, len(lists))

        def run(centers: list[int]) -> tuple[np.ndarray, float, int]:
            began = time.perf_counter()
            center_of, radius = _native.private_assignment(
                self.space, centers, self.L, thread_count=max(1, per_call))
            assignment = np.frombuffer(center_of, dtype=np.uint64).astype(np.intp)
            at = int(np.count_nonzero(self.distances_to(assignment) >= np.float32(radius)))
            self.deadline.took("exact", time.perf_counter() - began)
            return assignment, float(radius), at

        if workers == 1 or self.pool is None:
            return [run(c) for c in lists]
        return _map_polled(self.pool, run, lists)

    def try_exact(self, moves: list[Move], batch: list[int]) -> bool:
        """Evaluate the moves in order by the flow, side by side in batches that double
        after a batch without an improvement; take the first that lowers the key."""
        position = 0
        while position < len(moves):
            if not self.can_evaluate():
                return False
            chunk = moves[position:position + min(batch[0], self.evaluations_left)]
            for move, (center_of, radius, at) in zip(chunk, self.evaluate(chunk)):
                self.spend(_move_kind(move))
                if (radius, at) < self.key:
                    self.accept(move, center_of, radius)
                    batch[0] = 1
                    return True
            position += len(chunk)
            batch[0] = min(2 * batch[0], self.widest)
        return False

    def single_round(self, batch: list[int]) -> bool:
        """One pass over the single moves; True when one was taken."""
        began = time.perf_counter()
        m = len(self.centers)
        first, second, nearest, _ = self.nearest
        groups = Groups(nearest, m)
        counts = self.color_counts()
        if self.cover_is_exact:
            candidates = self.swap_ins(first, counts, self.evaluations_left)
            self.deadline.took("round", time.perf_counter() - began)
            return self.cover_round(candidates, first, second, groups, counts)
        exact = self.hall_applies()
        # Where Hall's condition judges them, every candidate may be looked at (they cost no
        # flow); otherwise flows are the limit and the candidates of a round are few.
        candidates = self.swap_ins(first, counts, self.n if exact else _FLOW_CANDIDATES)
        self.deadline.took("round", time.perf_counter() - began)
        if exact:
            return self.hall_round(candidates, first, second, groups, counts, batch)
        radius = np.float32(self.radius)
        # At the same radius a move must leave fewer points at it, so none can while only one
        # point is there.

        def sort_in(moves: Iterable[Move]) -> list[Move]:
            return [mv for mv in moves
                    if mv.bound < radius or (mv.bound == radius and self.at > 1)]

        pending = sort_in(self.removals(first, second, groups, counts))
        for start in range(0, len(candidates), _GROUP):
            for rank, q in enumerate(candidates[start:start + _GROUP].tolist(), start):
                if not self.can_evaluate("candidate"):
                    return False
                began = time.perf_counter()
                moves, _ = self.moves_toward(q, first, second, groups, counts, rank)
                self.deadline.took("candidate", time.perf_counter() - began)
                pending.extend(sort_in(moves))
            if pending:
                if self.try_exact(sorted(pending, key=_move_order), batch):
                    return True
                pending = []
                if self.report.stopped_by != "local optimum":
                    return False
        return False

    def cover_round(self, candidates: np.ndarray, first: np.ndarray, second: np.ndarray,
                    groups: Groups, counts: np.ndarray) -> bool:
        """The single moves of a round for L = 1: candidate after candidate, each judged by
        its best move (``_native.cover_search``: the add, then the swaps by position; a lower
        radius counted for the first four moves that reach it, the same radius for all), a
        chunk of candidates per call so that the deadline is checked between calls."""
        m = len(self.centers)
        olds = self.colors[self.centers]
        new = self.colors[candidates]
        # Per candidate the add, then the swap at every position, where the intervals allow.
        allowed = np.empty((len(candidates), m + 1), dtype=np.int64)
        allowed[:, 0] = ((counts[new] < self.upper[new]) & (m < self.k)
                         & ((m + 1) * self.L <= self.n))
        allowed[:, 1:] = ((new[:, None] == olds[None, :])
                          | ((counts[olds] - 1 >= self.lower[olds])[None, :]
                             & (counts[new] + 1 <= self.upper[new])[:, None]))
        labels = np.ascontiguousarray(groups.labels, dtype=np.int64)
        radius = float(np.float32(self.radius))
        # Under a time limit one candidate per call, so that the limit is kept as closely as
        # the slowest candidate allows.
        size = _COVER_CHUNK if math.isinf(self.deadline.deadline) else 1
        for start in range(0, len(candidates), size):
            if not self.can_evaluate("candidate"):
                return False
            began = time.perf_counter()
            chunk = candidates[start:start + size]
            spent, found, i, j, low, count = _native.cover_search(
                self.columns, chunk.tolist(), allowed[start:start + len(chunk)].ravel(), first,
                second, labels, radius, self.at, self.evaluations_left,
                thread_count=self.thread_count)
            if spent:
                self.spend("swap", spent)
                self.deadline.took("candidate", (time.perf_counter() - began) / spent)
            if found == 1:
                move = Move(low, start + i, () if j < 0 else (j,), (int(chunk[i]),))
                self.accept(move, None, low)
                return True
            if found == 2:
                self.report.stopped_by = "candidate count"
                return False
        return False

    def hall_round(self, candidates: np.ndarray, first: np.ndarray, second: np.ndarray,
                   groups: Groups, counts: np.ndarray, batch: list[int]) -> bool:
        """The single moves of a round where Hall's condition gives their exact radii (see
        ``_native.hall_moves``): every candidate is judged in one call, the moves that lower
        the radius go to the flow first (those of the first group of candidates that has
        one, with the removals), and the moves that keep it only when none does."""
        if not self.can_evaluate("candidate"):
            return False
        m = len(self.centers)
        radius = np.float32(self.radius)
        # At the same radius a move must leave fewer points at it, so none can while only
        # one point is there: values above the limit need not be exact. (Where the
        # assignment is not known yet, the moves at the radius are judged too.)
        limit = (radius if self._at is None or self._at > 1
                 else np.nextafter(radius, np.float32(-np.inf)))
        olds = self.colors[self.centers]
        removals = self.removals(first, second, groups, counts)
        plateau: list[Move] = []
        # Candidates go to the kernel a few groups at a time: the first improving group
        # usually comes early.
        for start in range(0, max(1, len(candidates)), _HALL_CHUNK):
            chunk = candidates[start:start + _HALL_CHUNK]
            began = time.perf_counter()
            radii = np.frombuffer(_native.hall_moves(
                self.columns, chunk.tolist(), np.ascontiguousarray(self.rows), first, second,
                np.ascontiguousarray(groups.labels, dtype=np.int64), self.L, float(limit),
                thread_count=self.thread_count), dtype=np.float32).reshape(len(chunk), m + 1)
            self.deadline.took("candidate", (time.perf_counter() - began) / max(1, len(chunk)))
            # Moves the intervals allow: a swap within a color, or for a center of a color
            # above its lower bound by one of a color below its upper bound; an add below
            # both k and the upper bound, where m + 1 centers can serve L points each.
            new = self.colors[chunk]
            room = counts[new] < self.upper[new]
            allowed = np.empty(radii.shape, dtype=bool)
            allowed[:, :m] = ((new[:, None] == olds[None, :])
                              | (room[:, None] & (counts[olds] > self.lower[olds])[None, :]))
            allowed[:, m] = room & (m < self.k) & ((m + 1) * self.L <= self.n)
            radii = np.where(allowed, radii, np.float32(np.inf))
            lower = np.flatnonzero((radii < radius).any(axis=1))
            if lower.size or (start == 0 and any(mv.bound < radius for mv in removals)):
                group_end = (int(lower[0]) // _GROUP + 1) * _GROUP if lower.size else _GROUP
                moves = [mv for mv in removals if mv.bound < radius] if start == 0 else []
                moves += self._hall_moves(chunk, start, radii, lower[lower < group_end],
                                          lambda bound: bool(bound < radius))
                # The first in flow order is the move the flows would take: its radius is
                # exact and lower. Its flow runs only when the assignment is needed.
                move = min(moves, key=_move_order)
                self.spend(_move_kind(move))
                self.accept(move, None, move.bound)
                return True
            if self.at > 1:
                if start == 0:
                    plateau += [mv for mv in removals if mv.bound == radius]
                level = np.flatnonzero((radii == radius).any(axis=1))
                plateau += self._hall_moves(chunk, start, radii, level,
                                            lambda bound: bool(bound == radius))
        return bool(plateau) and self.try_exact(sorted(plateau, key=_move_order), batch)

    @staticmethod
    def _hall_moves(chunk: np.ndarray, start: int, radii: np.ndarray, rows: np.ndarray,
                    keep: Callable[[float], bool]) -> list[Move]:
        """The moves toward the chunk's candidates at ``rows`` whose radius ``keep`` takes
        (column j < m of radii a swap at position j, column m the add)."""
        m = radii.shape[1] - 1
        moves = []
        for i in rows.tolist():
            q = int(chunk[i])
            for j, value in enumerate(radii[i].tolist()):
                if keep(value):
                    moves.append(Move(value, start + i, (j,) if j < m else (), (q,)))
        return moves

    # -- pair swaps --------------------------------------------------------------------------

    def pair_order(self, first: np.ndarray, nearest: np.ndarray,
                   lth: np.ndarray) -> list[tuple[int, int]]:
        """The pairs of positions in the order pair swaps try them: pairs that move a center
        whose points reach the radius (with privacy also the one with the farthest L-th
        point) come first: the coordinated moves that shift such a center and mend the hole
        it leaves with another."""
        radius = np.float32(self.radius)
        m = len(self.centers)
        tied = np.zeros(m, dtype=bool)
        tied[nearest[first >= radius]] = True
        if not self.cover_is_exact:
            tied[nearest[self.assigned >= radius]] = True
            tied[int(np.argmax(lth))] = True
        a, b = np.triu_indices(m, 1)  # the pairs in lexicographic order
        order = np.argsort(~(tied[a] | tied[b]), kind="stable")
        return list(zip(a[order].tolist(), b[order].tolist()))

    def pair_moves(self) -> Iterator[Move]:
        """Pair swaps whose bound does not exceed the radius, lazily, for one pair of removed
        positions after another (pairs in order, swap-ins by distance to the point they must
        cover). Bounds are exact covering radii together with the L-th distances."""
        m = len(self.centers)
        if m < 2:
            return
        first, second, third, nearest, runner = nearest_three(self.rows)
        radius = np.float32(self.radius)
        counts = self.color_counts()
        is_center = np.zeros(self.n, dtype=bool)
        is_center[self.centers] = True
        lth = np.array(self.lth, dtype=np.float32)
        colors = self.colors
        for j1, j2 in self.pair_order(first, nearest, lth):
            left = counts.copy()
            left[colors[self.centers[j1]]] -= 1
            left[colors[self.centers[j2]]] -= 1
            gone = (nearest == j1) | (nearest == j2)
            base = np.where(gone, np.where((runner == j1) | (runner == j2), third, second),
                            first)
            others = np.delete(lth, [j1, j2])
            lth_rest = float(others.max()) if others.size else 0.0
            u = int(np.argmax(base))
            du = self.distances_to(u)
            ball = np.flatnonzero((du < radius) & ~is_center)
            for q1 in ball[np.lexsort((ball, du[ball]))][:_PAIR_CHOICES].tolist():
                c1 = int(colors[q1])
                room = left.copy()
                room[c1] += 1
                # The second swap-in's color must bring every count into its interval.
                short = self.lower - room
                if np.any(room > self.upper) or np.count_nonzero(short > 0) > 1 \
                        or np.any(short > 1):
                    continue
                need = int(np.flatnonzero(short > 0)[0]) if np.any(short > 0) else -1
                d_q1 = self.distances_to(q1)
                l1 = float(self.lth_nearest(d_q1))
                if max(l1, lth_rest) > radius:
                    continue
                t = np.minimum(base, d_q1)
                u2 = int(np.argmax(t))
                d2 = self.distances_to(u2)
                inside = (d2 < radius) | (t[u2] < radius)
                if need >= 0:
                    inside &= colors == need
                else:
                    inside &= room[colors] < self.upper[colors]
                inside &= ~is_center
                inside[q1] = False
                second_ins = np.flatnonzero(inside)
                second_ins = second_ins[np.lexsort((second_ins, d2[second_ins]))]
                second_ins = second_ins[:_PAIR_CHOICES].tolist()
                if not second_ins:
                    continue
                if not self.can_evaluate("candidate"):
                    return
                began = time.perf_counter()
                if self.cover_is_exact:
                    self.spend("pair swap")
                # All second swap-ins at once: the same values as one row at a time.
                second_rows = self.distances_from(second_ins)
                after_all = np.minimum(second_rows, t[None, :])
                covers = after_all.max(axis=1)
                for i, q2 in enumerate(second_ins):
                    after = after_all[i]
                    cover = covers[i]
                    if cover > radius:
                        continue
                    bound = max(float(cover), l1, lth_rest,
                                float(self.lth_nearest(second_rows[i])))
                    if bound <= radius:
                        at = int(np.count_nonzero(after >= cover))
                        yield Move(bound, at, (j1, j2), (q1, q2))
                self.deadline.took("candidate", time.perf_counter() - began)

    def pair_round(self, batch: list[int]) -> bool:
        """A pair swap that lowers the key, if one is found; True when taken."""
        if self.n > _PAIR_POINTS:
            return False
        if self.cover_is_exact:
            return self.cover_pair_round()
        pending = []
        for move in self.pair_moves():
            if self.cover_is_exact:
                # The bound is the exact radius, and the rank the points at it.
                if (move.bound, move.rank) < self.key:
                    self.accept(move, None, move.bound)
                    return True
            else:
                pending.append(move)
                if len(pending) >= _GROUP:
                    pending.sort(key=lambda mv: (mv.bound, mv.out, mv.into))
                    if self.try_exact(pending, batch):
                        return True
                    pending = []
                    if self.report.stopped_by != "local optimum":
                        return False
        if pending:
            pending.sort(key=lambda mv: (mv.bound, mv.out, mv.into))
            return self.try_exact(pending, batch)
        return False

    def cover_pair_round(self) -> bool:
        """The pair swaps of :meth:`pair_moves` for L = 1, where their bounds are exact
        radii, judged by the native loop (``_native.pair_swaps``: the same candidates, order
        and evaluations), a few pairs per call so that the deadline is checked between."""
        m = len(self.centers)
        if m < 2:
            return False
        first, second, third, nearest, runner = nearest_three(self.rows)
        pairs = self.pair_order(first, nearest, np.zeros(m, dtype=np.float32))
        f32 = [np.ascontiguousarray(values, dtype=np.float32) for values in (first, second, third)]
        i64 = [np.ascontiguousarray(values, dtype=np.int64) for values in (nearest, runner)]
        counts = self.color_counts().astype(np.int64)
        for start in range(0, len(pairs), _PAIR_CHUNK):
            if not self.can_evaluate("candidate"):
                return False
            began = time.perf_counter()
            flat = [j for pair in pairs[start:start + _PAIR_CHUNK] for j in pair]
            spent, found, j1, j2, q1, q2, cover, cover_at = _native.pair_swaps(
                self.columns, flat, self.centers, self.colors, counts, self.lower, self.upper,
                f32[0], f32[1], f32[2], i64[0], i64[1], float(np.float32(self.radius)), self.at,
                self.evaluations_left, _PAIR_CHOICES)
            if spent:
                self.spend("pair swap", spent)
                self.deadline.took("candidate", (time.perf_counter() - began) / spent)
            if found == 1:
                self.accept(Move(cover, cover_at, (j1, j2), (q1, q2)), None, cover)
                return True
            if found == 2:
                self.report.stopped_by = "candidate count"
                return False
        return False

    # -- the descent -------------------------------------------------------------------------

    def run(self, before: Callable[[Search], None] | None = None) -> Search:
        """First-improvement descent on single moves, then on pair swaps, until neither
        improves or the budget ends; ``before`` runs first (opening more centers)."""
        # Every exact call holds its own k·n edges: bound the edges of the calls side by side.
        self.widest = max(1, min(self.thread_count,
                                 _PARALLEL_EDGES // max(1, (self.k + 1) * self.n)))
        with ThreadPoolExecutor(max_workers=self.widest) as self.pool:
            if before is not None:
                before(self)
            batch = [1]
            while self.report.stopped_by == "local optimum":
                if not self.deadline.fits("round"):
                    self.report.stopped_by = "time"
                    break
                if self.single_round(batch):
                    continue
                if self.report.stopped_by != "local optimum" or not self.pair_round(batch):
                    break
        self.pool = None
        return self
