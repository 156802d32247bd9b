"""Solving the shared real data sets: every result meets the problem, whatever the thread
count, the input path (Fortran-ordered arrays or lists) or the spreading option."""

import collections

import numpy as np
import pytest

import lomvar
from lomvar_test_support import DATASETS

SMALL = ["compas.npz", "german.npz", "regionWholesale.npz", "raceAdult.npz"]


def load(name):
    path = DATASETS / name
    if not path.exists():
        pytest.skip(f"data set {path} is not available")
    with np.load(path) as archive:
        return archive["x"], archive["y"]


def problem_for(colors, k=8):
    """Every color gets at least one and at most half of the k centers."""
    gamma = int(colors.max()) + 1
    lower = 1 if gamma <= k else 0
    return k, len(colors) // (4 * k), [(lower, k // 2)] * gamma


def solve(data, colors, problem, **options):
    model = lomvar.Lomvar(*problem)
    model.fit(data, colors, verbose=0, **options)
    return model


@pytest.mark.parametrize("name", SMALL)
@pytest.mark.parametrize("spread", [False, True])
def test_results_meet_the_problem_and_do_not_depend_on_threads(name, spread):
    data, colors = load(name)
    problem = problem_for(colors)
    k, bound, intervals = problem
    reference = solve(data, colors, problem, thread_count=2, phase_5_gonzalez=spread)

    labels = reference.cluster_labels
    centers = reference.centers
    assert None not in labels
    assert len(set(centers)) == len(centers) <= k
    sizes = collections.Counter(labels)
    assert min(sizes[j] for j in range(len(centers))) >= bound
    per_color = collections.Counter(int(colors[c]) for c in centers)
    for color, (lower, upper) in enumerate(intervals):
        assert lower <= per_color[color] <= upper
    # The radius is the farthest assigned point (numpy's norm rounds in its own order).
    assert max(
        float(np.linalg.norm(data[p].astype(np.float32) - data[centers[j]].astype(np.float32)))
        for p, j in enumerate(labels)
    ) == pytest.approx(reference.radius, rel=1e-6)

    for threads in (3, 8):
        other = solve(data, colors, problem, thread_count=threads, phase_5_gonzalez=spread)
        assert other.centers == centers
        assert other.cluster_labels == labels
        assert other.radius == reference.radius
    from_lists = solve(data.tolist(), colors.tolist(), problem, thread_count=4,
                       phase_5_gonzalez=spread)
    assert from_lists.centers == centers
    assert from_lists.cluster_labels == labels
