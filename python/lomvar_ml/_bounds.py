"""A proven lower bound on the optimal radius, and the gap of a result to it.

The problem: choose at most k of the n points as centers and assign every point to one of
them so that every center serves at least L points and, per color c, the number of centers
of color c lies in [a_c, b_c]; r* is the smallest radius any such solution has. Every bound
below holds for every solution, so it holds for r*:

* Packing. No solution has more than k' = min(k, n // L, sum of the b_c) centers. Among any
  k' + 1 points two share a center, so 2 r* >= their smallest pairwise distance. The points
  come from farthest-first (insertion distances never grow, so the last one is the smallest
  pairwise distance), over all points while k' + 1 passes are cheap, else over a fixed
  sample of them (still points of the instance, so still valid).
* Privacy and allowed centers. For any point p, its center c is allowed (b of c's color is
  positive) and serves L points within r*, so r* >= B(p) = min over allowed c of
  max(d(p, c), d_L(c)), d_L(c) the distance from c to its L-th nearest point (c itself
  counts). The triangle inequality gives d_L(c) >= d_L(p) - d(p, c), a bound for every c
  at the cost of one pass from p; a best-first search computes the exact d_L(c) (one pass
  each) only for the few c whose cheap bound is smallest, and the first c left unexamined
  bounds the rest. With L = 1 every d_L is 0 and B(p) is p's distance to the allowed
  points. The probes p are the points farthest from their centers in the result, those
  centers, and the first farthest-first points: the isolated ones, where B(p) is largest.
* Rare colors. A color with a_c >= 1 has a center among its points: with few of them,
  r* >= min over its points q of d_L(q), one pass each.

The bound must hold for the radius the user sees, float64 on the caller's X, while the
engine's kernels (lomvar_ml._native: farthest-first, rows of distances, many threads) work
in float32 on the centred data. Farthest-first only chooses the points; their pairwise
distances are then computed in float64. Every other float32 distance enters through a safe
float64 interval (``_Engine.low``/``high``: the float32 roundings of the coordinates and of
the sum), and the final value is shrunk by a few float64 roundings per coordinate, which
covers the inexact triangle inequality of computed distances.

Cost: the packing's k' + 1 engine passes (at most ``_PACKING_PASSES`` over all points; a
fixed sample beyond), one row per probe and per exactly examined center (at most
``_EXACT_ROWS`` over all probes), O(k'^2 d) float64 for the pairwise distances; no n x n
matrix is formed.
"""

from __future__ import annotations

import math
import time
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped, unused-ignore]

from . import _native
from ._logging import logger

# Rows per block of a float64 pass: the temporaries of a block stay in the cache.
_BLOCK_ROWS = 1 << 14
# How many points farthest from their centers are probed, and how many farthest-first ones;
# half as many beyond _MANY_POINTS, where a probe's row costs a few percent of a fit.
_FAR_PROBES = 4
_SPREAD_PROBES = 4
_MANY_POINTS = 100_000
# A color with at most this many points gets the rare-color bound.
_RARE_COLOR = 16
# Farthest-first passes over all points the packing may make; beyond, it runs on a sample.
_PACKING_PASSES = 256
# Exact L-th nearest distances over all probes, and float32 values one batch of rows may
# hold.
_EXACT_ROWS = 16
_ROW_VALUES = 1 << 24
_U32 = 2.0 ** -24  # float32's unit roundoff


@dataclass
class LowerBound:
    """A proven lower bound on the optimal radius and the bound that gave it."""

    value: float
    source: str  # "packing", "privacy", "allowed centers", "rare color", "exact", "none"


def distances_from(X: np.ndarray, q: int) -> np.ndarray:
    """Distances from point q to every point, in float64, summed as the radius is."""
    n = X.shape[0]
    out = np.empty(n, dtype=np.float64)
    row = X[q]
    for start in range(0, n, _BLOCK_ROWS):
        diff = X[start:start + _BLOCK_ROWS] - row
        np.sqrt(np.einsum("ij,ij->i", diff, diff), out=out[start:start + _BLOCK_ROWS])
    return out


