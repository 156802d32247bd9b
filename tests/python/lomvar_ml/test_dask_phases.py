"""Phases 3 and 4 of the distributed route (the client's opening lists and color flows) and
the route at large k: on the engine's own loads and neighborhoods the client chooses the
engine's new centers for every clustering, and fits of 65 to 200 centers on a real
LocalCluster keep the exactness of the route."""
import re

import numpy as np
import pytest

lomvar = pytest.importorskip("lomvar")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from lomvar_ml import _native  # noqa: E402
from lomvar_ml._distributed import driver, fit_arrays, phases  # noqa: E402

_PHASE4 = re.compile(r"\tC_(\d+):\t(?:\(([0-9, ]*)\) \tassignment_radius: (\S+);\tforrest_radius: (\S+);"
                     r"|no new centers meet the representative intervals;) number of flow problems solved: (\d+)")


def _blobs(n, d, seed, gamma=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[: n // 3] += 5
    x[n // 3: n // 2, 0] -= 6
    return x.astype(np.float32), rng.integers(0, gamma, size=n)


def _grid(n, d, seed, gamma=2):
    # Few distinct coordinates: equal distances everywhere, so every tie-break shows.
    rng = np.random.default_rng(seed)
    return rng.integers(0, 6, size=(n, d)).astype(np.float32), rng.integers(0, gamma, size=n)


def _dists(x, centers):
    """(m, n) float32 distances as the engine sums them: coordinate order, then the root."""
    acc = np.zeros((len(centers), len(x)), dtype=np.float32)
    for j in range(x.shape[1]):
        diff = (x[None, :, j] - x[centers][:, None, j]).astype(np.float32)
        acc += diff * diff
    return np.sqrt(acc)


def _engine_run(x, colors, k, L, intervals, capfd):
    """The engine's farthest-first centers and, per clustering, its phase-4 result."""
    model = lomvar.Lomvar(k=k, privacy_bound=L, rep_intervals=intervals)
    capfd.readouterr()
    model.fit(x, colors, verbose=2, thread_count=2)
    log = capfd.readouterr().out
    centers = [int(v) for v in re.search(r"Gonzalez heuristic: \(([0-9, ]+)\)", log).group(1).split(",")]
    phase4 = log[log.index("Phase 4 done"):log.index("Phase 5 done")]
    chosen, solved = {}, []
    for j, points, ar, fr, count in _PHASE4.findall(phase4):
        solved.append(int(count))
        if points:
            chosen[int(j)] = ([int(v) for v in points.split(",")], np.float32(ar), np.float32(fr))
    assert len(solved) == k
    return centers, chosen, solved, np.float32(model.radius)


def _engine_prefixes(x, colors, centers, L):
    """Per prefix of the centers the sizes and the radius of the engine's private
    assignment (the engine's clusterings C_0, C_1, ... of these centers)."""
    model = lomvar.Lomvar(k=len(centers), privacy_bound=L)
    model.insert(x, colors)
    loads, radii = [], []
    for m in range(1, len(centers) + 1):
        model.private_assignment_by_centers(centers[:m], thread_count=2)
        loads.append(np.bincount(np.asarray(model.cluster_labels, dtype=np.int64), minlength=m))
        radii.append(np.float32(model.radius))
    return loads, radii


def _engine_radius(x, colors, centers, L):
    model = lomvar.Lomvar(k=len(centers), privacy_bound=L)
    model.insert(x, colors)
    model.private_assignment_by_centers([int(c) for c in centers], thread_count=2)
    return np.float32(model.radius)


def _near(x, colors, centers, k, intervals, gamma):
    """The merged nearest points per (center, color) the blocks would send."""
    lower_sum = sum(a for a, _ in intervals)
    limits = [min(b, a + k - lower_sum) for a, b in intervals[:gamma]]
    D = _dists(x, centers)
    near = {}
    for i in range(len(centers)):
        for c in range(gamma):
            of_c = np.flatnonzero(colors == c)
            order = np.lexsort((of_c, D[i, of_c]))[: limits[c] if c < len(limits) else k - lower_sum]
            g = of_c[order]
            near[(i, c)] = (D[i, g], g, x[g], 0)
    return near


PHASE_CASES = [
    # name, data, k, L, intervals (one per color, or fewer)
    ("blobs, tight intervals", _blobs(400, 2, 1), 8, 12, [(2, 3), (2, 3), (2, 3)]),
    ("grid ties, a color without interval", _grid(500, 2, 2, gamma=3), 10, 9, [(2, 6), (3, 8)]),
    ("L = 0", _blobs(300, 3, 3), 6, 0, [(1, 6), (1, 6), (1, 6)]),
    ("k = 65", _blobs(700, 3, 9), 65, 8, [(1, 65)] * 3),
    ("k = 100, grid ties", _grid(800, 3, 10), 100, 6, [(10, 100), (10, 100)]),
    ("k = 200", _blobs(1200, 3, 7), 200, 4, [(20, 200)] * 3),
]


@pytest.mark.parametrize("name,data,k,L,intervals", PHASE_CASES, ids=[c[0] for c in PHASE_CASES])
def test_the_clients_phases_choose_the_engines_new_centers(capfd, monkeypatch, name, data, k, L, intervals):
    x, colors = data
    gamma = int(colors.max()) + 1
    centers, chosen, solved, _ = _engine_run(x, colors, k, L, intervals, capfd)
    loads, _ = _engine_prefixes(x, colors, centers, L)
    hoods, coords = phases.neighborhoods(_near(x, colors, centers, k, intervals, gamma), k, k, intervals, gamma)
    assert set(coords) >= set(hoods.points.tolist())
    for p in hoods.points[:50]:
        np.testing.assert_array_equal(coords[int(p)], x[p])
    candidates, flows = phases.new_centers(x[centers], loads, L, intervals, hoods)
    assert flows == sum(solved)
    assert {j: (pts, ar, fr) for j, (pts, _, fr, ar) in candidates} == chosen
    for j, (pts, opened, _, _) in candidates:
        # Every old position of C_j opens at least one new center.
        assert sorted(set(opened)) == list(range(j + 1)) and len(opened) == len(pts)
    # Point indices beyond 32 bits (a data set of billions) keep the order and come back.
    far = phases.Hoods(hoods.counts, hoods.points + (1 << 40), hoods.colors, hoods.dists)
    shifted, _ = phases.new_centers(x[centers], loads, L, intervals, far)
    assert shifted == [(j, ([p + (1 << 40) for p in pts], opened, fr, ar))
                       for j, (pts, opened, fr, ar) in candidates]
    # One client thread instead of all: the same result (placed by clustering).
    monkeypatch.setattr(phases.os, "sched_getaffinity", lambda pid: {0}, raising=False)
    assert phases.new_centers(x[centers], loads, L, intervals, hoods) == (candidates, flows)


def test_the_clients_phases_refuse_inputs_that_do_not_fit():
    x = np.zeros((3, 2), dtype=np.float32)
    loads = np.asarray([5, 2, 3, 1, 2, 2], dtype=np.int64)
    counts = np.asarray([1, 1, 1], dtype=np.int64)
    points = np.asarray([0, 1, 2], dtype=np.int64)
    colors = np.zeros(3, dtype=np.int64)
    dists = np.zeros(3, dtype=np.float32)
    ok = dict(centers=x, loads=loads, privacy_bound=1, intervals=np.asarray([0, 3], dtype=np.int64),
              hood_counts=counts, hood_points=points, hood_colors=colors, hood_dists=dists)
    for change, message in [
        ({"loads": loads[:5]}, "k\\(k\\+1\\)/2"),
        ({"intervals": np.asarray([0], dtype=np.int64)}, "pairs"),
        ({"intervals": np.asarray([2, 1], dtype=np.int64)}, "do not fit"),
        ({"intervals": np.asarray([2, 3, 2, 3], dtype=np.int64)}, "do not fit"),
        ({"hood_counts": np.asarray([1, 1], dtype=np.int64)}, "k counts"),
        ({"hood_points": points[:2]}, "sum\\(hood_counts\\)"),
        ({"hood_points": np.asarray([0, -1, 2], dtype=np.int64)}, "negative"),
        ({"centers": np.zeros((0, 2), dtype=np.float32), "loads": loads[:0]}, "at least one center"),
    ]:
        with pytest.raises(_native.ProblemError, match=message):
            _native.client_phases(**{**ok, **change})
    with pytest.raises(TypeError, match="float32"):
        _native.client_phases(**{**ok, "hood_dists": np.zeros(3)})


ROUTE_CASES = [
    # name, data, k, L, intervals, chunk rows
    ("k = 65", _grid(400, 2, 20, gamma=3), 65, 3, [(5, 65), (5, 65), (5, 65)], 200),
    ("k = 100", _grid(500, 3, 21), 100, 3, [(20, 100), (20, 100)], 250),
    ("k = 200", (np.random.default_rng(3).integers(0, 12, size=(700, 2)).astype(np.float32),
                 np.random.default_rng(4).integers(0, 3, 700)), 200, 3, [(30, 200)] * 3, 350),
]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("name,data,k,L,intervals,rows", ROUTE_CASES, ids=[c[0] for c in ROUTE_CASES])
def test_large_k_on_a_cluster_equals_the_engine(client, monkeypatch, capfd, name, data, k, L, intervals, rows):
    # The farthest-first centers, every prefix radius and the final radius are the
    # engine's; where the route's loads of a clustering are the engine's, so are its new
    # centers (the client's phases 3 and 4 are the engine's on equal inputs).
    x, colors = data
    seen = {}
    client_phases = phases.new_centers

    def recorded(coords, loads, *args):
        seen["loads"] = [np.asarray(lo) for lo in loads]
        seen["candidates"] = client_phases(coords, loads, *args)
        return seen["candidates"]

    monkeypatch.setattr(driver.phases, "new_centers", recorded)
    X = da.from_array(x, chunks=(rows, x.shape[1]))
    C = da.from_array(colors, chunks=rows)
    result = fit_arrays(X, C, k=k, privacy_bound=L, rep_intervals=intervals, client=client)

    centers, chosen, _, _ = _engine_run(x, colors, k, L, intervals, capfd)
    assert list(result["farthest_first"]) == centers
    loads, radii = _engine_prefixes(x, colors, centers, L)
    np.testing.assert_array_equal(result["prefix_radii"], radii)
    same = [j for j in range(k) if np.array_equal(seen["loads"][j], loads[j])]
    assert same  # the case shows the property on some clustering
    route = {j: (pts, ar, fr) for j, (pts, _, fr, ar) in seen["candidates"][0]}
    for j in same:
        assert route.get(j) == chosen.get(j), j
    assert result["radius"] == _engine_radius(x, colors, result["center_indices"], L)
    assert result["radius"] == min(result["candidate_radii"].values())
    labels = result["labels"].compute()
    sizes = np.bincount(labels, minlength=len(result["center_indices"]))
    assert sizes.min() >= L
    per_color = np.bincount(colors[result["center_indices"]], minlength=len(intervals))
    assert all(a <= per_color[c] <= b for c, (a, b) in enumerate(intervals))
    assert np.sqrt(((x - x[result["center_indices"]][labels]) ** 2).sum(axis=1)).max() <= result["radius"] * (1 + 1e-6)
