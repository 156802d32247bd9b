"""The optimum of tiny instances by brute force, and a generator of such instances with the
shapes where bounds and solvers go wrong: integer grids (ties), duplicate points, outliers,
one coordinate, rare and forbidden groups, L from 1 to n/k."""

import itertools
from functools import cache

import numpy as np


@cache
def _assignments(m, n):
    """Every map of n points to m centers, one per row."""
    return np.array(list(itertools.product(range(m), repeat=n)), dtype=np.intp).reshape(-1, n)


def brute_force_optimum(X, groups, k, L, intervals):
    """The smallest radius over every center set and every assignment (inf if none), in
    float64, with distances computed independently of the package."""
    X = np.asarray(X, dtype=np.float64)
    n = len(X)
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=2))
    best = np.inf
    for m in range(1, k + 1):
        rows = _assignments(m, n)
        sizes = np.stack([(rows == j).sum(axis=1) for j in range(m)], axis=1)
        private = (sizes >= L).all(axis=1)
        for centers in itertools.combinations(range(n), m):
            counts = np.bincount(groups[list(centers)], minlength=len(intervals))
            if not all(a <= counts[c] <= b for c, (a, b) in enumerate(intervals)):
                continue
            radii = D[np.array(centers)[rows], np.arange(n)].max(axis=1)
            if private.any():
                best = min(best, float(radii[private].min()))
    return best


def tiny_instance(seed):
    """(X, groups, k, L, intervals) of 5 to 8 points; feasible or not."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 9))
    d = int(rng.integers(1, 3))
    shape = seed % 4
    if shape == 0:
        X = rng.integers(0, 3, size=(n, d)).astype(np.float64)  # grid: ties and duplicates
    elif shape == 1:
        X = rng.normal(size=(n, d))
        X[0] += 25.0  # an outlier
    elif shape == 2:
        X = rng.uniform(size=(n, d))
        X[n // 2:] = X[: n - n // 2]  # every point twice
    else:
        X = rng.uniform(size=(n, d)) * 1e-3 + 1e4  # beyond float32's resolution at 1e4
    colors = int(rng.integers(1, 4))
    groups = rng.integers(0, colors, size=n)
    groups[:colors] = np.arange(colors)
    k = int(rng.integers(1, 4))
    L = int(rng.integers(1, n // k + 1))
    intervals = []
    for c in range(colors):
        a = int(rng.integers(0, 2))
        b = int(rng.integers(a, k + 1))
        intervals.append((a, b) if rng.random() < 0.7 else (0, k))
    # The estimator refuses upper bounds (capped by the group sizes) adding up to fewer
    # than k: such a k says no more than the smaller one.
    sizes = np.bincount(groups, minlength=colors)
    k = min(k, sum(min(b, int(sizes[c])) for c, (_, b) in enumerate(intervals)))
    if k == 0:
        k, intervals[0] = 1, (0, 1)
    return X, groups, k, L, intervals
