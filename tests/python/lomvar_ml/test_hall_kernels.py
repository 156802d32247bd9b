"""The private radius from Hall's condition against the engine's flow: for every list one
move away from a center list (each center removed, each swapped for a point, the point
added) the kernels give the flow's radius exactly, or, above the limit, a value the radius
is at least and that is above the limit. Integer grids with duplicate points (ties
everywhere) and scattered points, L from 1 to about n / (m + 1)."""

import numpy as np
import pytest

from lomvar_ml import _native
from lomvar_ml._search_records import nearest_state

F32 = np.float32


def instance(seed, n, d, grid):
    rng = np.random.default_rng(seed)
    X = (rng.integers(0, 4, (n, d)) if grid else rng.normal(size=(n, d))).astype(F32)
    X[n // 2:n // 2 + n // 5] = X[:n // 5]  # duplicate points
    return X, _native.Space(X, np.zeros(n, dtype=np.int64)), np.ascontiguousarray(X.T)


# (seed, n, d, m, L, grid)
CASES = [(0, 12, 1, 1, 3, True), (1, 30, 2, 3, 7, True), (2, 41, 2, 4, 1, False),
         (3, 25, 1, 2, 12, False), (4, 36, 3, 5, 5, True), (5, 20, 2, 3, 2, False)]


@pytest.mark.parametrize(("seed", "n", "d", "m", "L", "grid"), CASES)
def test_hall_radii_are_the_flow_radius(seed, n, d, m, L, grid):
    X, space, columns = instance(seed, n, d, grid)
    rng = np.random.default_rng(seed)
    centers = rng.choice(n, size=m, replace=False).tolist()
    rows = np.frombuffer(_native.point_distances(columns, centers), F32).reshape(m, n)
    first, second, nearest, _ = nearest_state(rows)
    others = [p for p in range(n) if p not in centers]

    def radius(points):
        if len(points) * L > n:
            return np.inf
        return _native.private_assignment(space, points, L, thread_count=1)[1]

    removed = np.frombuffer(_native.hall_radii(rows, L), F32)
    for j in range(m if m > 1 else 0):
        rest = centers[:j] + centers[j + 1:]
        cover = np.delete(rows, j, axis=0).min(axis=0).max()
        assert max(cover, removed[j]) == radius(rest)

    exact = _native.hall_moves(columns, others, rows, first, second, nearest, L, np.inf,
                               thread_count=2)
    exact = np.frombuffer(exact, F32).reshape(len(others), m + 1)
    flows = np.array([[radius([q if i == j else c for i, c in enumerate(centers)])
                       for j in range(m)] + [radius(centers + [q])] for q in others])
    np.testing.assert_array_equal(exact, flows)
    for i, q in enumerate(others[:6]):
        q_row = np.frombuffer(_native.point_distances(columns, [q]), F32)
        hall = np.frombuffer(_native.hall_radii(rows, L, q_row), F32)
        cover = [np.minimum(np.delete(rows, j, axis=0).min(axis=0, initial=np.inf), q_row).max()
                 for j in range(m)] + [np.minimum(rows.min(axis=0), q_row).max()]
        np.testing.assert_array_equal(np.maximum(cover, hall), flows[i])

    # Under a limit: exact where not above it, otherwise above it and not above the radius;
    # the same for every thread count.
    limit = float(np.median(flows[np.isfinite(flows)]))
    for threads in (1, 3):
        limited = np.frombuffer(_native.hall_moves(columns, others, rows, first, second,
                                                   nearest, L, limit, thread_count=threads),
                                F32).reshape(flows.shape)
        within = flows <= limit
        np.testing.assert_array_equal(limited[within], flows[within])
        assert np.all(limited[~within] > limit) and np.all(limited[~within] <= flows[~within])


def test_hall_kernels_refuse_inputs_that_do_not_fit():
    _, _, columns = instance(9, 20, 2, False)
    rows = np.zeros((2, 20), F32)
    first = np.zeros(20, F32)
    nearest = np.zeros(20, np.int64)
    with pytest.raises(_native.ProblemError, match="at most 16 rows"):
        _native.hall_radii(np.zeros((17, 20), F32), 2)
    with pytest.raises(_native.ProblemError, match="q_row has 19 values"):
        _native.hall_radii(rows, 2, first[:19])
    with pytest.raises(_native.ProblemError, match="outside 0..m-1"):
        _native.hall_moves(columns, [0], rows, first, first, nearest + 2, 2, 1.0)
    with pytest.raises(_native.ProblemError, match="not a point index"):
        _native.hall_moves(columns, [20], rows, first, first, nearest, 2, 1.0)
    with pytest.raises(_native.ProblemError, match="rows has 19 values"):
        _native.hall_moves(columns, [0], np.zeros((2, 19), F32), first, first, nearest, 2, 1.0)
    with pytest.raises(TypeError, match="float32"):
        _native.hall_radii(rows.astype(np.float64), 2)
