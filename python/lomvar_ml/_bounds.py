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
  points. The probes p are the points farthest from their centers in the result and the
  first farthest-first points: the isolated ones, where B(p) is largest.
* Rare colors. A color with a_c >= 1 has a center among its points: with few of them,
  r* >= min over its points q of d_L(q), one pass each.

All distances are float64 on the caller's coordinates, summed as the estimator's radius
is, so the bound holds for the radius the user sees; it is shrunk by a few float64
roundings per coordinate, which covers the inexact triangle inequality of computed
distances. The cost is a bounded number of O(n d) passes (fewer as n grows, see
``_pass_budget``); no n x n matrix is formed.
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

from ._logging import logger

# Rows per block of a pass: the temporaries of a block stay in the cache.
_BLOCK_ROWS = 1 << 14
# How many points farthest from their centers are probed, and how many farthest-first ones.
_FAR_PROBES = 8
_SPREAD_PROBES = 4
# A color with at most this many points gets the rare-color bound.
_RARE_COLOR = 16


@dataclass
class LowerBound:
    """A proven lower bound on the optimal radius and the bound that gave it."""

    value: float
    source: str  # "packing", "privacy", "rare color", or "none" for 0


def _pass_budget(n: int, d: int) -> int:
    """How many O(n d) passes the bound may make: about 2e8 coordinate values in all (a
    few percent of the engine's own work at large n), at least 24 and at most 160."""
    return int(min(160, max(24, 2e8 // max(1, n * max(d, 1)))))


def distances_from(X: np.ndarray, q: int) -> np.ndarray:
    """Distances from point q to every point, in float64, summed as the radius is."""
    n = X.shape[0]
    out = np.empty(n, dtype=np.float64)
    row = X[q]
    for start in range(0, n, _BLOCK_ROWS):
        diff = X[start:start + _BLOCK_ROWS] - row
        np.sqrt(np.einsum("ij,ij->i", diff, diff), out=out[start:start + _BLOCK_ROWS])
    return out


def lth_nearest(row: np.ndarray, L: int) -> float:
    """The L-th smallest value of a distance row (the point itself, at 0, counts)."""
    return float(np.partition(row, L - 1)[L - 1]) if L > 1 else 0.0


def effective_k(n: int, k: int, L: int, intervals: Sequence[tuple[int, int]]) -> int:
    """The most centers any solution can have: k, n // L, and the sum of the upper bounds
    (``intervals`` holds one pair per color)."""
    most = min(k, n // max(L, 1))
    if intervals:
        most = min(most, sum(int(b) for _, b in intervals))
    return most


def farthest_first(X: np.ndarray, count: int) -> tuple[np.ndarray, float]:
    """(the first ``count`` farthest-first points from point 0, the distance of the last
    one to the others: the smallest pairwise distance among them)."""
    chosen = [0]
    nearest = distances_from(X, 0)
    last = math.inf
    while len(chosen) < count:
        q = int(np.argmax(nearest))
        last = float(nearest[q])
        if last <= 0.0:
            break
        chosen.append(q)
        np.minimum(nearest, distances_from(X, q), out=nearest)
    if len(chosen) < count:
        last = 0.0
    return np.array(chosen, dtype=np.intp), last


def privacy_bound_at(X: np.ndarray, p: int, L: int, allowed: np.ndarray, exact: int
                     ) -> tuple[float, int]:
    """(a lower bound of B(p) = min over allowed c of max(d(p, c), d_L(c)), passes made).

    At most ``exact`` exact d_L(c) are computed, best-first by the triangle-inequality
    bound max(d(p, c), d_L(p) - d(p, c)); the result is exact when the search ends before."""
    row = distances_from(X, p)
    own = lth_nearest(row, L)
    cheap = np.maximum(row, own - row)
    cheap[~allowed] = np.inf
    if L <= 1:
        return float(cheap.min()), 1  # d_L = 0: the cheap bound is the value
    best = own if allowed[p] else math.inf  # c = p: its cheap bound is exact
    open_ = np.flatnonzero(cheap < best)
    open_ = open_[np.argsort(cheap[open_], kind="stable")]
    passes = 1
    for c in open_.tolist():
        if cheap[c] >= best:
            return best, passes
        if passes > exact:
            return min(best, float(cheap[c])), passes  # every c left is at least this
        best = min(best, max(float(row[c]), lth_nearest(distances_from(X, c), L)))
        passes += 1
    return best, passes


def lower_bound(X: np.ndarray, colors: np.ndarray, k: int, L: int,
                intervals: Sequence[tuple[int, int]], assigned: np.ndarray | None = None
                ) -> LowerBound:
    """A proven lower bound on the optimal radius (see the module docstring).

    ``X`` is the caller's float64 (n, d) data, ``colors`` the color codes, ``intervals`` one
    (a, b) per color, ``assigned`` the distance of every point to its center in a known
    solution (its largest values choose the probes), or None.
    """
    n, d = X.shape
    if n == 0:
        return LowerBound(0.0, "none")
    colors = np.asarray(colors, dtype=np.int64)
    budget = _pass_budget(n, d)
    found = [(0.0, "none")]

    # Packing over the most centers any solution can have, plus one.
    count = effective_k(n, k, L, intervals) + 1
    sample = X
    spread = np.zeros(0, dtype=np.intp)
    if count > budget // 2:
        # Farthest-first over a fixed sample, so the passes cost about budget // 2 of all.
        size = (budget // 2) * n // count
        picked = np.random.default_rng(0).choice(n, size=min(size, n), replace=False)
        sample = X[np.sort(picked)]
    if count <= sample.shape[0]:
        spread, separation = farthest_first(sample, count)
        found.append((0.5 * separation, "packing"))
        budget -= max(1, (count * sample.shape[0]) // n)

    # Privacy and allowed centers at the probes.
    allowed = np.array([b > 0 for _, b in intervals], dtype=bool)[colors] if intervals else (
        np.ones(n, dtype=bool))
    probes: list[int] = []
    if assigned is not None and assigned.shape[0] == n:
        far = np.argsort(-assigned, kind="stable")[:_FAR_PROBES]
        probes.extend(far.tolist())
    if sample is X:
        probes.extend(spread[1:1 + _SPREAD_PROBES].tolist())
    probes = list(dict.fromkeys(probes))
    needs_probe = L > 1 or not allowed.all()
    per_probe = max(0, budget // max(1, len(probes)) - 1)
    for p in probes if needs_probe else []:
        if budget <= 0:
            break
        value, passes = privacy_bound_at(X, p, L, allowed, min(per_probe, budget - 1))
        budget -= passes
        found.append((value, "privacy"))

    # Rare colors that must have a center.
    if L > 1 and intervals:
        sizes = np.bincount(colors, minlength=len(intervals))
        for c, (a, _) in enumerate(intervals):
            members = np.flatnonzero(colors == c)
            if a >= 1 and 0 < sizes[c] <= min(_RARE_COLOR, budget):
                budget -= int(sizes[c])
                found.append((min(lth_nearest(distances_from(X, int(q)), L)
                                  for q in members.tolist()), "rare color"))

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
            solver: str, max_exact_time: float | None, verbose: int) -> Certified:
    """The lower bound of a solved fit and, with ``solver="exact"``, the exact search
    started from ``result`` (the engine's dict: "centers", "center_of", ...)."""
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.intp)
    assigned = np.empty(X.shape[0], dtype=np.float64)
    for start in range(0, X.shape[0], _BLOCK_ROWS):
        diff = X[start:start + _BLOCK_ROWS] - X[center_of[start:start + _BLOCK_ROWS]]
        np.sqrt(np.einsum("ij,ij->i", diff, diff), out=assigned[start:start + _BLOCK_ROWS])
    began = time.perf_counter()
    bound = lower_bound(X, colors, k, L, intervals, assigned)
    if verbose:
        logger.info("bound: lower bound %.6g (%s) in %.3f s", bound.value, bound.source,
                    time.perf_counter() - began)
    if solver != "exact":
        return Certified(result, bound, False)
    from ._exact import solve_exact
    from .refine import _solution

    centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.intp)
    outcome = solve_exact(X, colors, k, L, intervals, centers, center_of, bound.value,
                          max_exact_time)
    if outcome.radius < float(assigned.max(initial=0.0)):
        solved = _solution(outcome.centers, outcome.center_of, outcome.radius)
        solved["running_time"] = float(result["running_time"]) + outcome.seconds
        result = solved
    source = bound.source if outcome.lower_bound <= bound.value else "exact search"
    proven = LowerBound(outcome.lower_bound, "exact" if outcome.optimal else source)
    if outcome.optimal:
        if verbose:
            logger.info("exact: radius %.6g proved optimal by %d 0-1 programs in %.3f s",
                        outcome.radius, outcome.programs, outcome.seconds)
    else:
        message = (
            f'solver="exact" stopped ({outcome.stopped_by}) after {outcome.seconds:.3g} s '
            f"and {outcome.programs} 0-1 programs without a proof: the radius "
            f"{outcome.radius:.6g} is within a factor {gap(outcome.radius, proven.value):.4g}"
            f" of the optimum (at least {proven.value:.6g}); a larger max_exact_time may "
            "prove more"
        )
        if verbose:
            logger.info("exact: %s", message)
        warnings.warn(message, ConvergenceWarning, stacklevel=4)
    return Certified(result, proven, outcome.optimal)
