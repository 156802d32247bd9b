"""The state of one local search (``_search.py``): the center list, its distance rows and
assignment, the single moves one step away with their bounds, the budget, and the exact
evaluation of lists by the engine's private assignment.

Invariants: ``centers`` meets the intervals and holds at most k distinct points; ``radius``
is r(centers) and ``at`` the number of points at it (in the assignment of the flow, or of the
nearest centers for L = 1); ``rows[i]`` holds the single-precision distances from center i to
every point, bit-identical to the engine's (same summation order), so bounds and engine
radii compare exactly. Every visited list meets the problem, and the result is never worse
than the start.

Cost: setting a list costs one native distance row per center (O(n·d) each) and the
nearest-center state; a move recomputes only the rows of the centers it brings in. The
passes from a candidate are native (O(n·(d + 1)) each); an exact evaluation is one private
assignment, several side by side on the search's pool (``evaluate_lists``), each batch
judged in move order, so the thread count never changes which move is taken.
"""

from __future__ import annotations

import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _native
from ._search_records import (
    Deadline,
    Groups,
    Move,
    RefineReport,
    Toward,
    move_kind,
    nearest_state,
    smallest,
    without,
)
from ._starts import _map_polled, _split_threads

# Points whose distance to their nearest center gives the cheap bound of every swap-in.
_FAR_POINTS = 16
# The far points of a round are looked for among the points at least this share of the
# previous round's cut away (the cut falls by a few percent a move), before all of them.
_FAR_SHARE = 0.9
# Float32 values the cache of their rows may hold beyond one round's rows.
_CACHED_VALUES = 1 << 24
# With privacy, the exact radius of lists one move away comes from Hall's condition
# (``_native.hall_radii``) while 2^(m+1)·n values stay within this many (m centers).
_HALL_VALUES = 1 << 17


class RowStore:
    """Distance rows of points (a function of the points alone), kept for every search of
    one refinement: the starts' lists, their far points and their centers coincide often,
    so a row computed for one start serves the others. At most ``values`` float32 values
    (and always ``least`` rows), the least recently used dropped first. The rows are
    read-only; any thread may ask, and a row two threads miss at once is computed twice
    (the same values)."""

    def __init__(self, columns: np.ndarray, values: int = _CACHED_VALUES,
                 least: int = 2 * _FAR_POINTS) -> None:
        self.columns = columns
        self.n = int(columns.shape[1])
        self.capacity = max(least, values // max(1, self.n))
        self.kept: OrderedDict[int, np.ndarray] = OrderedDict()
        self.lock = threading.Lock()
        self.computed = 0

    def rows(self, points: Sequence[int], thread_count: int) -> list[np.ndarray]:
        """The rows of the points, in their order."""
        with self.lock:
            found = {p: self.kept.get(p) for p in points}
        missing = [p for p, row in found.items() if row is None]
        if missing:
            flat = np.frombuffer(_native.point_distances(self.columns, missing,
                                                         thread_count=thread_count),
                                 dtype=np.float32).reshape(len(missing), self.n)
            flat.flags.writeable = False
            found.update(zip(missing, flat, strict=True))
        with self.lock:
            self.computed += len(missing)
            for p in points:
                if p in self.kept:
                    self.kept.move_to_end(p)
                else:
                    self.kept[p] = found[p]  # type: ignore[assignment]
            while len(self.kept) > max(len(found), self.capacity):
                self.kept.popitem(last=False)
        return [found[p] for p in points]  # type: ignore[misc]


class SearchState:
    """The state of one local search; see the module docstring for its invariants. The
    rounds that choose the moves are :class:`lomvar_ml._search.Search`'s."""

    # Exact calls that go side by side at most on ``pool``: set by the descent
    # (``Search.run``) for its duration.
    widest: int
    # The distance of the last far point of the previous round (see ``farthest``).
    _far_cut: float | None
    # Whether the last round's swap-ins were cut to its ``most`` (see ``swap_ins``).
    cut_short: bool = False

    def __init__(self, space: _native.Space, columns: np.ndarray, colors: np.ndarray, k: int,
                 privacy_bound: int, intervals: Sequence[tuple[int, int]],
                 centers: Sequence[int], center_of: np.ndarray | None, radius: float, *,
                 thread_count: int, deadline: Deadline, evaluations: int,
                 store: RowStore | None = None) -> None:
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
        # Rows of the centers and the far points of recent rounds (see far_rows), shared
        # with the other searches of the refinement where given.
        self.store = store if store is not None else RowStore(columns)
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
        """The distance rows of the points, from the row store: after a move most of the
        points farthest from their centers are the same."""
        return self.store.rows(points, self.thread_count)

    def set_centers(self, centers: list[int], center_of: np.ndarray | None,
                    radius: float) -> None:
        self.centers = centers
        # The search's own copy: a move overwrites a row in place.
        self.rows = (np.stack(self.store.rows(centers, self.thread_count)) if centers
                     else np.empty((0, self.n), dtype=np.float32))
        self.lth = [self.lth_nearest(row) for row in self.rows]
        self.set_assignment(center_of, radius)

    def set_assignment(self, center_of: np.ndarray | None, radius: float,
                       changed: int | None = None) -> None:
        """Take the assignment of the current rows; ``changed`` is the one position whose
        row alone changed since the last call, if so."""
        self.center_of = center_of
        self.radius = float(radius)
        # The nearest two centers of every point, for the next round; after a swap the
        # previous state's arrays are updated (nothing keeps them past the move).
        previous = getattr(self, "nearest", None)
        self.nearest = nearest_state(self.rows, changed, previous, in_place=True)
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

    # -- single moves and their bounds -------------------------------------------------------

    def farthest(self, first: np.ndarray, count: int) -> np.ndarray:
        """The ``count`` points farthest from their nearest centers, farthest first (ties to
        the lower index), as ``smallest(-first, count)``. Only the points at least
        _FAR_SHARE of the previous round's cut away are ordered when there are enough of
        them: the cut of this round is then at or above that value, so every point before
        it is among them (and they keep their index order)."""
        hint = getattr(self, "_far_cut", None)
        if hint is not None and count < first.shape[0]:
            near_cut = np.flatnonzero(first >= np.float32(hint * _FAR_SHARE))
            if count <= near_cut.shape[0] < first.shape[0] // 2:
                far: np.ndarray = near_cut[smallest(-first[near_cut], count)]
                self._far_cut = float(first[far[-1]])
                return far
        far = smallest(-first, count)
        self._far_cut = float(first[far[-1]]) if count else None
        return far

    def swap_ins(self, first: np.ndarray, counts: np.ndarray, most: int) -> np.ndarray:
        """The first ``most`` of the points that may enter the list in a move that can lower
        the key, ordered by the cheap bound (then index); see ``_search.py``'s docstring."""
        far = self.farthest(first, min(_FAR_POINTS, self.n))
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
        # Whether ``most`` left some of them out (a round limited by the count then proves
        # no local optimum).
        self.cut_short = len(chosen) > most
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
                self.spend(move_kind(move))
                if (radius, at) < self.key:
                    self.accept(move, center_of, radius)
                    batch[0] = 1
                    return True
            position += len(chunk)
            batch[0] = min(2 * batch[0], self.widest)
        return False
