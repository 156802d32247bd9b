"""The native kernels of the local search against their plain numpy statements: distances
bit-identical to the engine's rows, the nearest two centers (also updated after one row
changes) with ties to the earlier position, the per-center maxima and counts that judge every
move toward a point, and the swap-in bound. Small tables with duplicate points and integer
grids, where ties are everywhere."""

import numpy as np
import pytest

from lomvar_ml import _native
from lomvar_ml._search import Groups, nearest_state

F32 = np.float32


def points(seed, n, d, grid):
    rng = np.random.default_rng(seed)
    X = (rng.integers(0, 3, (n, d)) if grid else rng.normal(size=(n, d))).astype(F32)
    X[n // 2:n // 2 + n // 5] = X[:n // 5]  # duplicate points
    return X


def reference_rows(X, qs):
    """Distances as the engine defines them: the float32 sum in coordinate order."""
    out = np.zeros((len(qs), X.shape[0]), dtype=F32)
    for c in range(X.shape[1]):
        diff = X[:, c][None, :] - X[qs, c][:, None]
        out += diff * diff
    return np.sqrt(out)


def reference_nearest(rows):
    """(first, second, nearest, runner) by (value, position) order per point."""
    m, n = rows.shape
    first, second = np.full(n, np.inf, F32), np.full(n, np.inf, F32)
    nearest, runner = np.zeros(n, np.int64), np.full(n, -1, np.int64)
    for p in range(n):
        order = sorted(range(m), key=lambda j: (rows[j, p], j))
        first[p], nearest[p] = rows[order[0], p], order[0]
        if m > 1:
            second[p], runner[p] = rows[order[1], p], order[1]
    return first, second, nearest, runner


CASES = [(0, 1, 1, 1, True), (1, 40, 2, 3, True), (2, 70, 3, 5, False), (3, 33, 1, 2, False),
         (4, 90, 2, 7, True)]


@pytest.mark.parametrize(("seed", "n", "d", "m", "grid"), CASES)
def test_kernels_match_their_numpy_statements(seed, n, d, m, grid):
    X = points(seed, n, d, grid)
    columns = np.ascontiguousarray(X.T)
    space = _native.Space(X, np.zeros(n, dtype=np.int64))
    rng = np.random.default_rng(seed)
    centers = rng.choice(n, size=m, replace=False).tolist()
    rows = np.frombuffer(_native.point_distances(columns, centers, thread_count=2),
                         dtype=F32).reshape(m, n)
    engine = np.frombuffer(_native.distance_rows(space, centers), dtype=F32).reshape(m, n)
    assert rows.tobytes() == engine.tobytes() == reference_rows(X, centers).tobytes()

    state = nearest_state(rows)
    for got, want in zip(state, reference_nearest(rows)):
        np.testing.assert_array_equal(got, want)
    # One row replaced: the incremental state equals the state made from scratch.
    for j in range(m):
        changed = rows.copy()
        changed[j] = reference_rows(X, [int(rng.integers(n))])[0]
        for got, want in zip(nearest_state(changed, j, state), reference_nearest(changed)):
            np.testing.assert_array_equal(got, want)

    first, second, nearest, _ = state
    radius = F32(np.sort(first)[-max(1, n // 4)])
    groups = Groups(nearest, m)
    for q in range(0, n, 7):
        row, kmax, fmax, kat, fat = _native.cover_moves(columns, q, first, second, nearest, m,
                                                        float(radius))
        dq = reference_rows(X, [q])[0]
        kept, fallback = np.minimum(dq, first), np.minimum(dq, second)
        assert np.frombuffer(row, F32).tobytes() == dq.tobytes()
        np.testing.assert_array_equal(np.frombuffer(kmax, F32), groups.maxima(kept))
        np.testing.assert_array_equal(np.frombuffer(fmax, F32), groups.maxima(fallback))
        np.testing.assert_array_equal(np.frombuffer(kat, np.int64), groups.counts(kept >= radius))
        np.testing.assert_array_equal(np.frombuffer(fat, np.int64),
                                      groups.counts(fallback >= radius))

    far = np.argsort(-first, kind="stable")[:5].tolist()
    from_far = reference_rows(X, far)
    bound, tied = _native.swap_in_bound(list(from_far), first[far], float(radius),
                                        thread_count=3)
    np.testing.assert_array_equal(np.frombuffer(bound, F32),
                                  np.minimum(from_far, first[far][:, None]).max(axis=0))
    np.testing.assert_array_equal(np.frombuffer(tied, np.bool_),
                                  (from_far[first[far] >= radius] < radius).any(axis=0))


def test_kernels_refuse_inputs_that_do_not_fit():
    X = points(5, 20, 2, False)
    columns = np.ascontiguousarray(X.T)
    first = np.zeros(20, F32)
    nearest = np.zeros(20, np.int64)
    with pytest.raises(_native.ProblemError, match="not a point index"):
        _native.point_distances(columns, [20])
    with pytest.raises(_native.ProblemError, match="outside 0..m-1"):
        _native.cover_moves(columns, 0, first, first, nearest + 3, 3, 1.0)
    with pytest.raises(_native.ProblemError, match="has 19 values"):
        _native.swap_in_bound([first, first[:19]], first[:2], 1.0)
    with pytest.raises(_native.ProblemError, match="has 1 values"):
        _native.swap_in_bound([first, first], first[:1], 1.0)
    with pytest.raises(TypeError, match="float32"):
        _native.cover_moves(columns, 0, first.astype(np.float64), first, nearest, 1, 1.0)
    with pytest.raises(TypeError, match="int64"):
        _native.cover_moves(columns, 0, first, first, nearest.astype(np.int32), 1, 1.0)
