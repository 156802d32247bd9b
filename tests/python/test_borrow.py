"""Borrowing: Python code that runs inside a member and calls back into the same model."""

import numpy as np
import pytest

import lomvar
from lomvar_test_support import raises_missing, snapshot

MUT = "Already mutably borrowed"
BORROWED = "Already borrowed"


class Callback:
    """A number whose conversion first runs `action` (and records what it raised)."""

    def __init__(self, action, value=1):
        self.action = action
        self.value = value
        self.raised = None

    def run(self):
        try:
            self.action()
        except RuntimeError as error:
            self.raised = str(error)
            raise

    def __index__(self):
        self.run()
        return self.value

    def __float__(self):
        self.run()
        return float(self.value)


def new_model():
    model = lomvar.Lomvar(2)
    model.insert([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0]], [0, 1, 0])
    return model


# (description, call that runs the callback inside a member, the inner call's error)
def exclusive_then_shared(model, cb):
    model.k = cb


def exclusive_then_exclusive(model, cb):
    model.set_problem_parameters(cb, 1, [])


CASES = [
    ("reading k while assigning k", lambda m: m.k, exclusive_then_shared, MUT),
    ("reading data while inserting", lambda m: m.data,
     lambda m, cb: m.insert([[cb]], [0]), MUT),
    ("reading colors while fitting", lambda m: m.colors,
     lambda m, cb: m.fit([[0.0]], [cb]), MUT),
    ("reading centers while assigning", lambda m: m.centers,
     lambda m, cb: m.private_assignment_by_centers([cb]), MUT),
    ("reading radius in compute_clustering", lambda m: m.radius,
     lambda m, cb: m.compute_clustering(thread_count=cb), MUT),
    ("reading while loading a file", lambda m: m.privacy_bound,
     lambda m, cb: m.load_space_from_file("unused", expected=cb), MUT),
    ("assigning k while setting the problem", lambda m: setattr(m, "k", 3),
     exclusive_then_exclusive, BORROWED),
    ("inserting while inserting", lambda m: m.insert([[1.0]], [0]),
     lambda m, cb: m.insert([[cb]], [0]), BORROWED),
    ("assigning while plotting", lambda m: setattr(m, "privacy_bound", 3),
     lambda m, cb: m.plot2d(x_dim=cb), BORROWED),
    ("fitting while plotting", lambda m: m.fit([[1.0]], [0]),
     lambda m, cb: m.plot2d(y_dim=cb), BORROWED),
]


@pytest.mark.parametrize("name, inner, outer, message", CASES, ids=[c[0] for c in CASES])
def test_conflicting_borrow(name, inner, outer, message):
    model = new_model()
    before = snapshot(model)
    callback = Callback(lambda: inner(model))
    with pytest.raises(RuntimeError) as caught:
        outer(model, callback)
    # The inner call's RuntimeError passes out of the conversion unchanged.
    assert callback.raised == message
    assert str(caught.value) == message
    assert snapshot(model) == before
    # The borrow was given back: the inner call meets no borrow any more.
    try:
        inner(model)
    except RuntimeError:
        pytest.fail("the borrow was not given back")
    except BaseException:  # noqa: B036 - its own failure (no clustering, no solver) is fine
        pass
    model.k = 2


def test_shared_borrows_nest():
    model = new_model()
    seen = []
    callback = Callback(lambda: seen.append(model.data))
    # plot2d holds a shared borrow while converting x_dim; reading inside is allowed.
    with raises_missing():
        model.plot2d(x_dim=callback)
    assert seen == [model.data]


def test_borrow_is_released_after_every_kind_of_failure():
    model = new_model()
    failures = [
        lambda: model.insert([[0.0]], [0, 1]),          # internal error
        lambda: model.set_problem_parameters(0, 1, []),  # user error
        lambda: model.fit([[0.0]], [0], verbose=300),   # overflow
        lambda: model.insert(5, [0]),                   # type error
        lambda: model.centers,                           # shared borrow, user error
        lambda: setattr(model, "k", "x"),
    ]
    for failure in failures:
        with pytest.raises(BaseException):  # noqa: B017
            failure()
        model.k = 2
        assert model.k == 2


def test_input_changed_by_a_callback_is_read_safely():
    # A __float__ that empties the outer list while it is being read: the rows read so far
    # and the current one are kept, nothing freed is touched.
    data = [[0.0, 1.0], [2.0, 0.0], [4.0, 5.0], [6.0, 7.0]]
    data[1][1] = Callback(lambda: data.clear(), value=3)
    model = lomvar.Lomvar(1)
    model.insert(data, [0, 1])
    assert model.data == [[0.0, 1.0], [2.0, 3.0]]

    colors = [0, 1, 2]
    colors[0] = Callback(lambda: colors.pop(), value=5)
    model.insert(np.zeros((2, 1)), colors)
    assert model.colors == [5, 1]
