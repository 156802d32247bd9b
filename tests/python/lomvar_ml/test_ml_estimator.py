"""The estimator as scikit-learn sees it: the common checks, clone, pickling, repr, and
the fitted attributes against the points."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.estimator_checks import parametrize_with_checks

import lomvar_ml
from lomvar_ml import RepresentativeKCenter


# The checks fit with a y and no sensitive_features, which warns that y is ignored.
@pytest.mark.filterwarnings("ignore::lomvar_ml.IgnoredTargetWarning")
@parametrize_with_checks([RepresentativeKCenter(), RepresentativeKCenter(3, privacy_bound=2)])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def blobs(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)) + rng.integers(0, 4, size=(n, 1)) * 6.0
    groups = rng.choice(np.array(["x", "y", "z"]), size=n)
    return X, groups


def fitted(**params):
    X, groups = blobs()
    params = {"n_clusters": 6, "privacy_bound": 30, "rep_intervals": {"x": (1, 3)}} | params
    return RepresentativeKCenter(**params).fit(X, sensitive_features=groups), X, groups


def test_fitted_attributes_describe_one_private_representative_clustering():
    model, X, groups = fitted()
    m = model.n_centers_
    assert 1 <= m <= model.n_clusters
    assert model.labels_.dtype == np.int64 and model.labels_.shape == (len(X),)
    assert set(np.unique(model.labels_)) == set(range(m))
    # Every center serves at least privacy_bound points and lies in its own cluster.
    assert np.bincount(model.labels_, minlength=m).min() >= model.privacy_bound
    assert np.array_equal(model.labels_[model.center_indices_], np.arange(m))
    np.testing.assert_array_equal(model.cluster_centers_, X[model.center_indices_])
    assert model.cluster_centers_.dtype == np.float64
    assert np.array_equal(model.center_groups_, groups[model.center_indices_])
    assert 1 <= np.count_nonzero(model.center_groups_ == "x") <= 3
    assert model.groups_.tolist() == ["x", "y", "z"]
    own = np.linalg.norm(X - model.cluster_centers_[model.labels_], axis=1)
    assert model.radius_ == pytest.approx(own.max(), rel=1e-12)
    assert model.n_features_in_ == 3 and not hasattr(model, "feature_names_in_")
    assert model.running_time_ > 0


def test_predict_transform_and_score_use_the_nearest_center():
    model, X, _ = fitted()
    distances = model.transform(X[:50])
    expected = np.linalg.norm(X[:50, None, :] - model.cluster_centers_[None], axis=2)
    np.testing.assert_allclose(distances, expected, rtol=1e-12)
    np.testing.assert_array_equal(model.predict(X[:50]), expected.argmin(axis=1))
    everything = np.linalg.norm(X[:, None, :] - model.cluster_centers_[None], axis=2)
    assert model.score(X) == pytest.approx(-everything.min(axis=1).max(), rel=1e-12)
    # The private assignment may put a point farther than its nearest center.
    assert model.score(X) >= -model.radius_


def test_fit_predict_equals_labels_and_is_deterministic():
    X, groups = blobs()
    model = RepresentativeKCenter(5, privacy_bound=20)
    labels = model.fit_predict(X, sensitive_features=groups)
    np.testing.assert_array_equal(labels, model.labels_)
    np.testing.assert_array_equal(clone(model).fit(X, sensitive_features=groups).labels_, labels)
    # Further keyword arguments go to fit, which knows no other name.
    for method in (model.fit_predict, model.fit_transform):
        with pytest.raises(TypeError, match="sample_weight"):
            method(X, sensitive_features=groups, sample_weight=np.ones(len(X)))


@pytest.mark.parametrize("n_jobs", [1, 2, -1, None])
def test_result_does_not_depend_on_n_jobs(n_jobs):
    reference, X, groups = fitted(n_jobs=3)
    model, _, _ = fitted(n_jobs=n_jobs)
    np.testing.assert_array_equal(model.labels_, reference.labels_)
    np.testing.assert_array_equal(model.center_indices_, reference.center_indices_)


def test_pickle_round_trip_keeps_parameters_and_results():
    model, X, _ = fitted()
    copy = pickle.loads(pickle.dumps(model))
    assert copy.get_params() == model.get_params()
    for name in ["labels_", "center_indices_", "cluster_centers_", "center_groups_", "groups_"]:
        np.testing.assert_array_equal(getattr(copy, name), getattr(model, name))
    assert copy.radius_ == model.radius_
    np.testing.assert_array_equal(copy.predict(X), model.predict(X))


def test_clone_and_repr_show_the_parameters():
    model = RepresentativeKCenter(4, privacy_bound=7, rep_intervals={"a": (1, 2)}, n_jobs=2)
    assert repr(model) == (
        "RepresentativeKCenter(n_clusters=4, n_jobs=2, privacy_bound=7,\n"
        "                      rep_intervals={'a': (1, 2)})"
    )
    twin = clone(model)
    assert twin.get_params() == model.get_params() and twin is not model


def test_unfitted_estimator_refuses_predict():
    with pytest.raises(NotFittedError):
        RepresentativeKCenter().predict([[0.0]])


def test_failed_refit_leaves_the_estimator_unfitted():
    model, X, groups = fitted()
    with pytest.raises(lomvar_ml.TooFewPointsError):
        model.set_params(n_clusters=1000).fit(X, sensitive_features=groups)
    assert not [name for name in vars(model) if name.endswith("_")]
    with pytest.raises(NotFittedError):
        model.predict(X)


def test_docstring_examples_run():
    import doctest

    import lomvar_ml.estimator

    failures, tried = doctest.testmod(lomvar_ml.estimator, raise_on_error=False)
    assert tried > 0 and failures == 0


def test_version_is_the_package_version():
    from importlib.metadata import version

    assert lomvar_ml.__version__ == version("lomvar")


def test_lomvar_keeps_its_single_attribute_and_needs_neither_numpy_nor_scikit_learn():
    import subprocess
    import sys

    import lomvar

    assert [name for name in dir(lomvar) if not name.startswith("__")] == ["Lomvar"]
    script = (
        "import sys, lomvar\n"
        "lomvar.Lomvar(1).fit([[0.0], [1.0]], [0, 0], verbose=0)\n"
        "print(sorted({'numpy', 'sklearn', 'lomvar_ml'} & set(sys.modules)))\n"
    )
    loaded = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert loaded.stdout.strip() == "[]"
