"""A fair-range k-center heuristic of our own, the peer of bench_quality.py's ``peers`` part.

The problem it solves is the one of the shared data sets there: L = 1 (no privacy), at
most k centers, and per color c between a_c and b_c of them; minimise the covering radius
(the largest distance from a point to its nearest center). It knows nothing of lomvar_ml's
search and shares only the distance kernel (``lomvar_ml._native.point_distances``, the
engine's single-precision sums), so both radii are measured the same way. Three steps:

1. Farthest-first over all points from point 0, ignoring colors: k points g_1..g_k
   (the classic 2-approximation of plain k-center).
2. Repair of the color counts by a bipartite matching: slot i (for g_i) takes a color c at
   cost D[i, c], the distance from g_i to the nearest point of color c; the colors are
   columns with a_c required and b_c - a_c optional copies. The smallest threshold t for
   which a matching of the slots with every cost at most t fills every required copy is
   found by bisection over the values of D (each test one rectangular assignment,
   scipy's linear_sum_assignment), and among those matchings the one of the smallest sum is
   taken; g_i is replaced by the nearest point of its color not already chosen.
3. Swaps that keep every count in its range: while the key (radius, points at the radius)
   improves, the point p farthest from its center is looked at; each of the
   ``CANDIDATES`` points nearest to p may replace each center whose color allows it, and the
   best such swap (smallest key, ties to the smaller center position, then the nearer
   candidate) is taken; at most ``MAX_SWAPS`` swaps. A swap's radius comes from each
   point's nearest and second-nearest center in O(n + k).

Cost: O(k·n·d) for steps 1 and 2 (the k distance rows and the nearest point of every color
to every g_i), then per swap O(CANDIDATES·(n·d + n + k)).
"""

import numpy as np
from scipy.optimize import linear_sum_assignment

from lomvar_ml import _native as native

CANDIDATES = 24
MAX_SWAPS = 200


def rows_of(columns, points):
    flat = native.point_distances(columns, [int(p) for p in points])
    return np.frombuffer(flat, dtype=np.float32).reshape(len(points), columns.shape[1])


def farthest_first(columns, k):
    n = columns.shape[1]
    chosen = [0]
    first = rows_of(columns, [0])[0].copy()
    while len(chosen) < min(k, n):
        p = int(np.argmax(first))
        if first[p] <= 0:
            break
        chosen.append(p)
        np.minimum(first, rows_of(columns, [p])[0], out=first)
    return chosen


def _matching(D, lower, upper, t):
    """Columns per slot of the min-sum matching with every cost <= t that fills every
    required copy, or None."""
    k, colors = D.shape
    copies = [c for c in range(colors) for _ in range(upper[c])]
    required = np.array([j < lower[c] for c in range(colors) for j in range(upper[c])])
    if not copies:
        return None
    cost = D[:, copies].astype(np.float64)
    big = 1.0 + 2.0 * float(np.max(D)) * k
    allowed = cost <= t
    cost = np.where(allowed, cost, 4 * big * k)
    cost = cost - np.where(required, big, 0.0)[None, :]
    rows, cols = linear_sum_assignment(cost)
    if not np.all(allowed[rows, cols]) or required.sum() > np.count_nonzero(required[cols]):
        return None
    return {int(r): copies[int(c)] for r, c in zip(rows, cols, strict=True)}


def repair(columns, colors, guess, lower, upper):
    """Step 2: the fair list from the farthest-first points ``guess``."""
    rows = rows_of(columns, guess)
    palette = len(lower)
    D = np.empty((len(guess), palette), dtype=np.float32)
    near = []
    for c in range(palette):
        members = np.flatnonzero(colors == c)
        order = np.argsort(rows[:, members], axis=1, kind="stable")[:, :len(guess) + 1]
        near.append(members[order])  # per slot the nearest points of color c
        D[:, c] = rows[np.arange(len(guess)), near[c][:, 0]] if members.size else np.inf
    values = np.unique(D[np.isfinite(D)])
    lo, hi, best = 0, len(values) - 1, None
    while lo <= hi:
        mid = (lo + hi) // 2
        found = _matching(D, lower, upper, values[mid])
        if found is not None:
            best, hi = found, mid - 1
        else:
            lo = mid + 1
    if best is None:
        raise ValueError("no fair list: the ranges cannot be met")
    centers = []
    for slot in sorted(best):
        c = best[slot]
        centers.append(next(int(p) for p in near[c][slot] if int(p) not in centers))
    return centers


