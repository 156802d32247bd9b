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

The state a search keeps and its invariants (the list, its rows and assignment, the
bounds of the single moves, the exact evaluation) are ``_search_state.py``'s; the
records it hands around (moves, the report, the deadline, nearest centers) are
``_search_records.py``'s. Every visited list meets the problem, and the result is
never worse than the start.

Cost and determinism: the passes over the points are native (``lomvar_ml._native``'s search
kernels). A round costs O(n) for the nearest centers after a swap (plus O(m) for each point
that had the replaced center nearest and has the new one behind its second, or had it
second and has the new one farther; O(m·n) after other moves) and O(s·n)
for the bound (the far points' rows come from a small cache, O(n·d) each when missing), plus
O(n·(d + 1)) per candidate evaluated and the exact calls. ``evaluations`` (a count per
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
import time
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _native
from ._search_records import Groups, Move, move_kind, move_order, nearest_three
from ._search_state import SearchState

# Candidates evaluated in full before their moves go to the flow (L > 1), and the most
# candidates of one round there (their moves are judged by flows, which the count limits).
_GROUP = 8
_FLOW_CANDIDATES = 64
# Candidates judged per call where Hall's condition gives the radii (every point passing
# the cheap bound is one).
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


class Search(SearchState):
    """One local search: the rounds of single moves and of pair swaps, and the descent over
    them, on the state of :class:`lomvar_ml._search_state.SearchState`."""

    # -- rounds of single moves --------------------------------------------------------------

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
            if self.cover_round(candidates, first, second, groups, counts):
                return True
            # Every candidate the count left was judged without a better move: the count,
            # not a local optimum, ended the search when it left some out.
            if self.cut_short and self.report.stopped_by == "local optimum":
                self.report.stopped_by = "candidate count"
            return False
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
                if self.try_exact(sorted(pending, key=move_order), batch):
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
        taken = np.empty(self.n, dtype=np.float32)  # the found candidate's row
        for start in range(0, len(candidates), size):
            if not self.can_evaluate("candidate"):
                return False
            began = time.perf_counter()
            chunk = candidates[start:start + size]
            spent, found, i, j, low, count = _native.cover_search(
                self.columns, chunk.tolist(), allowed[start:start + len(chunk)].ravel(), first,
                second, labels, radius, self.at, self.evaluations_left,
                thread_count=self.thread_count, row=taken)
            if spent:
                self.spend("swap", spent)
                self.deadline.took("candidate", (time.perf_counter() - began) / spent)
            if found == 1:
                q = int(chunk[i])
                move = Move(low, start + i, () if j < 0 else (j,), (q,))
                self.last_row = (q, taken)  # the new center's row, not computed again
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
                move = min(moves, key=move_order)
                self.spend(move_kind(move))
                self.accept(move, None, move.bound)
                return True
            if self.at > 1:
                if start == 0:
                    plateau += [mv for mv in removals if mv.bound == radius]
                level = np.flatnonzero((radii == radius).any(axis=1))
                plateau += self._hall_moves(chunk, start, radii, level,
                                            lambda bound: bool(bound == radius))
        return bool(plateau) and self.try_exact(sorted(plateau, key=move_order), batch)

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
