"""The native module and the way the estimator uses it: the result equals lomvar.Lomvar's
on the same single-precision coordinates, precision comes from centring, and the module's
own calls check their arguments."""

import numpy as np
import pytest

import lomvar
from lomvar_ml import RepresentativeKCenter, _native
from lomvar_ml._validation import engine_coordinates


def colored(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)) * rng.uniform(1, 50, size=4) + 1000.0
    return X, rng.integers(0, 3, size=n)


@pytest.mark.parametrize(
    "n, k, L, intervals",
    [(300, 5, 10, [(1, 2), (1, 2), (1, 2)]), (2000, 12, 40, [(0, 12), (3, 6), (2, 4)])],
)
def test_single_start_equals_lomvar_on_the_same_float32_coordinates(n, k, L, intervals):
    X, groups = colored(n, seed=n)
    model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals, n_jobs=3)
    model.fit(X, sensitive_features=groups)

    coordinates, _ = engine_coordinates(X)
    reference = lomvar.Lomvar(k=k, privacy_bound=L, rep_intervals=intervals)
    reference.fit(coordinates, groups, verbose=0, thread_count=3)
    assert model.center_indices_.tolist() == reference.centers
    assert model.labels_.tolist() == reference.cluster_labels
    own = np.linalg.norm(coordinates.astype(np.float64) - coordinates[model.center_indices_][model.labels_], axis=1)
    assert reference.radius == pytest.approx(own.max(), rel=1e-6)


def test_points_far_from_the_origin_keep_their_distances():
    # float32 has a spacing of 8 near 1e8: without centring these rows would collapse.
    offsets = np.array([0.0, 1.0, 2.0, 10.0, 11.0, 12.0])
    X = np.column_stack([1e8 + offsets, np.full(6, -3e8)])
    model = RepresentativeKCenter(2, privacy_bound=3).fit(X)
    assert model.radius_ == 2.0
    assert len(set(model.labels_[:3])) == 1 and len(set(model.labels_[3:])) == 1
    assert model.labels_[0] != model.labels_[3]


def space(n=50, seed=1):
    X, groups = colored(n, seed)
    return _native.Space(engine_coordinates(X)[0], groups), X, groups


def test_solve_returns_buffers_of_the_whole_result():
    s, _, _ = space()
    result = _native.solve(s, 4, 5, [(1, 2)] * 3, thread_count=2)
    assert sorted(result) == ["center_of", "centers", "labels", "radius", "running_time"]
    centers = np.frombuffer(result["centers"], dtype=np.uint64)
    labels = np.frombuffer(result["labels"], dtype=np.int64)
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64)
    assert labels.shape == (50,) and np.array_equal(centers[labels], center_of)
    assert isinstance(result["radius"], float) and result["running_time"] >= 0


def test_check_problem_returns_the_message_instead_of_printing(capfd):
    s, _, _ = space()
    assert _native.check_problem(s, 4, 5, [(1, 2)] * 3) is None
    assert _native.check_problem(s, 60, 1, []) == (
        "We have n < k (50 < 60)! We need more points than centers."
    )
    with pytest.raises(_native.ProblemError, match="n < k"):
        _native.solve(s, 60, 1, [], thread_count=2)
    assert capfd.readouterr().out == ""


def test_private_assignment_for_given_centers():
    s, _, _ = space()
    center_of, radius = _native.private_assignment(s, [0, 7], 20, thread_count=1)
    center_of = np.frombuffer(center_of, dtype=np.uint64)
    assert set(center_of.tolist()) == {0, 7}
    assert np.bincount(center_of.astype(np.int64)).max() <= 30
    with pytest.raises(_native.ProblemError, match="Not enough points"):
        _native.private_assignment(s, [0, 7, 9], 20)
    with pytest.raises(_native.ProblemError, match="center 50 is not a point index below n = 50"):
        _native.private_assignment(s, [50], 1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: _native.solve(s, 2, 1, [], thread_count=1), ValueError, "thread_count must be at least 2"),
        (lambda s: _native.solve(s, 2, 1, [], verbose=3), ValueError, "verbose must be 0, 1 or 2"),
        (lambda s: _native.solve(s, 2, 1, [], start_point=50), ValueError, "start_point 50"),
        (lambda s: _native.solve(s, 2, 1, [], log=5), TypeError, "argument 'log': expected a callable"),
        (lambda s: _native.solve(s, 2, 1), TypeError, "missing 1 required positional argument"),
        (lambda s: _native.solve(s, 2, 1, [], colour=1), TypeError, "unexpected keyword argument 'colour'"),
        (lambda s: _native.solve("space", 2, 1, []), TypeError, "expected a Space, got str"),
        (lambda s: _native.Space(np.zeros((3, 2), np.float32), [0, 1]), ValueError,
         "the data has 3 points but 2 color labels"),
        (lambda s: _native.Space(np.zeros((0, 2), np.float32), []), ValueError, "no points"),
    ],
)
def test_native_arguments_are_checked(call, error, message):
    s, _, _ = space()
    with pytest.raises(error, match=message):
        call(s)


def test_start_point_chooses_the_first_center():
    s, _, _ = space()
    result = _native.solve(s, 3, 5, [], thread_count=2, start_point=17)
    assert 17 in np.frombuffer(result["centers"], dtype=np.uint64).tolist()


def test_space_reports_its_shape():
    s, X, _ = space(n=50)
    assert (s.n, s.d, s.colors) == (50, 4, 3)


def test_stub_declares_the_module_as_it_is():
    import ast
    import inspect
    import pathlib

    stub = pathlib.Path(_native.__file__).with_name("_native.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    public = {name for name in vars(_native) if not name.startswith("_")}
    assert public <= set(functions) | classes
    for name, node in functions.items():
        declared = [a.arg for a in node.args.args + node.args.kwonlyargs]
        assert declared == list(inspect.signature(getattr(_native, name)).parameters), name