def _state(rows):
    order = np.argsort(rows, axis=0, kind="stable")
    nearest = order[0]
    idx = np.arange(rows.shape[1])
    first = rows[nearest, idx]
    second = rows[order[1], idx] if rows.shape[0] > 1 else np.full_like(first, np.inf)
    return nearest, first, second


def _key(values):
    radius = values.max()
    return float(radius), int(np.count_nonzero(values >= radius))


def swaps(columns, colors, centers, lower, upper):
    """Step 3: best swaps at the farthest point while the key improves."""
    centers = list(centers)
    rows = rows_of(columns, centers).copy()
    k = len(centers)
    for _ in range(MAX_SWAPS):
        nearest, first, second = _state(rows)
        key = _key(first)
        p = int(np.argmax(first))
        counts = np.bincount(colors[centers], minlength=len(lower))
        row_p = rows_of(columns, [p])[0]
        taken = set(centers)
        near = [int(q) for q in np.argsort(row_p, kind="stable")[:CANDIDATES + k]
                if int(q) not in taken][:CANDIDATES]
        best = None
        by_center = np.argsort(nearest, kind="stable")
        starts = np.searchsorted(nearest[by_center], np.arange(k))
        filled = np.bincount(nearest, minlength=k) > 0

        def group_max(values):
            top = np.full(k, -np.inf, dtype=np.float32)
            top[filled] = np.maximum.reduceat(values[by_center], starts[filled])
            return top

        for rank, q in enumerate(near):
            cq = int(colors[q])
            d_q = rows_of(columns, [q])[0]
            kept = np.minimum(first, d_q)   # points whose center stays
            moved = np.minimum(second, d_q)  # points whose center is the one swapped out
            # Per center j: the largest kept value over the points of other centers.
            top_kept = group_max(kept)
            top_moved = group_max(moved)
            ordered = np.sort(top_kept)
            for j in range(k):
                cj = int(colors[centers[j]])
                if cj != cq and (counts[cj] - 1 < lower[cj] or counts[cq] + 1 > upper[cq]):
                    continue
                others = ordered[-1] if top_kept[j] < ordered[-1] else (
                    ordered[-2] if k > 1 else -np.inf)
                radius = max(float(others), float(top_moved[j]))
                if radius > key[0] or (best is not None and radius > best[0][0]):
                    continue
                values = np.where(nearest == j, moved, kept)
                candidate = (_key(values), j, rank)
                if candidate[0] < key and (best is None or candidate < best):
                    best = (candidate[0], j, rank, q, d_q)
        if best is None:
            break
        _, j, _, q, d_q = best
        centers[j] = q
        rows[j] = d_q
    return centers


def covering_radius(columns, centers):
    return float(rows_of(columns, centers).min(axis=0).max())


def solve(data, colors, k, intervals):
    """(centers, covering radius) of the peer heuristic on float32 points (n, d)."""
    columns = np.ascontiguousarray(np.asarray(data, dtype=np.float32).T)
    colors = np.asarray(colors, dtype=np.int64)
    palette = max(len(intervals), int(colors.max()) + 1)
    lower = np.zeros(palette, dtype=np.int64)
    upper = np.full(palette, k, dtype=np.int64)
    for c, (a, b) in enumerate(intervals):
        lower[c], upper[c] = a, b
    upper = np.minimum(upper, np.bincount(colors, minlength=palette))
    centers = repair(columns, colors, farthest_first(columns, k), lower, upper)
    centers = swaps(columns, colors, centers, lower, upper)
    return centers, covering_radius(columns, centers)
