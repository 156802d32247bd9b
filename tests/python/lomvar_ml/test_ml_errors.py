"""Every user error is a ValueError subclass exported from lomvar_ml whose text names the
reason; nothing is printed."""

import numpy as np
import pandas as pd
import pytest

import lomvar_ml
from lomvar_ml import _native
from lomvar_ml import (
    InvalidProblemError,
    ParameterError,
    RepresentationError,
    RepresentativeKCenter,
    SensitiveFeaturesError,
    TooFewPointsError,
)

RNG = np.random.default_rng(3)
X440 = RNG.normal(size=(440, 2))
GROUPS = np.repeat([0, 1, 2], [200, 238, 2])
# Two points of two groups 1e20 apart: float32 holds them, not the square of their distance.
FAR = np.array([[0.0], [1e20]])

CASES = {
    "n_clusters zero": (
        {"n_clusters": 0}, X440, None, ParameterError, "n_clusters must be an int >= 1, got 0"),
    "n_clusters a string": (
        {"n_clusters": "3"}, X440, None, ParameterError, "n_clusters must be an int >= 1, got '3'"),
    "privacy_bound a float": (
        {"privacy_bound": 1.5}, X440, None, ParameterError, "privacy_bound must be an int"),
    "verbose 3": ({"verbose": 3}, X440, None, ParameterError, "verbose must be 0, 1 or 2, got 3"),
    "n_jobs zero": ({"n_jobs": 0}, X440, None, ParameterError, "n_jobs must be None or a nonzero"),
    "unknown solver": (
        {"solver": "milp"}, X440, None, ParameterError,
        "solver must be \"pipeline\" or \"exact\", got 'milp'"),
    "max_exact_time zero": (
        {"max_exact_time": 0}, X440, None, ParameterError,
        "max_exact_time must be None or a positive number of seconds, got 0"),
    "more centers than points": (
        {"n_clusters": 500}, X440, None, TooFewPointsError,
        r"n_clusters = 500 exceeds the number of points \(n_samples = 440\)"),
    "too few points for privacy": (
        {"n_clusters": 10, "privacy_bound": 100}, X440, None, TooFewPointsError,
        r"privacy_bound × n_clusters = 1000 exceeds the number of points \(n_samples = 440\)"),
    "interval for an absent label": (
        {"n_clusters": 4, "rep_intervals": {7: (1, 2), 1: (0, 1), "x": (0, 1)}}, X440, GROUPS,
        RepresentationError,
        r"labels that do not occur in sensitive_features: 7, 'x' \(the labels are 0, 1, 2\)"),
    "interval lower above upper": (
        {"n_clusters": 4, "rep_intervals": {1: (3, 1)}}, X440, GROUPS, RepresentationError,
        r"rep_intervals\[1\] must be a pair of ints 0 <= a <= b, got \(3, 1\)"),
    "interval not a pair": (
        {"n_clusters": 4, "rep_intervals": {1: 3}}, X440, GROUPS, RepresentationError,
        r"rep_intervals\[1\] must be a pair \(a, b\), got 3"),
    "sequence of the wrong length": (
        {"n_clusters": 4, "rep_intervals": [(0, 1), (0, 1)]}, X440, GROUPS, RepresentationError,
        "rep_intervals has 2 entries but there are 3 groups"),
    "lower bound above the group's size": (
        {"n_clusters": 4, "rep_intervals": {2: (3, 4)}}, X440, GROUPS, RepresentationError,
        "asks for at least 3 centers of group 2, which has only 2 points"),
    "lower bounds above n_clusters": (
        {"n_clusters": 4, "rep_intervals": [(2, 4), (2, 4), (1, 1)]}, X440, GROUPS,
        RepresentationError, "the lower bounds of rep_intervals add up to 5, more than n_clusters = 4"),
    "too few points for the centers the upper bounds admit": (
        {"n_clusters": 40, "privacy_bound": 100, "rep_intervals": [(0, 2), (0, 2), (0, 1)]},
        X440, GROUPS, TooFewPointsError,
        r"privacy_bound × 5 \(the centers rep_intervals admit\) = 500 exceeds the number of "
        r"points \(n_samples = 440\)"),
    "interval beyond 64 bits": (
        {"n_clusters": 4, "rep_intervals": {1: (0, 2**64)}}, X440, GROUPS, RepresentationError,
        r"rep_intervals\[1\] = \(0, 18446744073709551616\) has a bound of 2\*\*64 or more"),
    "huge lower bound": (
        {"n_clusters": 4, "rep_intervals": {1: (10**30, 10**30)}}, X440, GROUPS,
        RepresentationError, r"has a bound of 2\*\*64 or more"),
    "intervals naming labels without sensitive_features": (
        {"n_clusters": 4, "rep_intervals": {"f": (1, 2)}}, X440, None, RepresentationError,
        r"rep_intervals names labels \('f'\) but sensitive_features was not given"),
    "a column name with X not a DataFrame": (
        {}, X440, "sex", SensitiveFeaturesError,
        r"sensitive_features='sex' names a column, but X is a ndarray, not a pandas DataFrame"),
    "a column X does not have": (
        {}, pd.DataFrame(X440, columns=["a", "b"]), "sex", SensitiveFeaturesError,
        r"names the column 'sex', which X does not have \(its columns are 'a', 'b'\)"),
    "a missing value in one of several columns": (
        {}, X440, pd.DataFrame({"sex": ["f", "m"] * 220, "age": np.where(GROUPS == 2, None, 1)}),
        SensitiveFeaturesError, "column 'age' of sensitive_features: .*missing values"),
    "several columns of the wrong length": (
        {}, X440, np.zeros((439, 2)), SensitiveFeaturesError,
        "sensitive_features has 439 rows but X has 440 points"),
    "labels of the wrong length": (
        {}, X440, GROUPS[:-1], SensitiveFeaturesError,
        "sensitive_features has 439 labels but X has 440 points"),
    "labels of three dimensions": (
        {}, X440, np.zeros((440, 2, 2)), SensitiveFeaturesError,
        r"must be 1-D .*or 2-D with one column per sensitive feature, got shape \(440, 2, 2\)"),
    "missing label": (
        {}, X440, np.where(GROUPS == 2, np.nan, GROUPS), SensitiveFeaturesError, "missing values"),
    "None label": (
        {}, X440, np.where(GROUPS == 2, None, "a").astype(object), SensitiveFeaturesError,
        "missing values"),
    "pandas NA label": (
        {}, X440, pd.array(np.where(GROUPS == 2, None, GROUPS), dtype="Int64"),
        SensitiveFeaturesError, "missing values"),
    "unsortable labels": (
        {}, X440, np.array([1, "a"] * 220, dtype=object), SensitiveFeaturesError, "cannot be sorted"),
    "NaN in X": ({}, np.where(X440 > 2, np.nan, X440), None, ValueError, "NaN"),
    "infinity in X": ({}, np.where(X440 > 2, np.inf, X440), None, ValueError, "infinity"),
    "X beyond float32": (
        {}, np.vstack([X440, [[1e39, 0.0]]]), None, ValueError,
        "X spreads beyond the single-precision range of the engine"),
    "X too spread for float32 distances": (
        # Finite float32 coordinates whose distance squared overflows: the engine would find
        # no centers for the interval (see test_the_engines_failure_to_find_centers_...).
        {"n_clusters": 1, "rep_intervals": {1: (1, 1)}}, FAR, [0, 1], ValueError,
        r"the diagonal of its bounding box is 1e\+20, but the engine squares distances in "
        r"float32, so they must stay below 1.84e\+19"),
    "X too spread without intervals": (
        # The engine would fail in its last phase, with no finite radius.
        {"n_clusters": 2}, np.array([[0.0, 0.0], [1.5e19, 0.0], [1.5e19, 1.5e19]]), None,
        ValueError, r"the diagonal of its bounding box is 2.12e\+19"),
    "X one-dimensional": ({}, X440[:, 0], None, ValueError, "Expected 2D array, got 1D array"),
    "X empty": ({}, np.zeros((0, 2)), None, ValueError, "0 sample"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_user_errors_are_value_errors_naming_the_reason(case, capfd):
    params, X, groups, error_class, message = CASES[case]
    model = RepresentativeKCenter(**params)
    with pytest.raises(error_class, match=message) as raised:
        model.fit(X, sensitive_features=groups)
    assert isinstance(raised.value, ValueError)
    assert not hasattr(model, "n_features_in_")
    assert capfd.readouterr().out == ""


def test_parameter_errors_are_also_type_errors():
    with pytest.raises(TypeError):
        RepresentativeKCenter(n_clusters=None).fit(X440)


def test_error_classes_are_exported_and_ordered():
    assert issubclass(TooFewPointsError, InvalidProblemError)
    assert issubclass(RepresentationError, InvalidProblemError)
    assert issubclass(lomvar_ml.InfeasibleProblemError, InvalidProblemError)
    assert issubclass(InvalidProblemError, ValueError)
    assert issubclass(lomvar_ml.InternalError, RuntimeError)
    for name in lomvar_ml.__all__:
        if name.endswith("Error"):
            assert getattr(lomvar_ml, name).__module__.startswith("lomvar_ml")


def test_the_engines_failure_to_find_centers_is_an_infeasible_problem(monkeypatch):
    # The engine's real failure: with an infinite distance no clustering has new centers.
    far = _native.Space(FAR.astype(np.float32), np.array([0, 1]))
    with pytest.raises(lomvar_ml.InternalError) as engine:
        _native.solve(far, 1, 1, [(0, 0), (1, 1)], thread_count=2)
    assert str(engine.value) == (
        "No clustering C_0 to C_0 has new centers that meet the representative intervals.")

    # fit refuses such points before the engine runs (see the table above); whatever else
    # leads the engine to the same failure reaches the user as an InfeasibleProblemError.
    def no_new_centers(*args, **kwargs):
        raise engine.value

    monkeypatch.setattr(_native, "solve", no_new_centers)
    model = RepresentativeKCenter(4, rep_intervals=[(1, 2), (1, 2), (0, 2)])
    with pytest.raises(lomvar_ml.InfeasibleProblemError,
                       match="no choice of centers meets rep_intervals: No clustering C_0"):
        model.fit(X440, sensitive_features=GROUPS)
    assert not hasattr(model, "labels_")


def test_internal_errors_pass_as_runtime_errors(monkeypatch):
    def broken(*args, **kwargs):
        raise lomvar_ml.InternalError("index out of bounds: the len is 3 but the index is 7")

    monkeypatch.setattr(lomvar_ml._native, "solve", broken)
    with pytest.raises(RuntimeError, match="index out of bounds"):
        RepresentativeKCenter(4).fit(X440)
