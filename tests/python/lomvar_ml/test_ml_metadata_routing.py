"""The estimator inside scikit-learn's meta-estimators with metadata routing on: the groups
reach every fit of a search, and scoring a Pipeline that ends in the estimator works (its
score takes sample_weight, which a routed Pipeline.score always passes on)."""

import numpy as np
import pytest
import sklearn
from sklearn.model_selection import GridSearchCV, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from lomvar_ml import ParameterError, RepresentativeKCenter


def data(n=900, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2)) * [1.0, 50.0]
    groups = rng.choice(np.array(["many", "few"]), size=n, p=[0.85, 0.15])
    return X, groups


@pytest.fixture
def routing():
    with sklearn.config_context(enable_metadata_routing=True):
        yield


def routed_pipeline(**params):
    model = RepresentativeKCenter(**({"n_clusters": 4, "privacy_bound": 40} | params))
    return make_pipeline(StandardScaler(), model.set_fit_request(sensitive_features=True))


def test_grid_search_routes_the_groups_into_every_fit_and_scores_the_pipeline(routing):
    X, groups = data()
    search = GridSearchCV(routed_pipeline(rep_intervals={"few": (2, 3)}),
                          {"representativekcenter__n_clusters": [4, 5]}, cv=3,
                          error_score="raise")
    search.fit(X, sensitive_features=groups)
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    best = search.best_estimator_[-1]
    # The intervals name a label of the groups: without them the fit would have failed.
    assert 2 <= np.count_nonzero(best.center_groups_ == "few") <= 3


def test_cross_validate_scores_a_routed_pipeline(routing):
    X, groups = data()
    result = cross_validate(routed_pipeline(), X, params={"sensitive_features": groups}, cv=3,
                            error_score="raise")
    assert np.all(result["test_score"] < 0)


def test_score_counts_the_points_of_positive_weight():
    X, groups = data()
    model = RepresentativeKCenter(4, privacy_bound=40).fit(X, sensitive_features=groups)
    nearest = model.transform(X).min(axis=1)
    far = int(nearest.argmax())
    weights = np.ones(len(X))
    assert model.score(X, sample_weight=weights) == model.score(X) == -nearest[far]
    weights[far] = 0.0
    assert model.score(X, sample_weight=weights) == -np.delete(nearest, far).max()
    weights[:] = 2.5
    assert model.score(X, sample_weight=weights) == -nearest[far]


@pytest.mark.parametrize("weights, message", [
    (np.ones(5), r"shape \(900,\)"),
    (np.full(900, -1.0), "non-negative"),
    (np.full(900, np.nan), "finite"),
    (["a"] * 900, "numbers"),
])
def test_score_refuses_weights_that_are_not_one_non_negative_number_per_point(weights, message):
    X, groups = data()
    model = RepresentativeKCenter(4, privacy_bound=40).fit(X, sensitive_features=groups)
    with pytest.raises(ParameterError, match=message):
        model.score(X, sample_weight=weights)
