"""The distributed route on a real LocalCluster: results equal the engine's where they must
(farthest-first centers, the exact private radius of every prefix and of the chosen
centers), every result meets the problem, and a worker lost during a fit changes nothing."""
import os
import re
import signal
import threading

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
lomvar = pytest.importorskip("lomvar")

from lomvar_ml._distributed import fit_arrays, flow, kernels, search  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


def _blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[: n // 3] += 5
    x[n // 3: n // 2, 0] -= 6
    return x.astype(np.float32), rng.integers(0, 3, size=n)


def _uniform(n, d, seed):
    rng = np.random.default_rng(seed)
    return rng.random((n, d)).astype(np.float32), rng.integers(0, 2, size=n)


def _engine_radius(x, colors, centers, L):
    model = lomvar.Lomvar(k=len(centers), privacy_bound=L)
    model.insert(x, colors)
    model.private_assignment_by_centers([int(c) for c in centers], thread_count=2)
    return np.float32(model.radius)


def _engine_farthest_first(x, colors, k, L, intervals, capfd):
    model = lomvar.Lomvar(k=k, privacy_bound=L, rep_intervals=intervals)
    capfd.readouterr()
    model.fit(x, colors, verbose=2, thread_count=2)
    log = capfd.readouterr().out
    found = re.search(r"Gonzalez heuristic: \(([0-9, ]+)\)", log)
    return [int(v) for v in found.group(1).split(",")]


def _check_meets_problem(x, colors, result, L, intervals):
    labels = result["labels"].compute()
    centers = result["center_indices"]
    assert labels.shape == (x.shape[0],)
    sizes = np.bincount(labels, minlength=len(centers))
    assert sizes.min() >= L
    np.testing.assert_array_equal(sizes, result["loads"])
    per_color = np.bincount(colors[centers], minlength=len(intervals))
    for c, (a, b) in enumerate(intervals):
        assert a <= per_color[c] <= b
    cx = x[centers][labels]
    diff = (x - cx).astype(np.float32)
    acc = np.zeros(x.shape[0], dtype=np.float32)
    for j in range(x.shape[1]):
        acc += diff[:, j] * diff[:, j]
    assert np.sqrt(acc).max() == result["radius"]


CASES = [
    # name, data, k, L, intervals, chunk rows, client-side limits that force the slow paths
    ("blobs", _blobs(3000, 3, 1), 6, 40, [(1, 3), (1, 3), (1, 3)], 700, {}),
    ("uniform, windows overflow into sketches, rank offsets by split tasks", _uniform(2500, 5, 2), 7, 60,
     [(2, 5), (2, 5)], 600, {"WINDOW_CAP": 40, "SAMPLE_SIZE": 64, "CLIENT_OFFSET_ENTRIES": 0}),
    ("uniform, dense type tables decided by Hall's condition", _uniform(2000, 4, 3), 8, 30,
     [(1, 8), (1, 8)], 500, {"TYPE_CAP": 4, "_HALL_MIN_TYPES": 0}),
    ("one block, L = 1", _blobs(600, 2, 4), 5, 1, [(0, 5), (1, 5), (0, 5)], 600, {}),
    ("fewer distinct points than centers", (np.repeat(_blobs(3, 2, 5)[0], 100, axis=0),
                                            np.tile([0, 1, 2], 100)), 4, 20, [(1, 4), (0, 4), (0, 4)], 128, {}),
    # Types of more than 64 centers take several words: a 64-bit mask lost the later centers.
    ("k = 65, just above one word", _blobs(700, 3, 9), 65, 8, [(1, 65)] * 3, 350, {}),
    ("k = 100, two words, windows overflow", _uniform(800, 3, 10), 100, 6, [(10, 100), (10, 100)], 400,
     {"WINDOW_CAP": 300}),
]


@pytest.mark.parametrize("name,data,k,L,intervals,rows,limits", CASES, ids=[c[0] for c in CASES])
def test_results_equal_the_engine_and_meet_the_problem(client, monkeypatch, capfd,
                                                        name, data, k, L, intervals, rows, limits):
    from lomvar_ml._distributed import driver

    owner = {"TYPE_CAP": kernels, "_HALL_MIN_TYPES": flow, "CLIENT_OFFSET_ENTRIES": driver}
    for key, value in limits.items():
        monkeypatch.setattr(owner.get(key, search), key, value)
    x, colors = data
    X = da.from_array(x, chunks=(rows, x.shape[1]))
    C = da.from_array(colors, chunks=rows)
    result = fit_arrays(X, C, k=k, privacy_bound=L, rep_intervals=intervals, client=client)

    ff = result["farthest_first"]
    assert list(ff) == _engine_farthest_first(x, colors, k, L, intervals, capfd)
    for m in range(1, k + 1):
        assert result["prefix_radii"][m - 1] == _engine_radius(x, colors, ff[:m], L), m
    assert result["radius"] == _engine_radius(x, colors, result["center_indices"], L)
    assert result["radius"] == min(result["candidate_radii"].values())
    _check_meets_problem(x, colors, result, L, intervals)


def test_cut_blocks_stored_rows_and_pruned_candidates_change_nothing(client, monkeypatch):
    # One chunk cut into 8 blocks over the workers, the distance rows and the running
    # farthest-first distances kept on the workers, the final candidates that cannot be
    # the smallest left unsearched: the same result as whole chunks with nothing kept (a
    # store of no bytes) and every candidate searched; nothing left on the workers after.
    from lomvar_ml._distributed import driver, rows

    x, colors = _blobs(3000, 3, 11)
    intervals = [(1, 3), (1, 3), (1, 3)]
    X, C = da.from_array(x, chunks=(3000, 3)), da.from_array(colors, chunks=3000)
    monkeypatch.setattr(driver, "MIN_BLOCK_ROWS", 300)
    cut = fit_arrays(X, C, k=6, privacy_bound=40, rep_intervals=intervals, client=client)
    assert sum(client.run(rows.held).values()) == 0
    assert cut["labels"].chunks == ((3000,),)
    monkeypatch.setattr(driver, "MIN_BLOCK_ROWS", 1 << 20)
    search_all = driver.Run.search
    monkeypatch.setattr(driver.Run, "search", lambda run, problems, phase, smallest_only=False:
                        search_all(run, problems, phase))
    client.run(lambda: setattr(rows, "DEFAULT_LIMIT", 0) or setattr(rows, "LIMIT_SHARE", 0.0))
    try:
        whole = fit_arrays(X, C, k=6, privacy_bound=40, rep_intervals=intervals, client=client)
    finally:
        client.run(lambda: setattr(rows, "DEFAULT_LIMIT", 1 << 30) or setattr(rows, "LIMIT_SHARE", 0.25))
    for key in ["farthest_first", "prefix_radii", "center_indices", "loads"]:
        np.testing.assert_array_equal(cut[key], whole[key], key)
    assert len(whole["candidate_radii"]) > len(cut["candidate_radii"])
    assert cut["radius"] == whole["radius"]
    np.testing.assert_array_equal(cut["labels"].compute(), whole["labels"].compute())
    _check_meets_problem(x, colors, cut, 40, intervals)


@pytest.mark.parametrize("rows", [2000, 100], ids=["one chunk", "chunks below the cap"])
def test_too_many_types_end_the_fit_whatever_the_chunking(client, monkeypatch, rows):
    # Diffuse points and more than DENSE_BITS centers: the whole table exceeds the cap,
    # so the fit ends with the error also when every block alone stays below it.
    monkeypatch.setattr(kernels, "TYPE_CAP", 150)
    x, colors = _uniform(2000, 6, 12)
    X, C = da.from_array(x, chunks=(rows, 6)), da.from_array(colors, chunks=rows)
    with pytest.raises(kernels.TooManyTypesError, match=r"for 2[34] centers .*\(150\)"):
        fit_arrays(X, C, k=24, privacy_bound=5, rep_intervals=[(1, 24), (1, 24)], client=client)


# (phase, count, delay or None) -> victim: a delay kills the worker that long after the
# pass, while the next one runs; None kills it between two passes.
KILLS = {
    "farthest-first on tasks": {("farthest-first", 2, 0.01): 1, ("prefix radii", 1, None): 0},
    "summaries on tasks": {("farthest-first", 6, 0.01): 1, ("prefix radii", 1, None): 0},
}


@pytest.mark.parametrize("kills", KILLS.values(), ids=KILLS.keys())
def test_workers_killed_during_the_fit_change_nothing(kills):
    x, colors = _blobs(4000, 3, 7)
    intervals = [(1, 4), (1, 4), (1, 4)]
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        # Data that the graph can recompute, as data read from storage is.
        X = da.from_delayed(dask.delayed(_blobs)(4000, 3, 7)[0], shape=x.shape, dtype=x.dtype).rechunk((500, 3))
        C = da.from_delayed(dask.delayed(_blobs)(4000, 3, 7)[1], shape=colors.shape, dtype=colors.dtype).rechunk(500)
        plain = fit_arrays(X, C, k=6, privacy_bound=50, rep_intervals=intervals, client=c)
        assert plain["actor_passes"] == 6
        # The probe passes, the prefix assignment, the neighborhoods, the covering radii.
        assert plain["actor_summaries"] >= 6
        killed = []

        def kill(victim):
            killed.append(victim)
            os.kill(pids[victim], signal.SIGKILL)

        def kill_some(phase, count):
            for (at, n, delay), victim in kills.items():
                if (phase, count) == (at, n):
                    if delay is None:
                        kill(workers[victim])
                    else:
                        threading.Timer(delay, kill, [workers[victim]]).start()

        workers = sorted(c.scheduler_info()["workers"])
        pids = c.run(os.getpid)
        again = fit_arrays(X, C, k=6, privacy_bound=50, rep_intervals=intervals, client=c,
                           on_pass=kill_some)
        assert len(killed) == 2
        # The actors served the passes before the kill, tasks the rest from the same state.
        first_kill = min(n for (at, n, _) in kills if at == "farthest-first")
        if first_kill < 6:
            assert first_kill <= again["actor_passes"] < 6
        else:
            assert again["actor_passes"] == 6
        assert again["actor_summaries"] < plain["actor_summaries"]
        np.testing.assert_array_equal(again["farthest_first"], plain["farthest_first"])
        np.testing.assert_array_equal(again["prefix_radii"], plain["prefix_radii"])
        np.testing.assert_array_equal(again["center_indices"], plain["center_indices"])
        assert again["radius"] == plain["radius"]
        np.testing.assert_array_equal(again["labels"].compute(), plain["labels"].compute())


def _check_estimator(est, x, colors, L, intervals):
    labels = est.labels_.compute()
    sizes = np.bincount(labels, minlength=est.n_centers_)
    assert sizes.min() >= L
    per_group = np.bincount(est.center_groups_, minlength=len(intervals))
    for g, (a, b) in enumerate(intervals):
        assert a <= per_group[g] <= b
    np.testing.assert_array_equal(est.cluster_centers_, x[est.center_indices_])
    dist = np.sqrt(((x - est.cluster_centers_[labels]) ** 2).sum(axis=1))
    assert est.radius_ == dist.max()


def test_the_estimator_fits_a_dask_array_and_a_dask_dataframe(client, caplog):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    from lomvar_ml import RepresentativeKCenter

    x32, colors = _blobs(3000, 3, 1)
    x = x32.astype(np.float64) * 10 + 100
    intervals = [(1, 3), (1, 3), (1, 3)]
    est = RepresentativeKCenter(n_clusters=6, privacy_bound=40, rep_intervals=intervals)
    est.fit(da.from_array(x, chunks=(700, 3)), sensitive_features=da.from_array(colors, chunks=700))
    _check_estimator(est, x, colors, 40, intervals)
    assert est.n_features_in_ == 3

    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2], "group": colors})
    again = RepresentativeKCenter(n_clusters=6, privacy_bound=40, rep_intervals=intervals, verbose=1)
    with caplog.at_level("INFO", logger="lomvar_ml"):
        again.fit(dd.from_pandas(frame, npartitions=4), sensitive_features="group")
    assert "dask: farthest-first, pass 6 done" in caplog.text
    assert "dask: assignment, pass 2 done" in caplog.text
    np.testing.assert_array_equal(again.center_indices_, est.center_indices_)
    assert again.radius_ == est.radius_

    # New points are predicted block by block: lazy dask results equal to the in-memory ones.
    fresh = np.random.default_rng(5).normal(size=(1000, 3)) * 10 + 100
    lazy = est.predict(da.from_array(fresh, chunks=(300, 2)))
    assert isinstance(lazy, da.Array) and lazy.chunks[0] == (300, 300, 300, 100)
    np.testing.assert_array_equal(lazy.compute(), est.predict(fresh))
    np.testing.assert_array_equal(
        est.transform(dd.from_pandas(pd.DataFrame(fresh), npartitions=3)).compute(),
        est.transform(fresh))
    assert est.score(da.from_array(fresh, chunks=300)) == est.score(fresh)
    with pytest.raises(ValueError, match="X has 2 features"):
        est.transform(da.from_array(fresh[:, :2], chunks=300))


