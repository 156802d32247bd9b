"""The workers' native block kernels against their plain numpy statements: type tables and
labels of several center lists over one array of rows (the prefix clusterings share their
rows), on distances full of ties, and the errors for inputs that do not fit."""
import numpy as np
import pytest

from lomvar_ml import _native
from lomvar_ml._distributed import kernels


def _rows(m, n, seed):
    # Small integer distances: many points share a type, many are equally near to
    # several centers, and thresholds fall on values that occur.
    return np.random.default_rng(seed).integers(0, 6, size=(m, n)).astype(np.float32)


def _types(rows, r):
    m = rows.shape[0]
    bits = rows <= r
    words = np.zeros((rows.shape[1], kernels.words(m)), dtype=np.uint64)
    for j in range(m):
        words[bits[j], j // 64] |= np.uint64(1) << np.uint64(j % 64)
    return kernels.as_types(words, m)


def _reference_labels(rows, r, types, offsets, sums):
    """Rank within type (offset + position among the block's points of that type); the
    first center whose running quota sum exceeds the rank, else the nearest center."""
    own = _types(rows, r)
    seen = {}
    labels = np.empty(rows.shape[1], dtype=np.int32)
    index = {t.tobytes(): i for i, t in enumerate(types)}
    for p, t in enumerate(own):
        i = index[t.tobytes()]
        rank = offsets[i] + seen.get(i, 0)
        seen[i] = seen.get(i, 0) + 1
        above = np.flatnonzero(rank < sums[i])
        labels[p] = above[0] if above.size else int(np.argmin(rows[:, p]))
    return labels


@pytest.mark.parametrize("m,lengths", [(5, [1, 3, 5, 3]), (70, [1, 64, 65, 70, 17])],
                         ids=["one word", "several words"])
def test_tables_of_several_lists_equal_one_table_each(m, lengths):
    rows = _rows(m, 1500, m)
    thresholds = np.asarray([2, 1, 3, 0, 4][:len(lengths)], dtype=np.float32)
    together = kernels.type_tables(rows, thresholds, 1 << 62, lengths)
    for t, (length, r) in enumerate(zip(lengths, thresholds)):
        (kind, types, counts), = kernels.type_tables(rows[:length], [r], 1 << 62)
        assert together[t][0] == kind == "s"
        np.testing.assert_array_equal(together[t][1], types)
        np.testing.assert_array_equal(together[t][2], counts)
        u, c = np.unique(_types(rows[:length], r), return_counts=True)
        np.testing.assert_array_equal(types, u)
        np.testing.assert_array_equal(counts, c)


@pytest.mark.parametrize("m,lengths,keep,n", [
    (6, [1, 4, 6], True, 2000), (6, [6, 2], False, 2000), (67, [67, 3], True, 2000),
    # A last chunk whose size is not a multiple of the four partial load counts.
    (12, [12, 11, 5], False, 1537),
], ids=["prefixes, labels", "loads only", "several words", "uneven last chunk"])
def test_labels_and_loads_of_several_lists_equal_the_reference(m, lengths, keep, n):
    rows = _rows(m, n, 7 + m)
    rng = np.random.default_rng(m)
    radii = [np.float32(3), np.float32(2), np.float32(4)][:len(lengths)]
    problems = []
    for length, r in zip(lengths, radii):
        types, counts = np.unique(_types(rows[:length], r), return_counts=True)
        # Offsets as if earlier blocks held some points of each type; quotas that end
        # before, inside and after the block's ranks.
        offsets = rng.integers(0, 50, size=types.size)
        quotas = rng.integers(0, 40, size=(types.size, length)) * kernels.type_bits(types, length)
        problems.append((types, offsets, np.cumsum(quotas, axis=1)))
    labels, loads = _native.assign_labels(
        rows, np.asarray(radii, dtype=np.float32), np.asarray(lengths, dtype=np.int64),
        np.concatenate([kernels.type_words(t, L).ravel() for (t, _, _), L in zip(problems, lengths)]),
        np.asarray([t.size for t, _, _ in problems], dtype=np.int64),
        np.concatenate([o for _, o, _ in problems]).astype(np.int64),
        np.concatenate([s.ravel() for _, _, s in problems]).astype(np.int64), keep)
    labels = np.frombuffer(labels, dtype=np.int32)
    loads = np.frombuffer(loads, dtype=np.int64)
    assert labels.size == (len(lengths) * n if keep else 0)
    at = 0
    for p, ((types, offsets, sums), length, r) in enumerate(zip(problems, lengths, radii)):
        expected = _reference_labels(rows[:length], r, types, offsets, sums)
        if keep:
            np.testing.assert_array_equal(labels[p * n:(p + 1) * n], expected)
        np.testing.assert_array_equal(loads[at:at + length], np.bincount(expected, minlength=length))
        at += length


@pytest.mark.parametrize("m,windows,cap", [
    (5, [(5, 1, 4), (2, 0, 5), (5, 2, 3), (1, -1, 0)], 10_000),
    (70, [(70, 1, 3), (65, 0, 2), (3, 4, 6)], 10_000),
    # The cap falls between the counts: some windows give up their edges in a later chunk.
    (6, [(6, 1, 4), (2, 1, 3), (6, 3, 5)], 1500),
], ids=["prefixes", "several words", "cap reached late"])
def test_windows_of_several_lists_equal_the_reference(m, windows, cap):
    rows = _rows(m, 1300, m + 7)  # three chunks of points, the last one short
    found = kernels.windows(rows, [(a, b) for _, a, b in windows], cap, 16, [w[0] for w in windows])
    for (length, a, b), got in zip(windows, found):
        inside = (rows[:length] > a) & (rows[:length] < b)
        assert got["count"] == inside.sum()
        if inside.sum() > cap:
            assert got["events"] is None
            continue
        held = np.flatnonzero(inside.any(axis=0))
        j, p = np.nonzero(inside)  # by center, then point
        masks, pt, bit, dist = got["events"]
        np.testing.assert_array_equal(masks, _types(rows[:length, held], a))
        np.testing.assert_array_equal(held[pt], p)
        np.testing.assert_array_equal(bit, j)
        np.testing.assert_array_equal(dist, rows[:length][j, p])


def test_kernels_refuse_inputs_that_do_not_fit():
    rows = _rows(4, 100, 1)
    types, _ = np.unique(_types(rows, 2), return_counts=True)
    words = kernels.type_words(types, 4).ravel()
    zeros = np.zeros(types.size, dtype=np.int64)
    sums = np.zeros(types.size * 4, dtype=np.int64)
    one = np.asarray([2], dtype=np.float32)
    with pytest.raises(ValueError, match=r"a row count is outside \[1, 4\]"):
        _native.type_tables(rows, one, np.asarray([5], dtype=np.int64))
    with pytest.raises(ValueError, match="one row count per problem"):
        _native.type_tables(rows, one, np.asarray([1, 2], dtype=np.int64))
    with pytest.raises(ValueError, match="one bound per window"):
        _native.window_edges(rows, one, np.zeros(2, dtype=np.float32), None, 10)
    with pytest.raises(ValueError, match="describe the same types"):
        _native.assign_labels(rows, one, np.asarray([4], dtype=np.int64), words,
                              np.asarray([types.size], dtype=np.int64), zeros, sums[:-1], True)
    with pytest.raises(ValueError, match="not among the given types"):
        _native.assign_labels(rows, one, np.asarray([4], dtype=np.int64), words[1:],
                              np.asarray([types.size - 1], dtype=np.int64), zeros[1:], sums[4:], True)


def test_nearest_points_of_each_color_take_the_earlier_of_equals():
    rows = _rows(5, 3000, 3)
    colors = np.random.default_rng(4).integers(0, 4, size=3000)
    limits = np.asarray([3, 0, 40, 5000], dtype=np.int64)  # none, some, more than there are
    counts, points, dists = _native.nearest_by_color(rows, colors, limits)
    counts = np.frombuffer(counts, dtype=np.int64).reshape(5, 4)
    points = np.frombuffer(points, dtype=np.int64)
    dists = np.frombuffer(dists, dtype=np.float32)
    at = 0
    for i in range(5):
        for c in range(4):
            own = np.flatnonzero(colors == c)
            order = own[np.lexsort((own, rows[i, own]))][:limits[c]]
            assert counts[i, c] == order.size
            np.testing.assert_array_equal(points[at:at + order.size], order)
            np.testing.assert_array_equal(dists[at:at + order.size], rows[i, order])
            at += order.size
    with pytest.raises(ValueError, match=r"a color is outside \[0, 4\)"):
        _native.nearest_by_color(rows, np.full(3000, 4, dtype=np.int64), limits)


def test_covering_radii_of_lists_that_share_centers():
    x = np.random.default_rng(8).normal(size=(1100, 3)).astype(np.float32)
    centers = x[[5, 900, 17, 17, 300, 1099]]
    rows = kernels.distance_matrix(x, centers)
    lists = [[0], [5, 1, 1], [2, 3, 4, 0, 5]]

    def radii(points, *given):
        return np.frombuffer(_native.cover_radii(points, centers, *given), dtype=np.float32).reshape(-1, 2)

    out = radii(x, np.asarray(sum(lists, []), dtype=np.int64), np.asarray([len(c) for c in lists], dtype=np.int64))
    for (cover, top), own in zip(out, lists):
        assert cover == rows[own].min(axis=0).max()
        assert top == rows[own].max()
    one = np.asarray([1], dtype=np.int64)
    assert np.all(radii(np.zeros((0, 3), np.float32), one, one) == -np.inf)
    with pytest.raises(ValueError, match="a list names a center beyond the centers"):
        radii(x, np.asarray([6], dtype=np.int64), one)


def test_nearest_step_updates_the_running_distances_in_place():
    x = np.random.default_rng(9).normal(size=(1500, 4)).astype(np.float32)
    centers = x[[3, 1200]]
    row, near = np.empty(1500, np.float32), np.empty(1500, np.float32)
    _native.nearest_step(x, centers[:1], row, near, True)
    np.testing.assert_array_equal(row, kernels.distance_matrix(x, centers[:1])[0])
    np.testing.assert_array_equal(near, row)
    _native.nearest_step(x, centers[1:], row, near, False)
    np.testing.assert_array_equal(near, kernels.distance_matrix(x, centers).min(axis=0))
    with pytest.raises(ValueError, match="one value a point"):
        _native.nearest_step(x, centers[:1], row[:-1], near, False)


@pytest.mark.parametrize("room", [True, False], ids=["stored", "no room"])
def test_the_last_list_of_a_block_is_served_whole(monkeypatch, room):
    from lomvar_ml._distributed import rows as stored

    monkeypatch.setattr(stored, "DEFAULT_LIMIT", 1 << 30 if room else 0)
    x = np.random.default_rng(3).normal(size=(300, 3)).astype(np.float32)
    block = {"x": x, "offset": 0, "token": "last-list"}
    computed = []

    def compute(centers):
        computed.append(len(centers))
        return kernels.distance_matrix(x, centers)

    a, b = x[[5, 9, 2]], x[[5, 7]]
    try:
        first = stored.rows_for(block, a, compute)
        again = stored.rows_for(block, a, compute)
        other = stored.rows_for(block, b, compute)  # shares center 5 with a
        other_again = stored.rows_for(block, b, compute)
        back = stored.rows_for(block, a, compute)
        for got, centers in [(first, a), (again, a), (other, b), (other_again, b), (back, a)]:
            np.testing.assert_array_equal(got, kernels.distance_matrix(x, centers))
        if room:
            # Again the whole matrix; b: center 5 from a's matrix, 7 computed, b whole
            # again; a back: 5 from b's matrix, the rows a alone had computed again.
            assert again is first and other_again is other and computed == [3, 1, 2]
        else:
            assert computed == [3, 3, 2, 2, 3]
    finally:
        stored.drop("last-list")
    assert stored.held() == 0


@pytest.mark.parametrize("capacity,room", [(0, True), (3, True), (7, True), (7, False)],
                         ids=["doubling", "capacity below k", "capacity k", "no room"])
def test_farthest_first_rows_in_one_matrix_per_block(monkeypatch, capacity, room):
    """Every pass's farthest point and rows as without a store, whatever the matrix's
    capacity; with the fit's k as capacity the matrix is allocated once."""
    from lomvar_ml._distributed import rows as stored

    monkeypatch.setattr(stored, "DEFAULT_LIMIT", 1 << 30 if room else 0)
    x = np.random.default_rng(6).normal(size=(500, 3)).astype(np.float32)
    blocks = [kernels.make_block(x[a:b], np.zeros(b - a), a, np.zeros(3), token="ff")
              for a, b in [(0, 200), (200, 500)]]
    plain = [dict(block, token=None) for block in blocks]
    coords, matrices = [x[11]], set()
    try:
        for _ in range(7):
            got = kernels.farthest_group(blocks, np.asarray(coords), capacity)
            want = kernels.farthest_group(plain, np.asarray(coords))
            assert got[:2] + got[3:] == want[:2] + want[3:]
            np.testing.assert_array_equal(got[2], want[2])
            coords.append(got[2])
            entry = stored._prefix.get(("ff", 200))
            matrices.add(None if entry is None else id(entry[1]))
        for block in blocks:
            np.testing.assert_array_equal(kernels.distance_rows(block, np.asarray(coords[:7])),
                                          kernels.distance_matrix(block["x"], coords[:7]))
        if capacity == 7 and room:
            assert len(matrices) == 1 and stored._prefix[("ff", 200)][1].shape == (7, 300)
    finally:
        stored.drop("ff")
    assert stored.held() == 0


@pytest.mark.parametrize("held", ["nothing", "the matrix", "a row of it"])
def test_fresh_rows_go_into_memory_no_one_holds(held):
    """The block's last list, and farthest-first's matrix once retired, take the next
    fresh rows of as many centers, unless a caller still holds them or a view of them;
    the rows are the engine's either way."""
    from lomvar_ml._distributed import rows as stored

    x = np.random.default_rng(8).normal(size=(700, 3)).astype(np.float32)
    block = kernels.make_block(x, np.zeros(700), 0, np.zeros(3), token="spare")
    lists = [x[[1, 2]], x[[3, 4]], x[[5, 6]]]
    try:
        for j in range(2):  # farthest-first's matrix: rows of x[9], x[10]
            kernels.farthest_group([block], x[[9, 10]][:j + 1], 2)
        stored.retire_prefix(block)
        memory = stored._spare[("spare", 0)].__array_interface__["data"][0]
        kept = []
        for centers in lists:
            got = kernels.distance_rows(block, centers)
            np.testing.assert_array_equal(got, kernels.distance_matrix(x, centers))
            reused = got.__array_interface__["data"][0] == memory
            assert reused == (held == "nothing" or not kept)
            memory = got.__array_interface__["data"][0]
            kept = [] if held == "nothing" else [got if held == "the matrix" else got[1]]
            del got
        np.testing.assert_array_equal(kernels.distance_rows(block, x[[9, 10]]),
                                      kernels.distance_matrix(x, x[[9, 10]]))  # retired: recomputed
    finally:
        stored.drop("spare")
    assert stored.held() == 0
    out = np.full((3, 700), np.nan, dtype=np.float32)
    assert _native.block_distances(x, lists[0][:1].repeat(3, 0), out) is out
    np.testing.assert_array_equal(out, kernels.distance_matrix(x, lists[0][:1].repeat(3, 0)))
    with pytest.raises(ValueError, match="one row a center"):
        _native.block_distances(x, lists[0], out)


def test_the_assignment_takes_the_tables_the_search_computed(monkeypatch):
    from lomvar_ml._distributed import rows as stored

    x = np.random.default_rng(4).normal(size=(400, 3)).astype(np.float32)
    block = kernels.make_block(x, np.zeros(400, dtype=np.int64), 0, np.zeros(3), token="tables")
    cset = x[[3, 50, 200]]
    ts = np.quantile(kernels.distance_matrix(x, cset), [0.3, 0.6]).astype(np.float32)
    request = {"cset": cset, "m": 3, "thresholds": ts, "windows": [], "cap": 100, "s": 8,
               "type_cap": kernels.TYPE_CAP}
    radii = [ts[1], np.nextafter(ts[0], np.float32(np.inf))]  # asked by the search; not asked
    try:
        kernels.probe(block, [request])
        calls = []
        native_tables = _native.type_tables
        monkeypatch.setattr(_native, "type_tables", lambda *a: calls.append(a) or native_tables(*a))
        kept = kernels.types_at(block, [cset, cset], radii)
        assert len(calls) == 1 and np.frombuffer(calls[0][1], dtype=np.float32).tolist() == [radii[1]]
        stored.drop("tables")
        fresh = kernels.types_at(block, [cset, cset], radii)  # nothing kept: both computed
        assert len(calls) == 2
    finally:
        stored.drop("tables")
    for (types, counts), (want_types, want_counts) in zip(kept, fresh):
        np.testing.assert_array_equal(types, want_types)
        np.testing.assert_array_equal(counts, want_counts)
    assert stored.held() == 0


@pytest.mark.parametrize("dtype,shift,rows", [
    (np.float32, [0.0, 0.0], None),
    (np.float32, [0.0, 0.0], (3, 7)),
    (np.float32, [-0.0, 0.0], None),  # x - (-0) turns -0 into +0
    (np.float32, [0.25, -1e-9], (0, 5)),
    (np.float64, [0.0, 0.0], None),
], ids=["float32 unshifted", "rows of a chunk", "negative zero shift", "shifted", "float64"])
def test_a_block_holds_the_shifted_coordinates_rounded_once(dtype, shift, rows):
    x = np.asarray([[-0.0, 1.0], [1e-8, -3.5], [2.0, 0.1]] * 3, dtype=dtype)
    shift = np.asarray(shift)
    block = kernels.make_block(x, np.arange(9), 10, shift, rows=rows)
    a, b = rows or (0, 9)
    expected = (x[a:b].astype(np.float64) - shift).astype(np.float32)
    assert block["x"].flags.c_contiguous and block["offset"] == 10 + a
    np.testing.assert_array_equal(block["x"].view(np.uint32), expected.view(np.uint32))
    np.testing.assert_array_equal(block["colors"], np.arange(a, b))
