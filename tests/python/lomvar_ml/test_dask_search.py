"""A window of the private radius search settles on the client: on the smallest candidate
distance inside at which the points admit a private assignment, or on its right end."""
import numpy as np
import pytest

from lomvar_ml._distributed import flow, kernels, search


def _table(rows, r):
    return kernels.type_tables(rows, [r], cap=1 << 62)[0]


@pytest.mark.parametrize("m,L,seed", [(3, 9, 0), (5, 4, 1), (70, 2, 2)], ids=["3 centers", "5", "70 (two words)"])
def test_a_window_settles_on_the_smallest_feasible_distance_or_its_right_end(m, L, seed):
    # Distances of few values, so that many points change type at one distance.
    rows = np.random.default_rng(seed).integers(1, 30, size=(m, 300)).astype(np.float32)
    values = np.unique(rows)
    feasible = [flow.feasible(_table(rows, v), m, L) for v in values]
    answer = values[feasible.index(True)]
    below = values[values < answer]
    assert below.size >= 3
    p = search.Problem(cset=np.zeros((m, 1), dtype=np.float32), m=m, L=L, sample_rows=rows[:, :1])
    checked = {"inside": 0, "right end": 0}
    for a in below[-3:]:
        for b in values[values >= answer][:4]:
            (win,) = kernels.windows(rows, [(a, b)], cap=1 << 20, s=8)
            got = search.settle_window(p, _table(rows, a), win["events"], float(b))
            assert got == answer, (a, b)
            checked["inside" if answer < b else "right end"] += 1
    assert min(checked.values()) > 0


@pytest.mark.parametrize("m,L", [(4, 140), (70, 8)], ids=["one word", "two words"])
def test_the_samples_unsorted_tables_decide_as_the_sorted_ones(m, L):
    # The sample's tables come in the kernel's order with an empty type moved first; at
    # small thresholds some points have none, which must keep them infeasible.
    rows = np.random.default_rng(5).integers(1, 30, size=(m, 200)).astype(np.float32)
    seen = set()
    for t in np.unique(rows):
        types, counts = kernels.as_sparse(_table(rows, t))
        expected = flow.feasible((types, counts * 3), m, L)
        assert flow.feasible(search._scaled_table(rows, t, 3), m, L) == expected, t
        seen.add((expected, bool(types.size) and kernels.is_empty_type(types)))
    assert {(False, True), (True, False)} <= seen