def _source_block(i, rows):
    # Points and colors of one block from one task, as data generated on the workers.
    x, colors = _uniform(rows, 3, i)
    return x, colors


def test_a_fitted_estimator_leaves_only_its_labels_on_the_cluster(client):
    import gc

    from lomvar_ml import RepresentativeKCenter

    parts = [dask.delayed(_source_block, nout=2)(i, 10_000) for i in range(4)]
    X = da.concatenate([da.from_delayed(p[0], shape=(10_000, 3), dtype=np.float32) for p in parts])
    C = da.concatenate([da.from_delayed(p[1], shape=(10_000,), dtype=np.int64) for p in parts])
    est = RepresentativeKCenter(n_clusters=5, privacy_bound=20)
    # With the collector off, whatever a fit leaves in reference cycles stays until the
    # fit itself breaks them: the actors (each holding its worker's blocks of the points)
    # must be gone when fit returns, while the estimator and its labels are alive.
    gc.disable()
    try:
        est.fit(X, sensitive_features=C)
        held = client.run_on_scheduler(lambda dask_scheduler: sorted(
            str(key) for key, task in dask_scheduler.tasks.items() if task.state == "memory"))
    finally:
        gc.enable()
    assert held and not [key for key in held if "BlockGroup" in key], held
    assert est.labels_.compute().shape == (40_000,)


