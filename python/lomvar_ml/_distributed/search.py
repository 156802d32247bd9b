"""The exact private radius of several center lists at once, in a few passes over the data.

For a center list (a *problem*) the private radius is the smallest candidate distance r
(a distance between a point and one of the centers) at which the type table admits a
private assignment (`flow.feasible`); feasibility only grows with r. It is at least the
covering radius (the largest distance of a point to its nearest center, itself a
candidate) and at most the largest candidate. The search keeps, per problem, a bracket
(lo, hi): lo tested infeasible (or below the covering radius), hi feasible.

One pass evaluates for every unsettled problem a few thresholds inside its bracket and,
for the sub-intervals expected to hold few candidates, a *window*: the candidate edges
strictly inside, grouped by point with the point's type at the window's left end. A
window whose left end is infeasible and whose right end is feasible settles the problem
on the client without another pass: the types at any r inside follow from the table at
the left end and the edges up to r, so a bisection over the window's edge distances
finds the exact answer. A window with too many edges returns a sketch of its distances
instead, and the next pass places its thresholds by that sketch.

The first thresholds come from a fixed sample of points (every stride-th point, at most
SAMPLE_SIZE of them): the client runs the same search on the sample with counts scaled
by the stride, and places thresholds around that estimate. Client state: per problem a
bracket, the sample's distances, the tables at the bracket's ends and at most
WINDOW_CAP edges per window; nothing grows with n.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import _native
from . import flow, kernels
from .kernels import Array

SAMPLE_SIZE = 1 << 15
WINDOW_CAP = 20_000
SKETCH_SIZE = 64
MAX_THRESHOLDS = 12
MAX_PASSES = 60
# First thresholds: the sample's estimate and these many windows' widths around it.
FIRST_OFFSETS = (-1, 0, 1)


@dataclass
class Problem:
    cset: Array                      # (m, d) float32 coordinates of the centers
    m: int
    L: int
    sample_rows: Array               # (m, S) distances of the sample points
    cov: float | None = None         # covering radius (a candidate, a lower bound)
    top: float | None = None         # largest candidate (always feasible)
    lo: float | None = None
    lo_table: tuple[Any, ...] | None = None
    hi: float = float("inf")         # always given: the largest candidate at first
    answer: float | None = None
    sketch: tuple[Array, Array] | None = None  # sketch of the candidates strictly inside (lo, hi)
    passes: int = 0
    pruned: bool = False             # cannot be the smallest of its batch: left unsettled


def _feasible(p: Problem, table: tuple[Any, ...]) -> bool:
    return flow.feasible(table, p.m, p.L)


def _scaled_table(rows: Array, t: Any, weight: int) -> tuple[Array, Array]:
    """The sample's table at t, counts scaled, in the native kernel's order: an empty type,
    if any, is put first (where `flow.feasible` looks for it); nothing else needs the
    table sorted, and sorting types of many words costs more than the table itself."""
    m = rows.shape[0]
    types_b, counts_b = _native.type_tables(np.ascontiguousarray(rows, dtype=np.float32),
                                            np.asarray([t], dtype=np.float32), None)[0]
    words = np.frombuffer(types_b, dtype=np.uint64).reshape(-1, kernels.words(m))
    counts = np.frombuffer(counts_b, dtype=np.int64) * weight
    empty = np.flatnonzero(~words.any(axis=1))
    if empty.size:
        order = np.concatenate([empty, np.flatnonzero(words.any(axis=1))])
        words, counts = words[order], counts[order]
    return kernels.as_types(words, m), counts.astype(np.int64)


def _sample_estimate(p: Problem, values: Array, weight: int, lo: int = 0) -> int | None:
    """Smallest sample candidate at which the sample, its counts scaled, is feasible (the
    candidates below lo known infeasible)."""
    hi = values.size - 1
    if hi < 0:
        return None
    while lo < hi:
        mid = (lo + hi) // 2
        if flow.feasible(_scaled_table(p.sample_rows, values[mid], weight), p.m, p.L):
            hi = mid
        else:
            lo = mid + 1
    return lo


def _inside(values: Array, lo: float | None, hi: float) -> Array:
    a = -np.inf if lo is None else lo
    return values[(values > a) & (values < hi)]


def _smallest_distinct(values: Array, need: int) -> tuple[Array, bool]:
    """The smallest distinct values, ascending, at least need of them where there are so
    many: (values, whether they are all the distinct values). The smallest t entries hold
    every copy of each value below their largest, so their distinct values begin the
    distinct values of the whole; no sort of the whole unless they are few."""
    take = max(1, need)
    while take < values.size:
        head = np.unique(np.partition(values, take)[:take + 1])
        if head.size >= need:
            return head, False
        take *= 4
    return np.unique(values), True


def _first_thresholds(p: Problem, n: int, S: int) -> list[float]:
    """Thresholds around the sample's estimate, spaced wider away from it."""
    weight = max(1, round(n / S))
    g = max(1, WINDOW_CAP // (2 * weight))  # sample candidates per window
    values = p.sample_rows.ravel()  # the candidates in range, then their distinct values
    values = values[(values >= (p.cov if p.cov is not None else -np.inf)) & (values < p.hi)]
    # The estimate is mostly the smallest candidate: that one is tried on the smallest
    # distinct values alone (all a first request needs then); otherwise the search runs
    # over all of them. Either way the estimate is the smallest feasible candidate.
    head, whole = _smallest_distinct(values, g + 1)
    i0: int | None
    if head.size and flow.feasible(_scaled_table(p.sample_rows, head[0], weight), p.m, p.L):
        values, i0 = head, 0  # the head holds more than g values, or all of them
    else:
        values = head if whole else np.unique(values)
        i0 = _sample_estimate(p, values, weight, lo=min(1, values.size - 1)) if values.size else None
    chosen = set()
    if p.cov is not None:
        chosen.add(float(p.cov))
    if p.cov is not None and i0 is not None and values[i0] <= p.cov:
        return [float(p.cov)]  # the sample admits the covering radius: check it alone first
    if i0 is not None:
        for off in FIRST_OFFSETS:
            j = min(max(i0 + off * g, 0), values.size - 1)
            chosen.add(float(values[j]))
    return sorted(chosen)


def _even_thresholds(values: Array, weights: Array, lo: float | None, hi: float, q: int) -> list[float]:
    a = -np.inf if lo is None else lo
    keep = (values > a) & (values < hi)
    values, weights = values[keep], weights[keep]
    if values.size == 0:
        return []
    if values.size <= q:
        return sorted({float(v) for v in values})
    cum = np.cumsum(weights)
    targets = (np.arange(q) + 0.5) * cum[-1] / q
    idx = np.minimum(np.searchsorted(cum, targets), values.size - 1)
    return sorted({float(values[i]) for i in idx})


def _estimate(p: Problem, a: float, b: float, n: int, S: int) -> float:
    """Expected number of candidates strictly inside (a, b)."""
    if p.sketch is not None:
        v, w = p.sketch
        return float(w[(v > a) & (v < b)].sum())
    inside = np.count_nonzero((p.sample_rows > a) & (p.sample_rows < b))
    return inside * n / S + (0 if S >= n else n / S)


def plan(p: Problem, n: int, S: int) -> dict[str, Any]:
    """The request of one unsettled problem for the next pass."""
    if p.passes == 0:
        ts = _first_thresholds(p, n, S)
    elif p.sketch is not None:
        ts = _even_thresholds(p.sketch[0], p.sketch[1], p.lo, p.hi, MAX_THRESHOLDS)
    else:
        vals = _inside(np.unique(p.sample_rows.ravel()), p.lo, p.hi)
        ts = _even_thresholds(vals, np.ones(vals.size), p.lo, p.hi, MAX_THRESHOLDS)
    if p.cov is not None and p.lo is None:
        ts = sorted(set(ts) | {float(p.cov)})
    ts = [t for t in ts if (p.lo is None or t > p.lo) and t < p.hi]
    if p.lo is not None:
        ts = [p.lo] + ts
    bounds = ts + [p.hi]
    windows = []
    for a, b in zip(bounds[:-1], bounds[1:]):
        if (p.lo is not None or a >= (p.cov if p.cov is not None else np.inf)) and \
                _estimate(p, a, b, n, S) <= WINDOW_CAP:
            windows.append((a, b))
    if p.passes == 0 and p.cov is not None and ts == [float(p.cov)]:
        windows = []  # a check of the covering radius alone: one table, no edges
    if not windows and p.lo is not None and len(ts) == 1:
        windows.append((p.lo, p.hi))  # no estimate inside: ask the data itself
    return {"cset": p.cset, "m": p.m, "thresholds": np.asarray(ts, dtype=np.float32),
            "windows": [(np.float32(a), np.float32(b)) for a, b in windows],
            "cap": WINDOW_CAP, "s": SKETCH_SIZE, "type_cap": kernels.TYPE_CAP}


def settle_window(p: Problem, table_a: tuple[Any, ...], events: tuple[Array, ...], b: float) -> float:
    """Smallest feasible r among the window's edge distances, else b.

    The table at r is the table at the window's left end with the points that gained a
    center by r moved to their new types. The left table is merged with the event
    points' old types once; per step only the moved points are touched, and their new
    types enter as entries of count one beside the merged ones (feasibility depends on
    the multiset of types, so an entry split in several changes nothing)."""
    masks_a, pt, bit, dist = events
    types_a, counts_a = kernels.as_sparse(table_a)
    values = np.unique(dist)
    words_a = kernels.type_words(masks_a, p.m)
    merged, inverse = np.unique(np.concatenate([types_a, masks_a]), return_inverse=True)
    inverse = inverse.ravel()
    base = np.zeros(merged.size, dtype=np.int64)
    np.add.at(base, inverse[: types_a.size], np.asarray(counts_a, dtype=np.int64))
    old_at = inverse[types_a.size:]
    pt = pt.astype(np.int64)
    bit = bit.astype(np.int64)

    def table_at(v: Any) -> tuple[Array, Array]:
        sel = dist <= v
        moved, slot = np.unique(pt[sel], return_inverse=True)
        new = words_a[moved].copy()
        bits = bit[sel]
        np.bitwise_or.at(new, (slot.ravel(), bits // 64), np.uint64(1) << (bits % 64).astype(np.uint64))
        counts = base.copy()
        np.subtract.at(counts, old_at[moved], 1)
        return (np.concatenate([merged, kernels.as_types(new, p.m)]),
                np.concatenate([counts, np.ones(moved.size, dtype=np.int64)]))

    # The right end is mostly the answer (the thresholds are candidates placed around the
    # estimate): the largest distance inside is tried first, one flow where a bisection
    # takes one per halving.
    if values.size == 0 or not flow.feasible(table_at(values[-1]), p.m, p.L):
        return float(b)
    lo, hi = 0, values.size - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if flow.feasible(table_at(values[mid]), p.m, p.L):
            hi = mid
        else:
            lo = mid + 1
    return float(values[lo])


def absorb(p: Problem, req: dict[str, Any], result: dict[str, Any]) -> None:
    """Update a problem with the merged results of its request."""
    p.passes += 1
    ts = [float(t) for t in req["thresholds"]]
    tables = dict(zip(ts, result["tables"]))
    feas = {t: _feasible(p, tab) for t, tab in tables.items()}
    for t in ts:  # feasibility is monotone: the bracket is the last infeasible, first feasible
        if feas[t]:
            if t < p.hi:
                p.hi = t
            break
        if p.lo is None or t > p.lo:
            p.lo, p.lo_table = t, tables[t]
    if p.cov is not None and feas.get(float(p.cov)):
        p.answer = float(p.cov)
        return
    if p.lo is None:
        return
    p.sketch = None
    for (a, b), win in zip(req["windows"], result["windows"]):
        if float(a) == p.lo and float(b) == p.hi:
            if win["count"] == 0:
                p.answer = p.hi
            elif win["events"] is not None:
                p.answer = settle_window(p, tables[p.lo], win["events"], p.hi)
            else:
                p.sketch = win["sketch"]
            return
        if float(a) <= p.lo and float(b) >= p.hi and win["count"] > 0:
            p.sketch = win["sketch"]
