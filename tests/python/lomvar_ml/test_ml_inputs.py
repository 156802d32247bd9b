"""Every input form of X, sensitive_features and rep_intervals gives the result of the
plain numpy form: float64 rows, labels 0..c-1, intervals as a list of pairs."""

import numpy as np
import pandas as pd
import pytest

from lomvar_ml import RepresentativeKCenter

N = 400
RNG = np.random.default_rng(7)
X = RNG.normal(size=(N, 3)) * 4.0
CODES = RNG.integers(0, 3, size=N)
INTERVALS = [(1, 2), (0, 6), (2, 3)]
K, L = 6, 20


def result(model):
    return model.labels_, model.center_indices_, model.radius_


@pytest.fixture(scope="module")
def reference():
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVALS, n_jobs=2)
    return result(model.fit(X, sensitive_features=CODES))


def assert_same(model, reference):
    labels, centers, radius = reference
    np.testing.assert_array_equal(model.labels_, labels)
    np.testing.assert_array_equal(model.center_indices_, centers)
    assert model.radius_ == radius


LABELS = np.array(["low", "mid", "top"])  # sorted as the codes are

GROUP_FORMS = {
    "ints from 5": CODES + 5,
    "negative ints": CODES - 10,
    "int32": CODES.astype(np.int32),
    "floats": CODES * 0.5,
    "strings": LABELS[CODES],
    "object strings": LABELS[CODES].astype(object),
    "list": CODES.tolist(),
    "column (n, 1)": CODES.reshape(-1, 1),
    "series": pd.Series(LABELS[CODES], index=np.arange(N) * 3),
    "categorical": pd.Categorical(LABELS[CODES]),
    "categorical series": pd.Series(pd.Categorical(LABELS[CODES])),
    "one-column frame": pd.DataFrame({"g": CODES}),
}


@pytest.mark.parametrize("form", GROUP_FORMS, ids=list(GROUP_FORMS))
def test_group_label_forms(form, reference):
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVALS, n_jobs=2)
    assert_same(model.fit(X, sensitive_features=GROUP_FORMS[form]), reference)
    assert len(model.groups_) == 3


def test_categorical_groups_follow_the_category_order_and_skip_unused_categories():
    reversed_order = ["top", "unused", "mid", "low"]
    groups = pd.Categorical(LABELS[2 - CODES], categories=reversed_order)
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVALS, n_jobs=2)
    model.fit(X, sensitive_features=groups)
    assert model.groups_.tolist() == ["top", "mid", "low"]


def test_bool_labels_are_two_groups():
    flags = CODES == 1
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals={True: (2, 2)}, n_jobs=2)
    model.fit(X, sensitive_features=flags)
    assert model.groups_.tolist() == [False, True]
    assert np.count_nonzero(model.center_groups_) == 2


X_FORMS = {
    "list of lists": X.tolist(),
    "fortran": np.asfortranarray(X),
    "strided view": np.repeat(X, 2, axis=0)[::2],
    "frame with int columns": pd.DataFrame(X),
}


@pytest.mark.parametrize("form", X_FORMS, ids=list(X_FORMS))
def test_point_forms(form, reference):
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVALS, n_jobs=2)
    assert_same(model.fit(X_FORMS[form], sensitive_features=CODES), reference)


@pytest.mark.parametrize(
    "points",
    [np.rint(X * 10).astype(np.int64), np.rint(X * 10).astype(np.int8), X.astype(np.float32)],
    ids=["int64", "int8", "float32"],
)
def test_other_dtypes_are_read_as_their_float64_values(points):
    model = RepresentativeKCenter(K, privacy_bound=L, n_jobs=2).fit(points)
    expected = RepresentativeKCenter(K, privacy_bound=L, n_jobs=2).fit(points.astype(np.float64))
    assert_same(model, result(expected))


def test_frame_with_named_columns_sets_feature_names():
    frame = pd.DataFrame(X, columns=["age", "income", "score"])
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVALS, n_jobs=2)
    model.fit(frame, sensitive_features=CODES)
    assert model.feature_names_in_.tolist() == ["age", "income", "score"]
    np.testing.assert_array_equal(model.predict(frame.iloc[::-1]), model.predict(frame)[::-1])


INTERVAL_FORMS = {
    "tuple of tuples": tuple(INTERVALS),
    "list of lists": [list(pair) for pair in INTERVALS],
    "array": np.array(INTERVALS),
    "dict": {0: (1, 2), 1: (0, 6), 2: [2, 3]},
    "dict of numpy ints": {np.int64(0): (1, 2), np.int64(2): np.array([2, 3])},
}


@pytest.mark.parametrize("form", INTERVAL_FORMS, ids=list(INTERVAL_FORMS))
def test_interval_forms(form, reference):
    model = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=INTERVAL_FORMS[form], n_jobs=2)
    # A group absent from a dict is unconstrained: (0, n_clusters), as the reference says.
    assert_same(model.fit(X, sensitive_features=CODES), reference)


def test_intervals_by_string_label(reference):
    model = RepresentativeKCenter(
        K, privacy_bound=L, rep_intervals={"top": (2, 3), "low": (1, 2)}, n_jobs=2
    )
    assert_same(model.fit(X, sensitive_features=LABELS[CODES]), reference)


def test_no_groups_is_one_group():
    model = RepresentativeKCenter(K, privacy_bound=L, n_jobs=2).fit(X)
    same = RepresentativeKCenter(K, privacy_bound=L, n_jobs=2)
    same.fit(X, sensitive_features=np.full(N, "all"))
    np.testing.assert_array_equal(model.labels_, same.labels_)
    assert model.groups_.tolist() == [0]
