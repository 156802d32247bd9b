"""The native kernels of the local search against their plain numpy statements: distances
bit-identical to the engine's rows, the nearest two centers (also updated after one row
changes) with ties to the earlier position, the per-center maxima and counts that judge every
move toward a point, the swap-in bound, and the loops that judge the single moves and the
pair swaps without privacy. Small tables with duplicate points and integer grids, where ties
are everywhere."""

from types import SimpleNamespace

import numpy as np
import pytest

from lomvar_ml import _native
from lomvar_ml._search_records import (Deadline, Groups, nearest_state, nearest_three,
                                       smallest)
from lomvar_ml._search_state import SearchState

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
    # One row replaced: the incremental state equals the state made from scratch. The new
    # row is a random point's, the point nearest the old center's (a typical swap), the old
    # center's own (ties with every value it had) or another center's (ties with its row).
    for j in range(m):
        near = int(np.argsort(rows[j], kind="stable")[min(1, n - 1)])
        for q in (int(rng.integers(n)), near, centers[j], centers[(j + 1) % m]):
            changed = rows.copy()
            changed[j] = reference_rows(X, [q])[0]
            want = reference_nearest(changed)
            for got, expected in zip(nearest_state(changed, j, state), want):
                np.testing.assert_array_equal(got, expected)
            # In place: the previous state's own arrays hold the new state.
            own = tuple(part.copy() for part in state)
            updated = nearest_state(changed, j, own, in_place=True)
            for got, mine, expected in zip(updated, own, want):
                assert np.shares_memory(got, mine)
                np.testing.assert_array_equal(mine, expected)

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
    rows = np.ones((2, 20), F32)
    with pytest.raises(_native.ProblemError, match="in_place needs"):
        _native.nearest_two(rows, in_place=True)
    with pytest.raises(BufferError):
        _native.nearest_two(rows, (0, bytes(80), first, nearest, nearest), in_place=True)
    allowed = np.ones(2, np.int64)
    for row, error in ((first[:19].copy(), "has 19 values"), (first.astype(np.float64), "float32")):
        with pytest.raises((_native.ProblemError, TypeError), match=error):
            _native.cover_search(columns, [1], allowed, first, first, nearest, 1.0, 1, 1, row=row)
    with pytest.raises(BufferError):
        _native.cover_search(columns, [1], allowed, first, first, nearest, 1.0, 1, 1,
                             row=bytes(80))


def covering_key(X, centers):
    """(covering radius, points at it) of a center list, from scratch."""
    nearest = reference_rows(X, centers).min(axis=0)
    radius = nearest.max()
    return radius, int(np.count_nonzero(nearest >= radius))


# (seed, n, d, m, grid, intervals allow the add)
MOVE_CASES = [(10, 30, 2, 1, True, True), (11, 45, 1, 3, True, False),
              (12, 60, 2, 4, False, True), (13, 50, 3, 5, True, True)]


@pytest.mark.parametrize(("seed", "n", "d", "m", "grid", "add"), MOVE_CASES)
def test_cover_search_takes_the_first_candidate_with_a_better_move(seed, n, d, m, grid, add):
    """Against the keys of the lists computed from scratch: per candidate the add, then the
    swaps by position; a lower radius is counted for its first four moves, the same radius
    for all of them; the first candidate with a key below the search's is the result, and
    every candidate judged costs one evaluation of the budget."""
    X = points(seed, n, d, grid)
    columns = np.ascontiguousarray(X.T)
    rng = np.random.default_rng(seed)
    centers = rng.choice(n, size=m, replace=False).tolist()
    rows = reference_rows(X, centers)
    first, second, nearest, _ = nearest_state(rows)
    candidates = [q for q in rng.permutation(n).tolist() if q not in centers]
    allowed = rng.random((len(candidates), m + 1)) < 0.8
    allowed[:, 0] = add
    radius, at = covering_key(X, centers)

    def best_move(i, q, key):
        moves = [(j, covering_key(X, centers + [q] if j < 0 else
                                  [q if t == j else c for t, c in enumerate(centers)]))
                 for j in range(-1, m) if allowed[i, j + 1]]
        if not moves:
            return None
        low = min(r for _, (r, _) in moves)
        at_low = [(count, j) for j, (r, count) in moves if r == low]
        count, j = min(at_low[:4] if low < radius else at_low, key=lambda c: c[0])
        return (j, low, count) if (low, count) < key else None

    for key in ((radius, at), (radius, 1), (np.nextafter(radius, F32(0)), 1), (F32(0), 1)):
        expected = next(((i, *move) for i, q in enumerate(candidates)
                         if (move := best_move(i, q, key)) is not None), None)
        for budget in (len(candidates), 3):
            row = np.full(n, np.nan, dtype=F32)
            spent, found, index, position, low, count = _native.cover_search(
                columns, candidates, allowed.astype(np.int64).ravel(), first, second, nearest,
                float(key[0]), key[1], budget, thread_count=2, row=row)
            if expected is not None and expected[0] < budget:
                assert (found, index, position, F32(low), count) == (1, *expected)
                assert spent == expected[0] + 1
                assert row.tobytes() == reference_rows(X, [candidates[index]])[0].tobytes()
            else:
                assert found == (2 if budget < len(candidates) else 0)
                assert np.isnan(row).all()
                assert spent == min(budget, len(candidates))