@pytest.mark.parametrize("params,message", [
    ({"n_init": 3}, "n_init > 1"),
    ({"refine": True}, "refine=True"),
    ({"privacy_bound": 2000}, "privacy_bound"),
])
def test_the_estimator_refuses_on_dask_what_it_cannot_do(client, params, message):
    from lomvar_ml import RepresentativeKCenter

    x, colors = _blobs(600, 2, 4)
    est = RepresentativeKCenter(n_clusters=4, **params)
    with pytest.raises(ValueError, match=message):
        est.fit(da.from_array(x, chunks=(200, 2)), sensitive_features=da.from_array(colors, chunks=200))
    assert not hasattr(est, "labels_")


def test_the_centring_mean_is_exact_and_the_same_for_any_chunking(client):
    from fractions import Fraction

    from lomvar_ml.dask import _exact_mean

    rng = np.random.default_rng(11)
    # Columns of very different scales and signs, a zero and a subnormal: a running or
    # pairwise float64 sum rounds differently for different cuts of such columns.
    x = rng.normal(size=(5001, 3)) * np.array([1e-3, 1e9, 1.0]) + np.array([7.0, -3e9, 0.0])
    x[5, 1], x[7, 2] = 0.0, -1e-310
    exact = [float(sum(map(Fraction, x[:, j])) / len(x)) for j in range(3)]
    for chunks in [5001, 1000, 77, (1, 4000, 1000)]:
        got = _exact_mean(da.from_array(x, chunks=(chunks, 3)), client)
        assert got.tolist() == exact, chunks


def test_unknown_chunk_sizes_are_measured_first(client):
    from lomvar_ml import RepresentativeKCenter

    x, colors = _blobs(2400, 3, 8)
    X, C = da.from_array(x, chunks=(500, 3)), da.from_array(colors, chunks=500)
    keep = X[:, 0] > -100  # every row, but the chunk sizes are unknown after the selection
    unknown_x, unknown_c = X[keep], C[keep]
    assert any(np.isnan(c) for c in unknown_x.chunks[0])
    intervals = [(1, 3), (1, 3), (1, 3)]
    est = RepresentativeKCenter(n_clusters=5, privacy_bound=40, rep_intervals=intervals)
    est.fit(unknown_x, sensitive_features=unknown_c)
    known = RepresentativeKCenter(n_clusters=5, privacy_bound=40, rep_intervals=intervals)
    known.fit(X, sensitive_features=C)
    np.testing.assert_array_equal(est.center_indices_, known.center_indices_)
    assert est.radius_ == known.radius_