def effective_k(n: int, k: int, L: int, intervals: Sequence[tuple[int, int]]) -> int:
    """The most centers any solution can have: k, n // L, and the sum of the upper bounds
    (``intervals`` holds one pair per color)."""
    most = min(k, n // max(L, 1))
    if intervals:
        most = min(most, sum(int(b) for _, b in intervals))
    return most


class _Engine:
    """The engine's float32 distances on its space, and safe float64 bounds of the distances
    the estimator computes on X.

    The space holds X centred in float64 and rounded to float32: each coordinate moves by at
    most 2^-24 of its centred value (plus a float64 rounding), so a point moves by at most
    2^-24 R, R the norm of the centred bounding box's farthest corner, and a distance by
    twice that. The float32 sum of
    d squares and the square root add at most about (d + 5) / 2 roundings relative. ``low``
    and ``high`` apply twice both, so low(d32) <= d64 <= high(d32)."""

    def __init__(self, space: _native.Space, data: np.ndarray, thread_count: int) -> None:
        self.space, self.thread_count = space, thread_count
        self.n = int(data.shape[0])
        # The bounding box's corner bounds every centred norm, in one cheap pass.
        corner = np.abs(data).max(axis=0, initial=0.0).astype(np.float64)
        radius = float(np.sqrt(np.dot(corner, corner)))
        self.relative = 2.0 * (data.shape[1] + 8) * _U32
        self.absolute = 4.0 * _U32 * radius * (1.0 + 1e-6)

    def low(self, values: np.ndarray | float) -> Any:
        return np.maximum(np.asarray(values, dtype=np.float64) * (1.0 - self.relative)
                          - self.absolute, 0.0)

    def high(self, values: np.ndarray | float) -> Any:
        return np.asarray(values, dtype=np.float64) * (1.0 + self.relative) + self.absolute

    def rows(self, points: Sequence[int]) -> np.ndarray:
        """(len(points), n) float32: the engine's distances from each point to every point."""
        flat = _native.distance_rows(self.space, list(points), thread_count=self.thread_count)
        return np.frombuffer(flat, dtype=np.float32).reshape(len(points), self.n)

    def lth(self, points: Sequence[int], L: int) -> np.ndarray:
        """Lower bounds of the float64 L-th nearest distance of each point."""
        out = np.empty(len(points), dtype=np.float64)
        per_batch = max(1, _ROW_VALUES // max(1, self.n))
        for start in range(0, len(points), per_batch):
            rows = self.rows(points[start:start + per_batch])
            out[start:start + rows.shape[0]] = self.low(
                np.partition(rows, L - 1, axis=1)[:, L - 1])
        return out


def _packing(X: np.ndarray, engine: _Engine, colors: np.ndarray, count: int
             ) -> tuple[np.ndarray, float]:
    """(the farthest-first points, half their smallest float64 pairwise distance)."""
    n = X.shape[0]
    picked = np.arange(n)
    if count > _PACKING_PASSES:
        # A fixed sample, so the passes cost about _PACKING_PASSES over all points.
        size = max(count, _PACKING_PASSES * n // count)
        if size < n:
            picked = np.sort(np.random.default_rng(0).choice(n, size=size, replace=False))
    if picked.shape[0] == n:
        chosen = np.frombuffer(_native.farthest_first(engine.space, count,
                                                      thread_count=engine.thread_count),
                               dtype=np.uint64).astype(np.intp)
    else:
        sub = _native.Space(np.ascontiguousarray(engine_data(X[picked])), colors[picked])
        chosen = picked[np.frombuffer(_native.farthest_first(
            sub, count, thread_count=engine.thread_count), dtype=np.uint64).astype(np.intp)]
    points = X[chosen]
    smallest = math.inf
    for i in range(points.shape[0] - 1):
        diff = points[i + 1:] - points[i]
        smallest = min(smallest, float(np.sqrt(np.einsum("ij,ij->i", diff, diff).min())))
    return chosen, 0.5 * smallest


def engine_data(X: np.ndarray) -> np.ndarray:
    """The engine's float32 coordinates of X (centred in float64)."""
    from ._validation import engine_coordinates

    return engine_coordinates(X)[0]


def _privacy_at(engine: _Engine, p: int, row: np.ndarray, L: int, allowed: np.ndarray,
                exact: int, known: float) -> tuple[float, int]:
    """A lower bound of B(p) = min over allowed c of max(d(p, c), d_L(c)) from p's float32
    row; at most ``exact`` exact d_L(c) are computed, best-first by the cheap bound
    max(d(p, c), d_L(p) - d(p, c)), so the result is exact when the search ends before. When
    B(p) cannot beat the ``known`` bound (it is at most d_L(p), or too many c would need
    examining), 0 is returned. The second value is the number of exact d_L computed."""
    own = float(engine.low(np.partition(row, L - 1)[L - 1])) if L > 1 else 0.0
    if L > 1:
        if allowed[p] and own <= known:
            return 0.0, 0
        # B(p) > known needs every c whose cheap bound is at most known examined; when
        # there are more than may be, p cannot help. The count is a float32 screen on the
        # row (cheap <= known where low(row) <= known and high(row) >= own - known), so it
        # only decides whether to look, never what the bound is.
        near = np.float32((known + engine.absolute) / (1.0 - engine.relative))
        far = np.float32((own - known - engine.absolute) / (1.0 + engine.relative))
        if np.count_nonzero((row <= near) & (row >= far)) > 2 * exact:
            return 0.0, 0
    low = engine.low(row)
    cheap = np.maximum(low, own - engine.high(row))
    cheap[~allowed] = np.inf
    if L <= 1:
        return float(cheap.min()), 0  # every d_L is 0: the cheap bound is the value
    best = own if allowed[p] else math.inf  # c = p: its cheap bound is its value
    open_ = np.flatnonzero(cheap < best)
    open_ = open_[np.argsort(cheap[open_], kind="stable")][:exact + 1]
    examined = open_[:exact]
    lth = engine.lth(examined.tolist(), L) if examined.size else np.zeros(0)
    for position, c in enumerate(open_.tolist()):
        if cheap[c] >= best:
            return best, examined.shape[0]
        if position == examined.shape[0]:
            # every c left is at least this
            return min(best, float(cheap[c])), examined.shape[0]
        best = min(best, max(float(low[c]), float(lth[position])))
    return best, examined.shape[0]


def lower_bound(X: np.ndarray, colors: np.ndarray, k: int, L: int,
                intervals: Sequence[tuple[int, int]], assigned: np.ndarray | None = None,
                center_of: np.ndarray | None = None, *, space: _native.Space | None = None,
                data: np.ndarray | None = None, thread_count: int = 0) -> LowerBound:
    """A proven lower bound on the optimal radius (see the module docstring).

    ``X`` is the caller's float64 (n, d) data, ``colors`` the color codes, ``intervals`` one
    (a, b) per color, ``assigned`` the distance of every point to its center in a known
    solution and ``center_of`` that center (the points farthest from their centers and
    those centers are probed), or None. ``space`` and ``data`` are
    the engine's space of X and its float32 coordinates (made here when None).
    """
    n, d = X.shape
    if n == 0:
        return LowerBound(0.0, "none")
    colors = np.asarray(colors, dtype=np.int64)
    if data is None:
        data = engine_data(X)
    if space is None:
        space = _native.Space(data, colors)
    engine = _Engine(space, data, thread_count)
    found = [(0.0, "none")]

    # Packing over the most centers any solution can have, plus one.
    count = effective_k(n, k, L, intervals) + 1
    spread = np.zeros(0, dtype=np.intp)
    if count <= n:
        spread, value = _packing(X, engine, colors, count)
        found.append((value, "packing"))

    # Privacy and allowed centers at the probes.
    allowed = (np.array([b > 0 for _, b in intervals], dtype=bool)[colors] if intervals
               else np.ones(n, dtype=bool))
    if L > 1 or not allowed.all():
        probes: list[int] = []
        fewer = 2 if n > _MANY_POINTS else 1
        if assigned is not None and assigned.shape[0] == n:
            count_far = min(_FAR_PROBES // fewer, n)
            far = np.argpartition(-assigned, count_far - 1)[:count_far]
            far = far[np.lexsort((far, -assigned[far]))]
            probes.extend(far.tolist())
            if center_of is not None:
                # An isolated point that became a center gathers its L points from afar.
                probes.extend(np.asarray(center_of)[far].tolist())
        probes.extend(spread[:_SPREAD_PROBES // fewer].tolist())
        probes = list(dict.fromkeys(probes)) or [0]
        # One budget of exact d_L for all probes together.
        exact = max(1, min(_EXACT_ROWS, _ROW_VALUES // max(1, n)))
        source = "privacy" if L > 1 else "allowed centers"
        for p, row in zip(probes, engine.rows(probes), strict=True):
            best = max(value for value, _ in found)
            value, used = _privacy_at(engine, p, row, L, allowed, exact, best)
            exact = max(0, exact - used)
            found.append((value, source))

    # Rare colors that must have a center.
    if L > 1 and intervals:
        sizes = np.bincount(colors, minlength=len(intervals))
        for c, (a, _) in enumerate(intervals):
            if a >= 1 and 0 < sizes[c] <= _RARE_COLOR:
                members = np.flatnonzero(colors == c).tolist()
                found.append((float(engine.lth(members, L).min()), "rare color"))

    value, source = max(found, key=lambda item: item[0])
    if not math.isfinite(value):
        value, source = 0.0, "none"  # no allowed center at all: the check refuses it first
    # A few float64 roundings per coordinate cover the computed distances' inexact
    # triangle inequality.
    value *= 1.0 - 8.0 * (d + 2) * float(np.finfo(np.float64).eps)
    return LowerBound(value, source if value > 0.0 else "none")


def gap(radius: float, bound: float) -> float:
    """radius / bound; 1 when both are 0 (the result is optimal), inf when only the bound is."""
    if bound > 0.0:
        return radius / bound
    return 1.0 if radius <= 0.0 else math.inf


@dataclass
class Certified:
    """A result with its proven lower bound; ``optimal`` when the exact mode proved it."""

    result: Mapping[str, Any]
    lower_bound: LowerBound
    optimal: bool


def certify(X: np.ndarray, colors: np.ndarray, k: int, L: int,
            intervals: Sequence[tuple[int, int]], result: Mapping[str, Any], *,
            space: _native.Space, data: np.ndarray, thread_count: int, solver: str,
            max_exact_time: float | None, verbose: int) -> Certified:
    """The lower bound of a solved fit and, with ``solver="exact"``, the exact search
    started from ``result`` (the engine's dict: "centers", "center_of", ...); ``space`` and
    ``data`` are the engine's space and float32 coordinates of X."""
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.intp)
    began = time.perf_counter()
    # The probes of the privacy bound are the points farthest from their centers (ranked by
    # squared float32 distances); without privacy or forbidden colors there are none.
    assigned = None
    if L > 1 or any(b == 0 for _, b in intervals):
        assigned = np.empty(X.shape[0], dtype=np.float32)
        for start in range(0, X.shape[0], _BLOCK_ROWS):
            diff = (data[start:start + _BLOCK_ROWS]
                    - data[center_of[start:start + _BLOCK_ROWS]])
            np.einsum("ij,ij->i", diff, diff, out=assigned[start:start + _BLOCK_ROWS])
    bound = lower_bound(X, colors, k, L, intervals, assigned, center_of, space=space,
                        data=data, thread_count=thread_count)
    if verbose:
        logger.info("bound: lower bound %.6g (%s) in %.3f s", bound.value, bound.source,
                    time.perf_counter() - began)
    if solver != "exact":
        return Certified(result, bound, False)
    from ._exact import solve_exact
    from .refine import _solution

    centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.intp)
    outcome = solve_exact(X, colors, k, L, intervals, centers, center_of, bound.value,
                          max_exact_time, space, thread_count)
    if outcome.radius < outcome.start_radius:
        solved = _solution(outcome.centers, outcome.center_of, outcome.radius)
        solved["running_time"] = float(result["running_time"]) + outcome.seconds
        result = solved
    source = bound.source if outcome.lower_bound <= bound.value else "exact search"
    proven = LowerBound(outcome.lower_bound, "exact" if outcome.optimal else source)
    if outcome.optimal:
        if verbose:
            logger.info("exact: radius %.6g proved optimal by %d programs in %.3f s",
                        outcome.radius, outcome.programs, outcome.seconds)
    else:
        message = (
            f'solver="exact" stopped ({outcome.stopped_by}) after {outcome.seconds:.3g} s '
            f"and {outcome.programs} programs without a proof: the radius "
            f"{outcome.radius:.6g} is within a factor {gap(outcome.radius, proven.value):.4g}"
            f" of the optimum (at least {proven.value:.6g}); a larger max_exact_time may "
            "prove more"
        )
        if verbose:
            logger.info("exact: %s", message)
        warnings.warn(message, ConvergenceWarning, stacklevel=4)
    return Certified(result, proven, outcome.optimal)
