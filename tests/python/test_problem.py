"""The problem statement: constructor, set_problem_parameters, k, privacy_bound, rep_intervals."""

import pytest

import lomvar
from lomvar_test_support import invalid_problem_type, raises_missing, snapshot


InvalidProblem = invalid_problem_type()


def test_constructor_defaults_and_keywords():
    model = lomvar.Lomvar(3)
    assert (model.k, model.privacy_bound, model.rep_intervals) == (3, 1, [])
    model = lomvar.Lomvar(k=3, privacy_bound=2)
    assert (model.k, model.privacy_bound, model.rep_intervals) == (3, 2, [])
    model = lomvar.Lomvar(rep_intervals=[(0, 5)], k=2, privacy_bound=0)
    assert (model.k, model.privacy_bound, model.rep_intervals) == (2, 0, [(0, 5)])


def test_new_model_has_no_space_and_no_result():
    state = snapshot(lomvar.Lomvar(1))
    assert state["space"] == ("InternalError", "InternalError")
    assert state["clustering"] == ("ClusteringMissingError", "ClusteringMissingError")
    assert state["running_time"] == "ClusteringMissingError"


INVALID = [
    ((0,), "We have k = 0! There should be at least one center."),
    ((0, 1, [(1, 0)]), "We have k = 0! There should be at least one center."),
    ((2, 1, [(1, 0)]),
     "The interval of color 0 is (1, 0). Lower bound cannot be bigger than the upper bound."),
    ((2, 1, [(1, 0), (5, 9)]),
     "The interval of color 0 is (1, 0). Lower bound cannot be bigger than the upper bound."),
    ((2, 1, [(0, 1), (3, 2)]),
     "The interval of color 1 is (3, 2). Lower bound cannot be bigger than the upper bound."),
    ((1, 1, [(1, 2), (1, 1)]),
     "The sum of the lower bounds of the representative intervals is 2, which is larger than "
     "k = 1."),
    ((2, 1, [(1, 1), (1, 1), (1, 1)]),
     "The sum of the lower bounds of the representative intervals is 3, which is larger than "
     "k = 2."),
]


@pytest.mark.parametrize("args, message", INVALID)
def test_constructor_refuses_invalid_statements(args, message):
    with pytest.raises(InvalidProblem) as caught:
        lomvar.Lomvar(*args)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("args, message", INVALID)
def test_invalid_set_problem_parameters_changes_nothing(args, message):
    model = lomvar.Lomvar(2, 3, [(0, 2)])
    model.insert([[0.0], [1.0]], [0, 1])
    before = snapshot(model)
    full = args + (1, [])[len(args) - 1:]
    with pytest.raises(InvalidProblem) as caught:
        model.set_problem_parameters(*full)
    assert str(caught.value) == message
    assert snapshot(model) == before


@pytest.mark.parametrize("args", [(2, 0, [(0, 5)]), (1, 7, []), (3, 1, [(1, 1), (2, 2)])])
def test_valid_statements(args):
    model = lomvar.Lomvar(*args)
    assert (model.k, model.privacy_bound, model.rep_intervals) == args
    model = lomvar.Lomvar(9)
    assert model.set_problem_parameters(*args) is None
    assert (model.k, model.privacy_bound, model.rep_intervals) == args


def test_set_problem_parameters_keeps_the_space():
    model = lomvar.Lomvar(2)
    model.insert([[0.0, 1.0], [2.0, 3.0]], [1, 0])
    model.set_problem_parameters(k=1, privacy_bound=2, rep_intervals=[(0, 1)])
    assert model.data == [[0.0, 1.0], [2.0, 3.0]]
    assert model.colors == [1, 0]
    with raises_missing():
        model.centers


@pytest.mark.parametrize("name, value", [
    ("k", 0),
    ("k", 10**6),
    ("privacy_bound", 0),
    ("privacy_bound", 2**64 - 1),
    ("rep_intervals", [(3, 1)]),
    ("rep_intervals", [(5, 5), (5, 5)]),
])
def test_property_writers_store_without_validation(name, value):
    model = lomvar.Lomvar(2, 1, [(0, 2)])
    model.insert([[0.0]], [0])
    before = snapshot(model)
    setattr(model, name, value)
    after = snapshot(model)
    assert getattr(model, name) == value
    k, privacy_bound, rep_intervals = before["problem"]
    fields = {"k": k, "privacy_bound": privacy_bound, "rep_intervals": rep_intervals, name: value}
    assert after["problem"] == (fields["k"], fields["privacy_bound"], fields["rep_intervals"])
    assert after["space"] == before["space"]


def test_rep_intervals_reads_a_new_list_each_time():
    model = lomvar.Lomvar(2, 1, [(0, 1)])
    intervals = model.rep_intervals
    intervals.append((9, 9))
    assert model.rep_intervals == [(0, 1)]
    assert model.rep_intervals is not model.rep_intervals


def test_problem_docstrings_are_empty():
    cls = lomvar.Lomvar
    for name in ("k", "privacy_bound", "rep_intervals", "data", "colors"):
        assert getattr(cls, name).__doc__ == ""
    # The interpreter shows an empty method docstring as None.
    assert cls.set_problem_parameters.__doc__ is None
