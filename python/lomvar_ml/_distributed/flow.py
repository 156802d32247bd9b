"""Feasibility of a private assignment from a table of point types, on the client.

Problem. m centers, each must serve at least L points, every point must be served by a
center within the threshold r. At r a point's type T is the set of centers within r;
the table gives, per type, how many points have it. Such an assignment exists exactly
when (a) no point has the empty type and (b) the network source -> T (capacity
count(T)) -> c in T (unbounded) -> sink (capacity L per center) carries m*L: given a
flow of m*L, every center has L points and the rest go to any center of their type
(non-empty by (a)); conversely L points of each center of an assignment form such a flow.

Two ways decide (b): a maximum flow on the type network (scipy's Dinic), used for small
tables and for the decomposition that the assignment needs; and Hall's condition for
dense tables (every set A of centers is adjacent to at least L*|A| points, i.e.
n - #{points whose type avoids A} >= L*|A|), evaluated for all 2^m sets by one
subset-sum transform. Both are exact; their cost depends on the table, never on n.
"""
from __future__ import annotations

from typing import Any

import numpy as np
from scipy.sparse import csr_matrix  # type: ignore[import-untyped, unused-ignore]
from scipy.sparse.csgraph import maximum_flow  # type: ignore[import-untyped, unused-ignore]

from . import kernels
from .kernels import Array

_HALL_MIN_TYPES = 4096
_INT32_MAX = np.iinfo(np.int32).max


def _network(types: Array, counts: Array, m: int, L: int) -> tuple[Any, int, int, Array, Array]:
    T = types.size
    bits = kernels.type_bits(types, m)
    ti, cj = np.nonzero(bits)
    source, sink = 0, T + m + 1
    total = m * L
    src_cap = np.minimum(counts, total)
    rows = np.concatenate([np.zeros(T, dtype=np.int64), 1 + ti, T + 1 + np.arange(m)])
    cols = np.concatenate([1 + np.arange(T), T + 1 + cj, np.full(m, sink)])
    caps = np.concatenate([src_cap, np.minimum(counts[ti], L), np.full(m, L)])
    g = csr_matrix((caps.astype(np.int32), (rows, cols)), shape=(sink + 1, sink + 1))
    return g, source, sink, ti, cj


def _hall(types: Array, counts: Array, m: int, L: int) -> bool:
    g: Array = np.zeros(1 << m, dtype=np.int64)
    np.add.at(g, types.astype(np.int64), counts)
    n = int(counts.sum())
    for j in range(m):  # g[B] becomes the number of points whose type lies inside B
        pairs = g.reshape(-1, 2, 1 << j)  # a view: bit j of B is the middle index
        pairs[:, 1, :] += pairs[:, 0, :]
    full = (1 << m) - 1
    sets = np.arange(1 << m)
    sizes = np.zeros(1 << m, dtype=np.int64)
    for j in range(m):
        sizes += (sets >> j) & 1
    return bool(np.all(n - g[full ^ sets] >= L * sizes))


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
    if m * L > _INT32_MAX:
        raise ValueError("privacy_bound times the number of centers exceeds 2^31 - 1")
    g, s, t, _, _ = _network(types, counts, m, L)
    return int(maximum_flow(g, s, t, method="dinic").flow_value) == m * L


def quotas(types: Array, counts: Array, m: int, L: int) -> Array:
    """Per type and center the number of the type's points that serve that center in a
    maximum flow (m*L in all); the rest of each type goes to its nearest center."""
    q = np.zeros((types.size, m), dtype=np.int64)
    if L == 0 or types.size == 0:
        return q
    g, s, t, ti, cj = _network(types, counts, m, L)
    res = maximum_flow(g, s, t, method="dinic")
    if int(res.flow_value) != m * L:
        raise AssertionError("the chosen radius does not admit the private assignment")
    f = res.flow.tocsr()
    q[ti, cj] = np.asarray(f[1 + ti, types.size + 1 + cj]).ravel()
    return q
