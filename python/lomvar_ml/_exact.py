"""The exact mode: the optimal radius by 0-1 programs on HiGHS, with a proof.

The optimal radius r* is one of the pairwise distances (float64, summed as the estimator's
radius is). Whether a radius r is feasible is a 0-1 program; r* is found by bisection over
the sorted distinct distances between a proven lower bound and the radius of a known
solution (the pipeline's, so the result is never worse than it). Feasibility is monotone in
r, so after every step the optimum lies in [values[lo], values[hi]]: values[lo] is a proven
lower bound, values[hi] the radius of the best solution found. The bisection runs on
relaxations first (one that is infeasible proves the radius infeasible, at a fraction of the
cost: the linear relaxation for L = 1, the covering program without assignment variables for
L >= 2), then on the 0-1 programs from the relaxations' bound up, trying that bound first.

For r, with N(j) the points within r of j:

* L = 1 (a covering problem): open_i in {0, 1} per point;
  sum over i in N(j) of open_i >= 1 per point j, sum of open_i <= k, and per color c,
  a_c <= sum of open_i over c's points <= b_c. Points go to their nearest open center.
* L >= 2: open_i only for points whose L-th nearest distance is at most r (others cannot
  serve L points), and x_ij in {0, 1} for i in N(j): sum_i x_ij = 1 per point j,
  x_ij <= open_i, sum_j x_ij >= L open_i, with the same count and color rows. The x_ij are
  the assignment.

Every solution HiGHS returns is checked (one center per point within r, L points per center,
the intervals, at most k centers) before it is used; a solution that fails the check ends
the search without a proof. The cost is the n x n distance matrix (so n is at most
``MAX_EXACT_POINTS``) and one 0-1 program per bisection step, whose size is the number of
pairs within r; a program with more than ``_MAX_PAIRS`` pairs also ends the search without a
proof. When the time runs out, the best solution so far comes back with its proven gap.
"""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._bounds import distances_from
from .errors import ParameterError

# The distance matrix of this many points takes 128 MB.
MAX_EXACT_POINTS = 4000
# Point-center pairs a program with L >= 2 may have (a few hundred bytes each in HiGHS).
_MAX_PAIRS = 3_000_000

EXTRA_MESSAGE = (
    'solver="exact" needs the HiGHS solver: install it with pip install "lomvar[exact]" '
    "(or pip install highspy)"
)


def check_exact(n: int) -> None:
    """Refuse an exact solve that cannot run: highspy missing, or too many points."""
    require_highspy()
    if n > MAX_EXACT_POINTS:
        raise ParameterError(
            f'solver="exact" handles at most {MAX_EXACT_POINTS} points, got {n}; '
            'use solver="pipeline" (its lower_bound_ and gap_ still bound the optimum)'
        )


def require_highspy() -> Any:
    """The highspy module, or an ImportError that names the extra to install."""
    try:
        import highspy  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError(EXTRA_MESSAGE) from None
    return highspy


@dataclass
class ExactOutcome:
    """The best solution the exact search found and what it proved."""

    centers: np.ndarray  # point indices of the centers
    center_of: np.ndarray  # the center (a point index) of every point
    radius: float  # the largest distance from a point to its center
    start_radius: float  # that of the solution the search started from
    lower_bound: float  # proven: no solution has a smaller radius
    optimal: bool  # lower_bound == radius: the search ended with a proof
    stopped_by: str  # "proof", "time", "model size" or "unchecked solution"
    programs: int  # programs solved (linear relaxations and 0-1 programs)
    seconds: float


def distance_matrix(X: np.ndarray) -> np.ndarray:
    """All pairwise distances in float64, row by row as the radius is summed."""
    return np.stack([distances_from(X, i) for i in range(X.shape[0])])


