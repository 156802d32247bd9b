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


def _reference_first_thresholds(p, n, S):
    # The plain statement: every distinct candidate in [cov, hi), the smallest at which
    # the scaled sample is feasible (the largest when none is), and the thresholds g
    # candidates on either side of it.
    weight = max(1, round(n / S))
    g = max(1, search.WINDOW_CAP // (2 * weight))
    v = p.sample_rows.ravel()
    v = np.unique(v[(v >= (p.cov if p.cov is not None else -np.inf)) & (v < p.hi)])
    feasible = [flow.feasible(search._scaled_table(p.sample_rows, x, weight), p.m, p.L) for x in v]
    if not v.size:
        return ([float(p.cov)] if p.cov is not None else []), feasible
    i0 = feasible.index(True) if True in feasible else v.size - 1
    if p.cov is not None and v[i0] <= p.cov:
        return [float(p.cov)], feasible
    chosen = {float(v[min(max(i0 + off * g, 0), v.size - 1)]) for off in search.FIRST_OFFSETS}
    return sorted(chosen | ({float(p.cov)} if p.cov is not None else set())), feasible


@pytest.mark.parametrize("L,cov,top,first_feasible", [
    (2, 2.5, 38.0, True),     # the smallest candidate admits it: the smallest values alone
    (2, 3.0, 38.0, True),     # ... and it is the covering radius itself
    (75, 2.5, 38.0, False),   # a larger estimate: every candidate searched
    (76, 2.5, 38.0, False),   # 4 x 76 > 300 points: none admits it, the largest stands in
    (2, None, 38.0, True),    # no covering radius known
    (75, 34.5, 38.0, True),   # fewer distinct candidates than a window's width
    (2, 50.0, 60.0, None),    # no candidate in range
], ids=["smallest", "covering radius", "larger", "none feasible", "no covering radius", "few candidates",
        "no candidate"])
def test_the_first_thresholds_are_those_of_every_candidate_searched(monkeypatch, L, cov, top, first_feasible):
    # Distances of few values, many copies each: the smallest values of the sample are
    # found without sorting all of them, copies included.
    monkeypatch.setattr(search, "WINDOW_CAP", 12)  # windows 6 candidates wide
    m, S = 4, 300
    rng = np.random.default_rng(3)
    rows = rng.integers(2, 40, size=(m, S)).astype(np.float32)
    rows[rng.integers(0, m, size=S), np.arange(S)] = 1  # no point without a center at 3
    p = search.Problem(cset=np.zeros((m, 1), dtype=np.float32), m=m, L=L, sample_rows=rows,
                       cov=cov, top=top, hi=top)
    expected, feasible = _reference_first_thresholds(p, S, S)
    assert (feasible[0] if feasible else None) == first_feasible
    assert search._first_thresholds(p, S, S) == expected
