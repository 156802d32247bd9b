"""solver="exact": the brute-force optimum with a proof on a table of tiny instances, the
optimum of medium ones at most the pipeline's radius, and the time limit, the size limits
and the missing extra, each with the result the user gets."""

import math
import sys

import numpy as np
import pytest
from exact_oracle import brute_force_optimum, tiny_instance
from sklearn.exceptions import ConvergenceWarning

from lomvar_ml import ParameterError, RepresentativeKCenter
from lomvar_ml import _exact

pytest.importorskip("highspy")


def assert_valid(model, X, groups, k, L, intervals):
    """The fitted result meets the problem and its radius is the one reported."""
    centers = model.center_indices_
    assert 1 <= len(centers) <= k and len(set(centers.tolist())) == len(centers)
    sizes = np.bincount(model.labels_, minlength=len(centers))
    assert sizes.min() >= L
    counts = np.bincount(groups[centers], minlength=len(intervals))
    assert all(a <= counts[c] <= b for c, (a, b) in enumerate(intervals))
    reach = np.linalg.norm(X - X[centers][model.labels_], axis=1)
    assert reach.max() == pytest.approx(model.radius_, rel=1e-12, abs=1e-15)


def test_exact_mode_returns_the_brute_force_optimum_with_a_proof():
    checked = 0
    for seed in range(80):
        X, groups, k, L, intervals = tiny_instance(seed)
        optimum = brute_force_optimum(X, groups, k, L, intervals)
        if not math.isfinite(optimum):
            continue
        model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals,
                                      solver="exact").fit(X, sensitive_features=groups)
        assert model.radius_ == pytest.approx(optimum, rel=1e-12, abs=1e-15), seed
        assert (model.gap_, model.lower_bound_) == (1.0, model.radius_), seed
        assert_valid(model, X, groups, k, L, intervals)
        checked += 1
    assert checked >= 30


def medium(seed, n):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2)) + rng.integers(0, 4, size=(n, 1)) * 2.5
    groups = (rng.random(n) < 0.2).astype(np.int64)
    return X, groups


# (seed, n, k, L, intervals)
MEDIUM = [(1, 120, 4, 1, [(0, 4), (1, 2)]), (2, 80, 3, 8, [(1, 2), (1, 1)]),
          (3, 60, 5, 4, [(0, 5), (0, 5)])]


@pytest.mark.parametrize("seed, n, k, L, intervals", MEDIUM)
def test_exact_optimum_is_at_most_the_pipeline_and_at_least_its_bound(seed, n, k, L, intervals):
    X, groups = medium(seed, n)
    params = {"privacy_bound": L, "rep_intervals": intervals}
    pipeline = RepresentativeKCenter(k, **params).fit(X, sensitive_features=groups)
    exact = RepresentativeKCenter(k, solver="exact", **params).fit(X, sensitive_features=groups)
    assert exact.gap_ == 1.0
    assert pipeline.lower_bound_ <= exact.radius_ <= pipeline.radius_
    assert_valid(exact, X, groups, k, L, intervals)


@pytest.mark.parametrize("limit, reason", [("time", "time"), ("pairs", "model size")])
def test_a_search_that_stops_returns_the_pipeline_result_with_its_proven_gap(
        monkeypatch, limit, reason):
    X, groups = medium(2, 80)
    params = {"privacy_bound": 8, "rep_intervals": [(1, 2), (1, 1)]}
    pipeline = RepresentativeKCenter(3, **params).fit(X, sensitive_features=groups)
    optimum = RepresentativeKCenter(3, solver="exact", **params).fit(
        X, sensitive_features=groups).radius_
    assert optimum < pipeline.radius_  # so a search that stops has something left to prove
    if limit == "time":
        params["max_exact_time"] = 1e-9
    else:
        # No program with assignment variables may be built, and the engine's assignment of
        # the relaxations' centers never meets the radius (it is refused by the check).
        monkeypatch.setattr(_exact, "_MAX_PAIRS", 0)
        monkeypatch.setattr(_exact, "_private", lambda space, centers, L, threads: np.full(
            len(X), centers[0]))
    stopped = RepresentativeKCenter(3, solver="exact", **params)
    with pytest.warns(ConvergenceWarning, match=rf"stopped \({reason}\).*without a proof"):
        stopped.fit(X, sensitive_features=groups)
    np.testing.assert_array_equal(stopped.center_indices_, pipeline.center_indices_)
    assert stopped.radius_ == pipeline.radius_
    assert stopped.lower_bound_ <= optimum
    assert stopped.gap_ == stopped.radius_ / stopped.lower_bound_ > 1.0


def test_missing_highspy_is_an_import_error_naming_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "highspy", None)
    model = RepresentativeKCenter(2, solver="exact")
    with pytest.raises(ImportError, match=r'pip install "lomvar\[exact\]"'):
        model.fit(np.arange(10.0)[:, None])
    assert not hasattr(model, "radius_")
    # The pipeline does not need it.
    assert RepresentativeKCenter(2).fit(np.arange(10.0)[:, None]).gap_ >= 1.0


def test_exact_mode_refuses_more_points_than_it_handles_and_dask_input(monkeypatch):
    monkeypatch.setattr(_exact, "MAX_EXACT_POINTS", 10)
    with pytest.raises(ParameterError, match=r'solver="exact" handles at most 10 points, got 11'):
        RepresentativeKCenter(2, solver="exact").fit(np.arange(11.0)[:, None])
    da = pytest.importorskip("dask.array")
    with pytest.raises(ParameterError, match="needs X in memory"):
        RepresentativeKCenter(2, solver="exact").fit(da.zeros((20, 2), chunks=10))
