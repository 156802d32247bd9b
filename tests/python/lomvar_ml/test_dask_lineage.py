"""After a Dask fit, the caller computes the same collections again, optimized otherwise:
the fit's lineage (kept on the scheduler for as long as the labels live) must not share a
key with them, and every later computation gives the values of the data."""
import logging
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytest.importorskip("dask._task_spec")  # the task nodes the fit renames

from dask.base import collections_to_expr  # noqa: E402

from lomvar_ml import RepresentativeKCenter  # noqa: E402
from lomvar_ml._distributed import lineage  # noqa: E402

ROWS, BLOCKS = 3000, 4


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


class _Collisions(logging.Handler):
    """The scheduler's warnings about a key sent again with another task behind it."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = []

    def emit(self, record):
        if "different `run_spec`" in record.getMessage():
            self.seen.append(record.getMessage())


@pytest.fixture
def collisions(client):
    handler = _Collisions()
    log = logging.getLogger("distributed.scheduler")  # the LocalCluster's scheduler runs here
    log.addHandler(handler)
    yield handler.seen
    log.removeHandler(handler)


def _source(i):
    # The points and the colors of one block from one task, as data generated on the workers.
    rng = np.random.default_rng(i)
    x = rng.normal(size=(ROWS, 3))
    x[: ROWS // 3] += 4
    return x, rng.integers(0, 3, size=ROWS)


def _data():
    parts = [_source(i) for i in range(BLOCKS)]
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def _generated():
    parts = [dask.delayed(_source, nout=2)(i) for i in range(BLOCKS)]
    X = da.concatenate([da.from_delayed(p[0], shape=(ROWS, 3), dtype=np.float64) for p in parts])
    C = da.concatenate([da.from_delayed(p[1], shape=(ROWS,), dtype=np.int64) for p in parts])
    return X, C


def _sliced():
    # A chain the optimizer fuses (slice, scale, shift), cut into chunks of other sizes.
    x, colors = _data()
    wide = np.concatenate([x, np.ones((len(x), 1))], axis=1)
    X = da.from_array(wide * 2.0, chunks=(2500, 4))[:, :3] * 0.5 + 0.0
    return X, da.from_array(colors, chunks=2500) + 0


INPUTS = {"generated on the workers": _generated, "a fused chain": _sliced}

# Later computations of the same X and colors (and the labels), each with its numpy value.
LATER = [
    ("mean", lambda X, C, labels: X.mean(axis=0), lambda x, c, lab: x.mean(axis=0)),
    ("rechunk", lambda X, C, labels: X.rechunk((1700, 3)).max(axis=0), lambda x, c, lab: x.max(axis=0)),
    ("fancy index", lambda X, C, labels: X[np.array([5, ROWS + 7, 3 * ROWS - 1])],
     lambda x, c, lab: x[[5, ROWS + 7, 3 * ROWS - 1]]),
    ("colors", lambda X, C, labels: da.bincount(C), lambda x, c, lab: np.bincount(c)),
    ("points of cluster 0", lambda X, C, labels: X[labels == 0].sum(axis=0),
     lambda x, c, lab: x[lab == 0].sum(axis=0)),
    ("both unfused", lambda X, C, labels: dask.delayed(np.add)(X.sum(), C.sum()),
     lambda x, c, lab: x.sum() + c.sum()),
    # Last: while a persisted copy holds the collection's own keys, any other computation
    # of the collection itself collides with it (the caller's doing, with or without a fit).
    ("persist", lambda X, C, labels: X.persist().sum(axis=0), lambda x, c, lab: x.sum(axis=0)),
]


def _caller_keys(*collections):
    """Every key the caller's collections can send with a task: raw and optimized."""
    keys = set()
    for col in collections:
        keys |= set(dict(col.__dask_graph__()))
    keys |= set(dict(collections_to_expr(list(collections), optimize_graph=True).optimize().__dask_graph__()))
    return keys


def _settle(client, keys, timeout=5.0):
    """Wait until the scheduler has forgotten the given keys, or timeout seconds passed.

    A computation's results are released by a message of their own: dask's next
    computation of the same collection, fused otherwise, can reach the scheduler before it
    and collide with the previous computation's (not the fit's) tasks. Waiting takes that
    race of dask's out of the test; keys held by anything else, such as a fit's lineage,
    stay and collide in the next step."""
    def known(dask_scheduler, keys):
        return sum(key in dask_scheduler.tasks for key in keys)
    deadline = time.monotonic() + timeout
    while client.run_on_scheduler(known, keys=list(keys)) and time.monotonic() < deadline:
        time.sleep(0.02)


def _lineage_of(client, futures):
    """The keys the scheduler keeps behind the given futures (their whole lineage)."""
    def walk(dask_scheduler, roots):
        seen, stack = set(), [dask_scheduler.tasks[k] for k in roots if k in dask_scheduler.tasks]
        while stack:
            ts = stack.pop()
            if ts.key not in seen:
                seen.add(ts.key)
                stack.extend(ts.dependencies)
        return seen
    return client.run_on_scheduler(walk, roots=[f.key for f in futures])


