"""The proven lower bound: never above the optimum (brute force on a table of tiny
instances), each of its parts reaching its value where it is the tight one, and the gap."""

import logging
import math

import numpy as np
import pytest
from exact_oracle import brute_force_optimum, tiny_instance

from lomvar_ml import RepresentativeKCenter, _native
from lomvar_ml._bounds import gap, lower_bound


@pytest.mark.parametrize("seeds", [range(0, 60), range(60, 120)], ids=["first", "second"])
def test_bound_never_exceeds_the_optimum(seeds):
    checked = 0
    for seed in seeds:
        X, groups, k, L, intervals = tiny_instance(seed)
        optimum = brute_force_optimum(X, groups, k, L, intervals)
        if not math.isfinite(optimum):
            continue
        model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals)
        model.fit(X, sensitive_features=groups)
        assert model.lower_bound_ <= optimum * (1 + 1e-12), seed
        assert model.radius_ >= optimum * (1 - 1e-12), seed
        assert model.gap_ == gap(model.radius_, model.lower_bound_) >= 1.0
        # The bound alone, without a solution to choose its probes.
        assert lower_bound(X, groups, k, L, intervals).value <= optimum * (1 + 1e-12), seed
        checked += 1
    assert checked >= 40  # the generator keeps making feasible instances


LINE = np.arange(6, dtype=np.float64)[:, None]  # 0, 1, ..., 5
ONE = [(0, 5)]
# name: (points, groups, k, L, intervals, the bound, its source, the optimum)
TIGHT = {
    "packing, k + 1 points": (LINE, [0] * 6, 2, 1, [(0, 2)], 1.0, "packing", 1.0),
    "packing over at most n // L centers": (LINE, [0] * 6, 5, 3, ONE, 1.0, "packing", 1.0),
    "packing over at most the sum of the upper bounds": (
        LINE, [0, 0, 0, 1, 1, 1], 5, 1, [(0, 1), (0, 1)], 1.0, "packing", 1.0),
    "an outlier must share its center": (
        [[0.0], [0.1], [0.2], [10.0]], [0] * 4, 2, 2, [(0, 2)], 9.8, "privacy", 9.8),
    "a point of a group that may not have centers": (
        [[0.0], [1.0], [5.0]], [0, 0, 1], 2, 1, [(0, 2), (0, 0)], 4.0, "allowed centers", 4.0),
    "a rare group that must have a center": (
        [[0.0], [0.1], [0.2], [0.3], [0.4], [5.0], [10.0], [10.1], [10.2], [10.3]],
        [0, 0, 0, 0, 0, 1, 0, 0, 0, 0], 3, 3, [(0, 3), (1, 1)], 4.7, "rare color", 4.7),
}


@pytest.mark.parametrize("case", TIGHT.values(), ids=list(TIGHT))
def test_each_bound_reaches_its_value_where_it_is_tight(case):
    X, groups, k, L, intervals, expected, source, optimum = case
    X, groups = np.asarray(X, dtype=np.float64), np.asarray(groups)
    bound = lower_bound(X, groups, k, L, intervals)
    # Float32 distances enter through safe intervals: a few 1e-7 of the extent are lost.
    assert bound.value == pytest.approx(expected, rel=1e-5)
    assert bound.value <= expected
    assert bound.source == source
    assert brute_force_optimum(X, groups, k, L, intervals) == pytest.approx(optimum)


@pytest.mark.parametrize("radius, bound, expected", [
    (3.0, 2.0, 1.5), (2.0, 2.0, 1.0), (0.0, 0.0, 1.0), (1.0, 0.0, math.inf)])
def test_gap_is_the_ratio_and_defined_at_zero(radius, bound, expected):
    assert gap(radius, bound) == expected


def test_duplicates_up_to_k_give_a_zero_bound_and_optimum():
    X = np.repeat([[0.0, 0.0], [3.0, 4.0]], 5, axis=0)
    model = RepresentativeKCenter(2, privacy_bound=5).fit(X)
    assert (model.radius_, model.lower_bound_, model.gap_) == (0.0, 0.0, 1.0)


def test_fit_logs_the_bound_and_the_gap(caplog):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 3))
    with caplog.at_level(logging.INFO, logger="lomvar_ml"):
        model = RepresentativeKCenter(6, privacy_bound=20, verbose=1).fit(X)
    assert 0.0 < model.lower_bound_ <= model.radius_
    assert model.gap_ == model.radius_ / model.lower_bound_
    assert f"gap {model.gap_:.4g}" in caplog.text
    assert "lower bound" in caplog.text


def engine_rows(X32, points):
    """Float32 distances summed in coordinate order, as the engine sums them."""
    out = []
    for q in points:
        total = np.zeros(len(X32), dtype=np.float32)
        for j in range(X32.shape[1]):
            diff = X32[:, j] - X32[q, j]
            total += diff * diff
        out.append(np.sqrt(total))
    return np.array(out)


def test_engine_kernels_give_the_engines_distances_and_check_their_arguments():
    X32 = np.random.default_rng(9).normal(size=(50, 3)).astype(np.float32)
    space = _native.Space(X32, np.zeros(50, dtype=np.int64))
    rows = np.frombuffer(_native.distance_rows(space, [0, 7, 7]), dtype=np.float32)
    np.testing.assert_array_equal(rows.reshape(3, 50), engine_rows(X32, [0, 7, 7]))
    chosen = np.frombuffer(_native.farthest_first(space, 4), dtype=np.uint64).tolist()
    expected, nearest = [0], engine_rows(X32, [0])[0]
    while len(expected) < 4:
        expected.append(int(np.argmax(nearest)))
        nearest = np.minimum(nearest, engine_rows(X32, [expected[-1]])[0])
    assert chosen == expected
    for call, message in [
        (lambda: _native.farthest_first(space, 0), "count must lie in 1..n = 50, got 0"),
        (lambda: _native.farthest_first(space, 51), "count must lie in 1..n = 50, got 51"),
        (lambda: _native.distance_rows(space, [3, 50]),
         "point 50 is not a point index below n = 50"),
    ]:
        with pytest.raises(_native.ProblemError, match=message):
            call()


def test_an_isolated_center_that_gathers_its_points_from_afar_bounds_the_optimum():
    # Point 0 lies far from the 30 others: whichever center serves it also serves 4 more
    # points, so the optimum is its distance to the nearest other point, 100 - 0.29.
    X = np.concatenate([[100.0], np.arange(30) * 0.01])[:, None]
    model = RepresentativeKCenter(2, privacy_bound=5).fit(X)
    assert model.lower_bound_ == pytest.approx(99.71, rel=1e-5)
    assert model.lower_bound_ <= 99.71 <= model.radius_
