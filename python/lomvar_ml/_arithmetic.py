"""The float64 arithmetic on points that both routes share (in memory and on dask).

Below the estimator and the dask route alike: the estimator and `lomvar_ml.dask` import
it, it imports neither. Every function works on one block of points in memory; the dask
route applies them block by block and combines the results.
"""
from __future__ import annotations

import math
from fractions import Fraction
from typing import Any

import numpy as np

# Distances to the centers are computed in blocks of about this many float64 values, so
# the temporaries stay in the cache.
_BLOCK_VALUES = 1 << 18

# Mantissas are summed in two halves of this many bits, so a sum of up to 2^26 values
# per exponent stays exact in float64 (26 + 26 < 53) and then in a Python integer.
_HALF_BITS = 26


def distances_to(X: np.ndarray, centers: np.ndarray) -> np.ndarray:
    """Euclidean distances (n, m) in float64, each from the coordinate differences."""
    n, d = X.shape
    m = centers.shape[0]
    out = np.empty((n, m), dtype=np.float64)
    block = max(1, _BLOCK_VALUES // max(1, m * d))
    for start in range(0, n, block):
        diff = X[start : start + block, None, :] - centers[None, :, :]
        np.sqrt(np.einsum("ijk,ijk->ij", diff, diff), out=out[start : start + block])
    return out


def own_center_radius(X: np.ndarray, centers: np.ndarray, labels: np.ndarray) -> float:
    """The largest distance from a point to its own center, in float64 (0 for no points)."""
    n, d = X.shape
    block = max(1, _BLOCK_VALUES // max(1, d))
    radius = 0.0
    for start in range(0, n, block):
        diff = X[start : start + block] - centers[labels[start : start + block]]
        radius = max(radius, float(np.einsum("ij,ij->i", diff, diff).max()))
    return float(np.sqrt(radius))


def exact_column_sums(X: Any) -> list[dict[int, int]]:
    """The exact sum of every column of a block of finite float64 values, as integers:
    per column {e: s} with the sum equal to sum(s * 2^e). Sums of several blocks add
    exactly (`add_exact_sums`), so a mean from them does not depend on the blocks."""
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D, got {X.ndim} dimensions")
    frac, exp = np.frexp(X)
    mant = np.ldexp(frac, 53).astype(np.int64)  # exact: |frac| < 1, 53 bits
    exp = exp.astype(np.int64) - 53
    hi, lo = mant >> _HALF_BITS, mant & ((1 << _HALF_BITS) - 1)
    out: list[dict[int, int]] = []
    step = 1 << _HALF_BITS  # rows per exact float64 partial sum
    for j in range(X.shape[1]):
        sums: dict[int, int] = {}
        for start in range(0, X.shape[0], step):
            e = exp[start:start + step, j]
            if e.size == 0:
                continue
            low = int(e.min())
            at = e - low
            for part, shift in ((hi[start:start + step, j], _HALF_BITS), (lo[start:start + step, j], 0)):
                per = np.bincount(at, weights=part.astype(np.float64))
                for v in np.flatnonzero(per).tolist():
                    key = low + v + shift
                    sums[key] = sums.get(key, 0) + int(per[v])
        out.append(sums)
    return out


def add_exact_sums(a: list[dict[int, int]], b: list[dict[int, int]]) -> list[dict[int, int]]:
    out = []
    for x, y in zip(a, b):
        z = dict(x)
        for e, s in y.items():
            z[e] = z.get(e, 0) + s
        out.append(z)
    return out


def mean_of_exact_sums(sums: list[dict[int, int]], n: int) -> np.ndarray:
    """The correctly rounded mean of every column from its exact sum."""
    means = []
    for column in sums:
        low = min(column, default=0)
        total = sum(s << (e - low) for e, s in column.items())
        means.append(float(Fraction(total) * Fraction(2) ** low / n) if n else math.nan)
    return np.asarray(means, dtype=np.float64)
