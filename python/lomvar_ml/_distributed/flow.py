"""Feasibility of a private assignment from a table of point types, on the client.

Problem. m centers, each must serve at least L points, every point must be served by a
center within the threshold r. At r a point's type T is the set of centers within r;
the table gives, per type, how many points have it. Such an assignment exists exactly
when (a) no point has the empty type and (b) the network source -> T (capacity
count(T)) -> c in T (unbounded) -> sink (capacity L per center) carries m*L: given a
flow of m*L, every center has L points and the rest go to any center of their type
(non-empty by (a)); conversely L points of each center of an assignment form such a flow.

Two ways decide (b): a maximum flow on the type network (Dinic's algorithm in
`lomvar_ml._native`, the engine's `type_flow`), used for sparse tables and for the
decomposition that the assignment needs; and Hall's condition for
dense tables (every set A of centers is adjacent to at least L*|A| points, i.e.
n - #{points whose type avoids A} >= L*|A|), evaluated for all 2^m sets by one
subset-sum transform. Both are exact; their cost depends on the table, never on n.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from .. import _native
from . import kernels
from .kernels import Array

_HALL_MIN_TYPES = 4096


def _flow(types: Array, counts: Array, m: int, L: int) -> tuple[int, Array]:
    """(maximum flow, flow per type-center arc in the order of np.nonzero(type_bits))."""
    words = kernels.type_words(types, m).ravel()
    value, served = _native.type_flow(words, np.ascontiguousarray(counts, dtype=np.int64), m, L)
    return int(value), np.frombuffer(served, dtype=np.uint64).astype(np.int64)


def _hall(types: Array, counts: Array, m: int, L: int) -> bool:
    g: Array = np.zeros(1 << m, dtype=np.int64)
    np.add.at(g, types.astype(np.int64), counts)
    n = int(counts.sum())
    for j in range(m):  # g[B] becomes the number of points whose type lies inside B
        pairs = g.reshape(-1, 2, 1 << j)  # a view: bit j of B is the middle index
        pairs[:, 1, :] += pairs[:, 0, :]
    full = (1 << m) - 1
    # The sets in slices, so that the check adds little to the 8·2^m bytes of g.
    step = 1 << min(m, 16)
    for lo in range(0, 1 << m, step):
        sets = np.arange(lo, lo + step, dtype=np.int64)
        sizes = np.zeros(step, dtype=np.int64)
        for j in range(m):
            sizes += (sets >> j) & 1
        if not np.all(n - g[full ^ sets] >= L * sizes):
            return False
    return True


def feasible(table: tuple[Any, ...], m: int, L: int) -> bool:
    """True when the type table admits a private assignment (see the module text)."""
    types, counts = kernels.as_sparse(table) if isinstance(table[0], str) else table
    keep = counts > 0
    types, counts = types[keep], counts[keep]
    if kernels.is_empty_type(types):
        return False
    if L == 0:
        return True
    if int(counts.sum()) < m * L:
        return False
    if types.size > _HALL_MIN_TYPES and m <= kernels.DENSE_BITS:
        return _hall(types, counts, m, L)
    return _flow(types, counts, m, L)[0] == m * L


def quotas(types: Array, counts: Array, m: int, L: int) -> Array:
    """Per type and center the number of the type's points that serve that center in a
    maximum flow (m*L in all); the rest of each type goes to its nearest center."""
    q = np.zeros((types.size, m), dtype=np.int64)
    if L == 0 or types.size == 0:
        return q
    value, served = _flow(types, counts, m, L)
    if value != m * L:
        raise AssertionError("the chosen radius does not admit the private assignment")
    ti, cj = np.nonzero(kernels.type_bits(types, m))
    q[ti, cj] = served
    return q
