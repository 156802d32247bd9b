"""Opening more centers when the pipeline returns fewer than k and the intervals allow more.

The pipeline chooses among the prefixes of one farthest-first order; at large k the late
points of that order are outliers, and with privacy (L > 1) a center there must serve L
points far away, so the best prefix can be short (one Gaussian, n = 200,000, k = 400,
L = 125: 14 centers). Two ways to open more, chosen by L:

* L = 1: the farthest-first order goes on from the current centers: the point farthest
  from its nearest center opens, while its color is below its upper bound. The covering
  radius is the exact radius there and never grows by an add; O(n·d) per center.
* L > 1: the list is rebuilt for a target radius t: the centers whose L-th nearest point
  is within t stay (and those a color needs for its lower bound); then, while a point p lies
  farther than t from every center, a point q within t of p opens, the first of a few (the
  ones nearest to the centers already open) whose L-th nearest point is within t. A q that
  fails rules out every point closer to it than d_L(q) - t as well (by the triangle
  inequality their L-th distance exceeds t too). The exact radius of the new list is
  computed by the flow and the list is taken only when its key is smaller. Targets follow a
  bisection on a log scale between the largest failed target and the best radius, starting
  at half the radius; each costs O(k·n·d) plus one flow.
"""

from __future__ import annotations

import math

import numpy as np

from ._search import Search

# Rebuilt lists tried (each one flow), and points tried per uncovered point.
_TARGETS = 4
_TRIES = 6


def open_more(search: Search) -> None:
    """Open further centers where that lowers the exact key of the search's list."""
    if len(search.centers) >= search.k or (len(search.centers) + 1) * search.L > search.n:
        return
    if search.cover_is_exact:
        _continue_farthest_first(search)
    else:
        _rebuild_for_targets(search)


def _continue_farthest_first(search: Search) -> None:
    s = search
    first = s.assigned.copy()
    counts = s.color_counts()
    opened = 0
    rows = list(s.rows)
    while len(s.centers) < s.k and s.can_evaluate("candidate"):
        p = int(np.argmax(first))
        color = int(s.colors[p])
        if first[p] == 0 or counts[color] >= s.upper[color]:
            break  # every point is a center's, or the farthest one's color is full
        s.spend("open")
        row = s.distances_to(p)
        np.minimum(first, row, out=first)
        s.centers.append(p)
        rows.append(row)
        s.lth.append(np.float32(0.0))
        counts[color] += 1
        opened += 1
    if opened:
        s.rows = np.stack(rows)
        s.set_assignment(None, float(first.max()))
        s.report.opened += opened
        s.report.adds += opened


def _rebuild_for_targets(search: Search) -> None:
    s = search
    failed = 0.0
    target = s.radius / 2
    for _ in range(_TARGETS):
        if target <= 0 or not s.can_evaluate():
            return
        built = _rebuild(s, np.float32(target))
        if built is not None and sorted(built[0]) != sorted(s.centers):
            centers, rows = built
            [(center_of, radius, at)] = s.evaluate_lists([centers])
            s.spend("open")
            if (radius, at) < s.key:
                s.report.opened += max(0, len(centers) - len(s.centers))
                s.replace(centers, rows, center_of, radius)
            else:
                failed = target
        else:
            failed = target
        target = math.sqrt(failed * s.radius) if failed > 0 else s.radius / 2


def _rebuild(s: Search, target: np.float32) -> tuple[list[int], list[np.ndarray]] | None:
    """A list of at most k centers built for the target radius, or None when it misses an
    interval."""
    m = len(s.centers)
    lth = np.array(s.lth, dtype=np.float32)
    keep = [j for j in range(m) if lth[j] <= target]
    counts = np.bincount(s.colors[[s.centers[j] for j in keep]], minlength=len(s.lower))
    for j in sorted(set(range(m)) - set(keep), key=lambda j: (lth[j], j)):
        color = int(s.colors[s.centers[j]])
        if counts[color] < s.lower[color]:
            keep.append(j)
            counts[color] += 1
    keep.sort()
    centers = [s.centers[j] for j in keep]
    rows = [s.rows[j] for j in keep]  # views into the old rows, copied when taken
    first = (np.minimum.reduce(rows) if rows
             else np.full(s.n, np.inf, dtype=np.float32))
    is_center = np.zeros(s.n, dtype=bool)
    is_center[centers] = True
    too_sparse = np.zeros(s.n, dtype=bool)  # points known to have d_L > target
    unreachable = np.zeros(s.n, dtype=bool)  # points no admissible center covers
    # Every step opens a center or gives up on a point; the points given up on are capped
    # at k, since the radius is then beyond the target anyway.
    for _ in range(2 * s.k + _TRIES):
        if len(centers) >= s.k or (len(centers) + 1) * s.L > s.n:
            break
        if not s.deadline.fits("candidate"):
            break
        score = np.where(unreachable, -np.inf, first)
        p = int(np.argmax(score))
        if score[p] <= target:
            break
        dp = s.distances_to(p)
        room = counts < s.upper
        ball = np.flatnonzero((dp <= target) & room[s.colors] & ~too_sparse & ~is_center)
        for q in ball[np.lexsort((ball, first[ball]))][:_TRIES].tolist():
            dq = s.distances_to(q)
            lq = s.lth_nearest(dq)
            if lq <= target:
                centers.append(q)
                rows.append(dq)
                is_center[q] = True
                counts[s.colors[q]] += 1
                np.minimum(first, dq, out=first)
                break
            too_sparse |= dq < lq - target
            too_sparse[q] = True
        else:
            unreachable[p] = True
    if np.any(counts < s.lower) or not centers:
        return None
    return centers, rows
