"""Feasibility of a type table: Hall's condition on the dense table and the maximum flow on
the type network decide alike, and the quotas of the flow are an assignment."""
import numpy as np
import pytest

pytest.importorskip("scipy")
from lomvar_ml._distributed import flow  # noqa: E402


def _tables(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        m = int(rng.integers(1, 9))
        types = np.unique(rng.integers(0, 1 << m, size=int(rng.integers(1, 40)))).astype(np.uint64)
        counts = rng.integers(1, 30, size=types.size).astype(np.int64)
        L = int(rng.integers(0, max(1, counts.sum() // m) + 3))
        yield types, counts, m, L


def test_halls_condition_agrees_with_the_maximum_flow():
    seen = set()
    for types, counts, m, L in _tables(0, 400):
        by_flow = flow.feasible((types, counts), m, L)
        covered = not (types[0] == 0)
        by_hall = covered and (L == 0 or flow._hall(types, counts, m, L))
        assert by_flow == by_hall, (types, counts, m, L)
        seen.add(by_flow)
    assert seen == {True, False}


def test_quotas_give_every_center_L_points_of_types_that_reach_it():
    for types, counts, m, L in _tables(1, 200):
        if not flow.feasible((types, counts), m, L):
            continue
        q = flow.quotas(types, counts, m, L)
        reach = ((types[:, None] >> np.arange(m, dtype=np.uint64)) & np.uint64(1)).astype(bool)
        assert np.all(q[~reach] == 0)
        assert np.all(q.sum(axis=1) <= counts)
        if L:
            np.testing.assert_array_equal(q.sum(axis=0), np.full(m, L))
