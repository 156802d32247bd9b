"""The records and helpers of the local search (``_search.py``): the moves, the report, the
shared deadline, and the nearest centers of every point with their per-center summaries.

Nearest centers: from the (m, n) single-precision rows of distances from the m centers to
the n points, every point's nearest and second (and third) nearest distance and position,
ties always to the earlier position, so that the values are those of a scan over the rows in
order. ``nearest_state`` is native (``_native.nearest_two``): O(m·n), or after one row
changed O(n) plus O(m) for each point whose new pair from that row cannot be told from the
pair it keeps.
``Groups`` gives per-center maxima and counts of point values in O(n), after an order of the
points by center made once, on first use.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from . import _native


class Move(NamedTuple):
    """Centers at positions ``out`` are replaced by the points ``into`` pairwise; extra points
    are appended, extra positions removed. ``bound`` is a lower bound on the new radius (the
    exact radius when L = 1), ``rank`` orders moves of equal bound."""

    bound: float
    rank: int
    out: tuple[int, ...]
    into: tuple[int, ...]


def move_order(move: Move) -> tuple[float, int, tuple[int, ...]]:
    """The order in which moves toward single points go to the flow."""
    return (move.bound, move.rank, move.out)


def move_kind(move: Move) -> str:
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
                  previous: tuple[np.ndarray, ...] | None = None, *,
                  in_place: bool = False) -> tuple[np.ndarray, ...]:
    """(first, second distance, position of the nearest, of the second) per point, ties to
    the earlier position, from the (m, n) float32 rows. With ``changed`` and the
    ``previous`` state of the same rows before row ``changed`` was replaced, only the points
    the new row can change are looked at (``_native.nearest_two``); ``in_place`` then
    updates previous's own (writable) arrays instead of copying them."""
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    if changed is None or previous is None:
        parts = _native.nearest_two(rows)
    else:
        first, second, nearest, runner = previous
        parts = _native.nearest_two(rows, (changed, first, second, nearest, runner),
                                    in_place=in_place)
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