@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_later_computations_of_the_fitted_collections_meet_no_key_of_the_fit(client, collisions, make):
    x, colors = _data()
    X, C = make()
    est = RepresentativeKCenter(n_clusters=5, privacy_bound=30, rep_intervals=[(1, 3)] * 3)
    est.fit(X, sensitive_features=C)
    kept = _lineage_of(client, est._dask_result["label_futures"])
    # The labels keep their lineage back to the sources, so that a lost block can be
    # recomputed, under the fit's own keys.
    assert sum("-fit-" in str(key) for key in kept) >= 2 * BLOCKS, sorted(map(str, kept))
    shared = kept & _caller_keys(X, C)
    assert not shared, sorted(map(str, shared))[:5]

    labels = est.labels_.compute()
    caller = _caller_keys(X, C)
    _settle(client, caller)
    # A second fit of the same collections, while the first one's labels live.
    again = RepresentativeKCenter(**est.get_params()).fit(X, sensitive_features=C)
    np.testing.assert_array_equal(again.labels_.compute(), labels)
    assert again.radius_ == est.radius_
    for name, lazy, expected in LATER:
        _settle(client, caller)
        got = np.asarray(dask.compute(lazy(X, C, est.labels_))[0])
        np.testing.assert_allclose(got, expected(x, colors, labels), rtol=1e-12, err_msg=name)
    assert not collisions, collisions


def test_a_dask_dataframe_fitted_and_computed_again(client, collisions):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")

    x, colors = _data()
    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2], "group": colors})
    df = dd.from_pandas(frame, npartitions=3)
    df = df[df["a"] > -100]  # every row, by a filter the optimizer fuses
    est = RepresentativeKCenter(n_clusters=5, privacy_bound=30).fit(df, sensitive_features="group")
    shared = _lineage_of(client, est._dask_result["label_futures"]) & _caller_keys(df)
    assert not shared, sorted(map(str, shared))[:5]
    labels = est.labels_.compute()
    # Each built when its turn comes: a persisted copy made early would hold the frame's
    # keys during the other steps.
    later = {
        "mean": (lambda: df[["a", "b", "c"]].mean(), frame[["a", "b", "c"]].mean()),
        "repartition": (lambda: df.repartition(npartitions=5)["c"].max(), frame["c"].max()),
        "groups": (lambda: df.groupby("group")["a"].count(), frame.groupby("group")["a"].count()),
        "as an array": (lambda: df[["a", "b", "c"]].to_dask_array(lengths=True)[labels == 1].sum(axis=0),
                        x[labels == 1].sum(axis=0)),
        "persist": (lambda: df.persist()["b"].sum(), frame["b"].sum()),  # last, as above
    }
    caller = _caller_keys(df)
    for name, (lazy, expected) in later.items():
        _settle(client, caller)
        np.testing.assert_allclose(np.asarray(lazy().compute()), np.asarray(expected), rtol=1e-12, err_msg=name)
    assert not collisions, collisions


def test_own_chunks_rename_every_task_and_keep_chunks_in_memory(client):
    x, colors = _data()
    X, C = _generated()
    xs, cs = lineage.own_chunks("t0", X, C)
    # Behind each chunk only its own tasks (a chunk is submitted alone: the whole graph
    # behind every chunk costs time quadratic in the chunks), all renamed; the points and
    # colors of a block come from one task, still shared under its new key.
    for i in range(BLOCKS):
        behind_x, behind_c = dict(xs[i].__dask_graph__()), dict(cs[i].__dask_graph__())
        assert all("-fit-t0" in str(key) for key in behind_x.keys() | behind_c.keys())
        sources = [key for key in behind_x if "_source" in str(key)]
        assert len(sources) == 1 and sources[0] in behind_c
    got = client.gather(client.compute(xs + cs))
    np.testing.assert_array_equal(np.concatenate(got[:BLOCKS]), x)
    np.testing.assert_array_equal(np.concatenate(got[BLOCKS:]), colors)
    # A persisted collection is read where it is: its chunks keep their keys and no task
    # is sent behind them.
    held = X.persist()
    xs, _ = lineage.own_chunks("t1", held, C)
    assert [d.key for d in xs] == [row[0] for row in held.__dask_keys__()]
    np.testing.assert_array_equal(np.concatenate(client.gather(client.compute(xs))), x)


def test_own_chunks_on_a_dask_without_task_nodes_keep_the_collections_keys(client, monkeypatch):
    real = lineage.import_module

    def older(name):
        if name == "dask._task_spec":
            raise ImportError(name)
        return real(name)

    monkeypatch.setattr(lineage, "import_module", older)
    x, colors = _data()
    X, C = _generated()
    xs, cs = lineage.own_chunks("t2", X, C)
    assert [d.key for d in xs] == [row[0] for row in X.__dask_keys__()]
    got = client.gather(client.compute(xs + cs))
    np.testing.assert_array_equal(np.concatenate(got[:BLOCKS]), x)
    np.testing.assert_array_equal(np.concatenate(got[BLOCKS:]), colors)