@pytest.mark.parametrize(("seed", "n", "colors", "m"), [(20, 40, 1, 3), (21, 60, 2, 4),
                                                        (22, 35, 3, 2)])
def test_pair_swaps_find_the_search_loops_first_better_pair(seed, n, colors, m):
    """The native loop against the search's own generator of pair swaps (the reference it
    replaces for L = 1): the same first move below the key and the same evaluations."""
    from lomvar_ml import _search

    X = points(seed, n, 2, seed % 2 == 0)
    group = np.arange(n, dtype=np.int64) % colors
    space = _native.Space(X, group)
    rng = np.random.default_rng(seed)
    centers = rng.choice(n, size=m, replace=False).tolist()
    counts = np.bincount(group[centers], minlength=colors)
    intervals = [(max(0, int(c) - 1), int(c) + 1) for c in counts]
    search = _search.Search(space, np.ascontiguousarray(X.T), group, m + 1, 1, intervals,
                            centers, None, covering_key(X, centers)[0], thread_count=1,
                            deadline=Deadline(np.inf), evaluations=10**6)
    outcomes = set()
    # A random list, then the local optimum the search reaches from it (none found there).
    for descended in (False, True):
        if descended:
            search.run()
            assert search.report.stopped_by == "local optimum"
        centers = search.centers
        counts = search.color_counts().astype(np.int64)
        first, second, third, nearest, runner = nearest_three(search.rows)
        pairs = [j for pair in search.pair_order(first, nearest, np.zeros(len(centers), F32))
                 for j in pair]
        state = [np.ascontiguousarray(v, dtype=t) for v, t in zip(
            (first, second, third, nearest, runner), (F32, F32, F32, np.int64, np.int64))]
        for at in (search.at, 1, 10**6):
            key = (search.radius, at)
            before = search.report.evaluations
            expected = next((mv for mv in search.pair_moves() if (mv.bound, mv.rank) < key),
                            None)
            evaluations = search.report.evaluations - before

            def native(budget):
                return _native.pair_swaps(np.ascontiguousarray(X.T), pairs, centers, group,
                                          counts, search.lower, search.upper, *state,
                                          key[0], key[1], budget, 16)

            spent, found, j1, j2, q1, q2, cover, cover_at = native(10**6)
            assert spent == evaluations
            outcomes.add(found)
            if expected is None:
                assert found == 0
            else:
                assert (found, (j1, j2), (q1, q2), cover, cover_at) == (
                    1, expected.out, expected.into, expected.bound, expected.rank)
            if spent > 1:
                assert native(spent - 1)[:2] == (spent - 1, 2)
    assert outcomes == {0, 1}


# (how each round's distances follow the last one's, count): a few percent closer (the
# previous cut is kept), half as far but for three points (too few beyond the cut: every
# point is ordered), farther, and values on a grid with ties at the cut.
FARTHEST_CASES = [
    (lambda rng, first: first * np.float32(0.97), 16),
    (lambda rng, first: np.where(np.arange(first.shape[0]) < 3, first.max(),
                                 first * np.float32(0.5)).astype(F32), 16),
    (lambda rng, first: first * np.float32(1.3), 5),
    (lambda rng, first: np.floor(rng.random(first.shape[0]) * 6).astype(F32), 16),
]


@pytest.mark.parametrize(("step", "count"), FARTHEST_CASES)
def test_the_far_points_of_each_round_are_the_farthest_by_value_then_index(step, count):
    rng = np.random.default_rng(count)
    state = SimpleNamespace()
    first = (rng.random(5000) * 10).astype(F32)
    first[rng.integers(0, 5000, 300)] = first[7]  # ties at many values
    for _ in range(6):
        got = SearchState.farthest(state, first, count)
        assert got.tolist() == smallest(-first, count).tolist()
        first = step(rng, first)