class _Programs:
    """Builds and solves the feasibility program of one radius (see the module docstring)."""

    def __init__(self, D: np.ndarray, colors: np.ndarray, k: int, L: int,
                 intervals: Sequence[tuple[int, int]]) -> None:
        self.highspy = require_highspy()
        self.D, self.colors, self.k, self.L = D, colors, k, L
        self.intervals = list(intervals)
        self.n = D.shape[0]
        # L-th nearest distance of every point (itself counts): who can serve L points.
        self.lth = (np.partition(D, L - 1, axis=1)[:, L - 1] if L > 1
                    else np.zeros(self.n))
        upper = np.array([b for _, b in self.intervals], dtype=np.int64)
        self.allowed = upper[colors] > 0 if self.intervals else np.ones(self.n, dtype=bool)

    def solve(self, r: float, seconds: float, relaxation: bool = False
              ) -> tuple[str, tuple[np.ndarray, np.ndarray] | None]:
        """("feasible", (centers, center_of)), ("infeasible", None), ("time", None) or
        ("model size", None). With ``relaxation`` a cheaper relaxation is solved, whose
        "infeasible" proves the radius infeasible: the linear relaxation of the covering
        program for L = 1 ("feasible" then carries None); for L >= 2 the covering 0-1
        program over the centers that have L points within r (no assignment variables;
        "feasible" carries its centers, each point at its nearest, which may not be
        private)."""
        candidates = np.flatnonzero(self.allowed & (self.lth <= r))
        near = self.D[candidates] <= r  # (candidate, point)
        if not near.any(axis=0).all():
            return "infeasible", None  # a point no candidate can serve
        if self.L <= 1 or relaxation:
            return self._solve_cover(candidates, near, seconds,
                                     integral=not (relaxation and self.L <= 1))
        return self._solve_assignment(candidates, near, r, seconds)

    def _count_rows(self, candidates: np.ndarray) -> tuple[list[np.ndarray], list[float],
                                                           list[float]]:
        """Rows over the open variables: at most k centers, and the color intervals."""
        most = min(self.k, self.n // max(self.L, 1))
        rows, lower, upper = [np.ones(candidates.shape[0])], [0.0], [float(most)]
        member = self.colors[candidates]
        for c, (a, b) in enumerate(self.intervals):
            rows.append((member == c).astype(np.float64))
            lower.append(float(a))
            upper.append(float(b))
        return rows, lower, upper

    def _run(self, matrix: Any, row_lower: np.ndarray, row_upper: np.ndarray,
             seconds: float, integral: bool = True) -> tuple[str, np.ndarray | None]:
        """Solve the 0-1 program {matrix x in [row_lower, row_upper], x in {0, 1}}."""
        hs = self.highspy
        matrix = matrix.tocsc()
        columns = matrix.shape[1]
        lp = hs.HighsLp()
        lp.num_col_, lp.num_row_ = columns, matrix.shape[0]
        lp.col_cost_ = np.zeros(columns)
        lp.col_lower_ = np.zeros(columns)
        lp.col_upper_ = np.ones(columns)
        lp.row_lower_, lp.row_upper_ = row_lower, row_upper
        lp.a_matrix_.format_ = hs.MatrixFormat.kColwise
        lp.a_matrix_.start_ = matrix.indptr
        lp.a_matrix_.index_ = matrix.indices
        lp.a_matrix_.value_ = matrix.data
        if integral:
            lp.integrality_ = [hs.HighsVarType.kInteger] * columns
        h = hs.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("time_limit", max(1e-3, float(seconds)))
        # Measured on these programs: HiGHS's presolve and its worker threads cost more
        # than they save (one thread also keeps every run the same).
        h.setOptionValue("presolve", "off")
        h.setOptionValue("threads", 1)
        h.passModel(lp)
        h.run()
        status = h.getModelStatus()
        if status == hs.HighsModelStatus.kOptimal:
            return "feasible", np.asarray(h.getSolution().col_value) if integral else None
        if status == hs.HighsModelStatus.kInfeasible:
            return "infeasible", None
        return "time", None

    def _solve_cover(self, candidates: np.ndarray, near: np.ndarray, seconds: float,
                     integral: bool) -> tuple[str, tuple[np.ndarray, np.ndarray] | None]:
        import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

        counts, lower, upper = self._count_rows(candidates)
        matrix = sp.vstack([sp.csr_matrix(near.T.astype(np.float64)),
                            sp.csr_matrix(np.vstack(counts))])
        n = self.n
        status, values = self._run(matrix, np.array([1.0] * n + lower),
                                   np.array([math.inf] * n + upper), seconds, integral)
        if values is None:
            return status, None
        centers = candidates[values > 0.5]
        center_of = centers[np.argmin(self.D[centers], axis=0)]
        center_of[centers] = centers  # duplicate centers: each serves itself
        return status, (centers, center_of)

    def _solve_assignment(self, candidates: np.ndarray, near: np.ndarray, r: float,
                          seconds: float) -> tuple[str, tuple[np.ndarray, np.ndarray] | None]:
        import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

        m = candidates.shape[0]
        which, point = np.nonzero(near)  # pair e: candidate which[e] may serve point[e]
        pairs = which.shape[0]
        if pairs > _MAX_PAIRS:
            return "model size", None
        n, e = self.n, np.arange(pairs)
        counts, lower, upper = self._count_rows(candidates)
        # Columns: open (m), then x (pairs). Rows: one per point, one link per pair, one
        # privacy row per candidate, then the count rows.
        blocks = [
            sp.csr_matrix((np.ones(pairs), (point, m + e)), shape=(n, m + pairs)),
            sp.csr_matrix((np.concatenate([np.ones(pairs), -np.ones(pairs)]),
                           (np.concatenate([e, e]), np.concatenate([m + e, which]))),
                          shape=(pairs, m + pairs)),
            sp.csr_matrix((np.concatenate([np.ones(pairs), np.full(m, -float(self.L))]),
                           (np.concatenate([which, np.arange(m)]),
                            np.concatenate([m + e, np.arange(m)]))), shape=(m, m + pairs)),
            sp.hstack([sp.csr_matrix(np.vstack(counts)),
                       sp.csr_matrix((len(counts), pairs))]),
        ]
        row_lower = np.array([1.0] * n + [-math.inf] * pairs + [0.0] * m + lower)
        row_upper = np.array([1.0] * n + [0.0] * pairs + [math.inf] * m + upper)
        status, values = self._run(sp.vstack(blocks), row_lower, row_upper, seconds)
        if values is None:
            return status, None
        taken = values[m:] > 0.5
        center_of = np.full(n, -1, dtype=np.intp)
        center_of[point[taken]] = candidates[which[taken]]
        if np.bincount(point[taken], minlength=n).max(initial=0) > 1:
            center_of[:] = -1  # a point served twice: refused by the check
        return status, (candidates[values[:m] > 0.5], center_of)

    def valid(self, centers: np.ndarray, center_of: np.ndarray, r: float) -> bool:
        """Whether (centers, center_of) solves the problem within radius r."""
        if centers.shape[0] == 0 or centers.shape[0] > self.k or (center_of < 0).any():
            return False
        is_center = np.zeros(self.n, dtype=bool)
        is_center[centers] = True
        if not is_center[center_of].all():
            return False
        if (self.D[center_of, np.arange(self.n)] > r).any():
            return False
        if np.bincount(center_of, minlength=self.n)[centers].min() < self.L:
            return False
        counts = np.bincount(self.colors[centers], minlength=len(self.intervals))
        return all(a <= counts[c] <= b for c, (a, b) in enumerate(self.intervals))


def _private(space: Any, centers: np.ndarray, L: int, thread_count: int) -> np.ndarray:
    """The engine's private assignment of the points to ``centers``: the center (a point
    index) of every point."""
    from . import _native

    center_of, _ = _native.private_assignment(space, centers.tolist(), L,
                                              thread_count=thread_count or 0)
    return np.frombuffer(center_of, dtype=np.uint64).astype(np.intp)


def solve_exact(X: np.ndarray, colors: np.ndarray, k: int, L: int,
                intervals: Sequence[tuple[int, int]], centers: np.ndarray,
                center_of: np.ndarray, lower_bound: float, max_time: float | None,
                space: Any = None, thread_count: int = 0) -> ExactOutcome:
    """The optimum from the known solution (centers, center_of) and a proven lower bound,
    within ``max_time`` seconds (None: no limit). With the engine's ``space`` of X, the
    centers of every feasible covering relaxation (L >= 2) get the engine's private
    assignment: when that meets the radius, it is a solution found without a 0-1 program
    with assignment variables."""
    began = time.perf_counter()
    deadline = began + (math.inf if max_time is None else float(max_time))
    colors = np.asarray(colors, dtype=np.int64)
    D = distance_matrix(X)
    programs = _Programs(D, colors, k, L, intervals)
    n = X.shape[0]
    best = (np.asarray(centers, dtype=np.intp), np.asarray(center_of, dtype=np.intp))
    radius = start_radius = float(D[best[1], np.arange(n)].max())
    values = np.unique(D[np.triu_indices(n, 1)])
    values = np.union1d(values[(values >= lower_bound) & (values <= radius)], [radius])
    if lower_bound <= 0.0:
        values = np.union1d(values, [0.0])
    lo, hi = 0, int(np.searchsorted(values, radius))
    stopped_by, solved = "proof", 0
    # The relaxations first: each is cheap, and one that is infeasible proves the radius
    # infeasible. Their feasibility is monotone in r too.
    relaxed_hi = hi
    while lo < relaxed_hi and time.perf_counter() < deadline:
        mid = (lo + relaxed_hi) // 2
        status, found = programs.solve(float(values[mid]), deadline - time.perf_counter(),
                                       relaxation=True)
        solved += 1
        if status == "infeasible":
            lo = mid + 1
        elif status == "feasible":
            relaxed_hi = mid
            if found is not None and L > 1 and space is not None:
                private = _private(space, found[0], L, thread_count)
                reach = float(D[private, np.arange(n)].max())
                if reach < radius and programs.valid(found[0], private, reach):
                    best, radius = (found[0], private), reach
                    hi = int(np.searchsorted(values, radius))
                    relaxed_hi = min(relaxed_hi, hi)
        else:
            break
    # The relaxations' bound is often the optimum: it is tried first, then the bisection.
    first = True
    while lo < hi:
        left = deadline - time.perf_counter()
        if left <= 0:
            stopped_by = "time"
            break
        mid = lo if first else (lo + hi) // 2
        first = False
        status, found = programs.solve(float(values[mid]), left)
        solved += 1
        if status == "infeasible":
            lo = mid + 1
        elif status == "feasible" and found is not None and programs.valid(*found,
                                                                        float(values[mid])):
            best = found
            radius = float(D[found[1], np.arange(n)].max())
            hi = int(np.searchsorted(values, radius))
        else:
            stopped_by = status if status != "feasible" else "unchecked solution"
            break
    proven = max(float(values[lo]), lower_bound) if lo < values.shape[0] else lower_bound
    optimal = lo >= hi
    return ExactOutcome(best[0], best[1], radius, start_radius,
                        radius if optimal else min(proven, radius), optimal,
                        "proof" if optimal else stopped_by, solved, time.perf_counter() - began)
