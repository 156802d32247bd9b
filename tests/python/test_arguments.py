"""Call shapes and argument conversions of every member."""

import ctypes
import operator
import pathlib

import numpy as np
import pytest

import lomvar
from lomvar_test_support import snapshot


def interpreter_error(function, value, restype=ctypes.c_ulonglong):
    """The text of the error the interpreter's own C conversion raises for `value`."""
    convert = getattr(ctypes.pythonapi, function)
    convert.restype = restype
    convert.argtypes = [ctypes.py_object]
    try:
        convert(value)
    except (TypeError, OverflowError) as error:
        return str(error)
    raise AssertionError(f"{function} accepted {value!r}")


def index_error(value):
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{value!r} has an index")


def float_error(value):
    return interpreter_error("PyFloat_AsDouble", value, ctypes.c_double)


def new_model():
    model = lomvar.Lomvar(2)
    model.insert([[0.0, 1.0], [2.0, 3.0]], [0, 1])
    return model


def call(member, *args, **kwargs):
    if member == "Lomvar":
        return lomvar.Lomvar(*args, **kwargs)
    return getattr(new_model(), member)(*args, **kwargs)


CALL_SHAPES = [
    ("Lomvar", (), {}, "Lomvar.__new__() missing 1 required positional argument: 'k'"),
    ("Lomvar", (1, 1, [], 5), {},
     "Lomvar.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    ("Lomvar", (1,), {"k": 1}, "Lomvar.__new__() got multiple values for argument 'k'"),
    ("Lomvar", (1,), {"K": 1}, "Lomvar.__new__() got an unexpected keyword argument 'K'"),
    ("Lomvar", (), {"privacy_bound": 1},
     "Lomvar.__new__() missing 1 required positional argument: 'k'"),
    ("set_problem_parameters", (), {},
     "Lomvar.set_problem_parameters() missing 3 required positional arguments: "
     "'k', 'privacy_bound', and 'rep_intervals'"),
    ("set_problem_parameters", (1,), {},
     "Lomvar.set_problem_parameters() missing 2 required positional arguments: "
     "'privacy_bound' and 'rep_intervals'"),
    ("set_problem_parameters", (), {"privacy_bound": 1},
     "Lomvar.set_problem_parameters() missing 2 required positional arguments: "
     "'k' and 'rep_intervals'"),
    ("set_problem_parameters", (1, 1, [], 4), {},
     "Lomvar.set_problem_parameters() takes 3 positional arguments but 4 were given"),
    ("insert", ([[1.0]],), {},
     "Lomvar.insert() missing 1 required positional argument: 'colors'"),
    ("insert", ([[1.0]],), {"data": [[1.0]], "colors": [0]},
     "Lomvar.insert() got multiple values for argument 'data'"),
    ("fit", ([[1.0]], [0], 3), {},
     "Lomvar.fit() takes 2 positional arguments but 3 were given"),
    ("fit", ([[1.0]], [0]), {"verbos": 1},
     "Lomvar.fit() got an unexpected keyword argument 'verbos'"),
    ("fit", (), {"verbose": 0},
     "Lomvar.fit() missing 2 required positional arguments: 'data' and 'colors'"),
    ("compute_clustering", (1,), {},
     "Lomvar.compute_clustering() takes 0 positional arguments but 1 was given"),
    ("compute_clustering", (), {"data": 1},
     "Lomvar.compute_clustering() got an unexpected keyword argument 'data'"),
    ("save_clustering_to_file", ("a", "b"), {},
     "Lomvar.save_clustering_to_file() takes 1 positional arguments but 2 were given"),
    ("save_clustering_to_file", (), {},
     "Lomvar.save_clustering_to_file() missing 1 required positional argument: 'file_path'"),
    ("load_space_from_file", ("a", 5), {},
     "Lomvar.load_space_from_file() takes 1 positional arguments but 2 were given"),
    ("plot2d", (0,), {}, "Lomvar.plot2d() takes 0 positional arguments but 1 was given"),
    ("plot2d", (0, 1), {}, "Lomvar.plot2d() takes 0 positional arguments but 2 were given"),
    ("private_assignment_by_centers", (), {"thread_count": 1},
     "Lomvar.private_assignment_by_centers() missing 1 required positional argument: "
     "'centers'"),
    ("private_assignment_by_centers", ([0], 1), {},
     "Lomvar.private_assignment_by_centers() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("member, args, kwargs, message", CALL_SHAPES)
def test_call_shape_errors(member, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        call(member, *args, **kwargs)
    assert str(caught.value) == message


def test_too_many_positional_is_reported_before_keywords():
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        new_model().fit([[1.0]], [0], 1, nonsense=1)


def test_call_shape_error_changes_nothing():
    model = new_model()
    before = snapshot(model)
    for args, kwargs in [((), {}), ((1, 2, [], 4), {}), ((1, 1, []), {"x": 1})]:
        with pytest.raises(TypeError):
            model.set_problem_parameters(*args, **kwargs)
    assert snapshot(model) == before


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value, expected", [
    (3, 3), (True, 1), (np.int64(4), 4), (np.uint8(5), 5), (Index(6), 6), (2**64 - 1, 2**64 - 1),
])
def test_counts_accept_the_index_protocol(value, expected):
    model = lomvar.Lomvar(value)
    assert model.k == expected
    model.privacy_bound = value
    assert model.privacy_bound == expected


@pytest.mark.parametrize("value", ["3", 1.5, None, [1], np.float64(2.0)])
def test_count_type_errors_name_the_argument(value):
    expected = "argument 'k': " + index_error(value)
    with pytest.raises(TypeError) as caught:
        lomvar.Lomvar(value)
    assert str(caught.value) == expected
    with pytest.raises(TypeError) as caught:
        lomvar.Lomvar(1, value)
    assert str(caught.value) == "argument 'privacy_bound': " + index_error(value)


@pytest.mark.parametrize("value", [-1, -(2**70), 2**64])
def test_count_overflow_is_the_interpreters_and_unprefixed(value):
    expected = interpreter_error("PyLong_AsUnsignedLongLong", value)
    for action in (lambda: lomvar.Lomvar(value), lambda: lomvar.Lomvar(1, value)):
        with pytest.raises(OverflowError) as caught:
            action()
        assert str(caught.value) == expected


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize("value, message", [
    (256, OUT_OF_RANGE),
    (300, OUT_OF_RANGE),
    (-1, OUT_OF_RANGE),
    (2**63 - 1, OUT_OF_RANGE),
    (-(2**63), OUT_OF_RANGE),
    (2**63, interpreter_error("PyLong_AsLongLong", 2**63, ctypes.c_longlong)),
    (-(2**63) - 1, interpreter_error("PyLong_AsLongLong", -(2**63) - 1, ctypes.c_longlong)),
])
def test_verbose_is_an_unsigned_byte(tmp_path, value, message):
    path = tmp_path / "points.txt"
    path.write_text("1,2,0\n")
    model = new_model()
    before = snapshot(model)
    with pytest.raises(OverflowError) as caught:
        model.load_space_from_file(str(path), verbose=value)
    assert str(caught.value) == message
    with pytest.raises(OverflowError) as caught:
        model.compute_clustering(verbose=value)
    assert str(caught.value) == message
    assert snapshot(model) == before


def test_verbose_type_error_names_the_argument():
    with pytest.raises(TypeError) as caught:
        new_model().compute_clustering(verbose="1")
    assert str(caught.value) == "argument 'verbose': " + index_error("1")


@pytest.mark.parametrize("name", ["phase_2_rerun", "phase_5_gonzalez"])
@pytest.mark.parametrize("value, type_name", [
    (1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"), (np.bool_(True), "bool"),
])
def test_flags_take_only_true_and_false(name, value, type_name):
    model = new_model()
    before = snapshot(model)
    with pytest.raises(TypeError) as caught:
        model.compute_clustering(**{name: value})
    text = str(caught.value)
    assert text.startswith(f"argument '{name}': ")
    assert f"'{type_name}' object cannot be converted to a boolean" in text
    assert snapshot(model) == before


@pytest.mark.parametrize("value, error, message", [
    (5, TypeError, "argument 'rep_intervals': 'int' object cannot be converted to a sequence"),
    ({(0, 1)}, TypeError,
     "argument 'rep_intervals': 'set' object cannot be converted to a sequence"),
    ([[0, 1]], TypeError,
     "argument 'rep_intervals': 'list' object cannot be converted to a tuple"),
    ([(0, 1), 7], TypeError,
     "argument 'rep_intervals': 'int' object cannot be converted to a tuple"),
    ([(1, 2, 3)], TypeError,
     "argument 'rep_intervals': Expected tuple of length 2, but got tuple of length 3."),
    ([()], TypeError,
     "argument 'rep_intervals': Expected tuple of length 2, but got tuple of length 0."),
    ([(1, "a")], TypeError, "argument 'rep_intervals': " + index_error("a")),
    ([(1, -1)], OverflowError, interpreter_error("PyLong_AsUnsignedLongLong", -1)),
])
def test_rep_interval_conversion(value, error, message):
    with pytest.raises(error) as caught:
        lomvar.Lomvar(2, 1, value)
    assert str(caught.value) == message
    model = lomvar.Lomvar(2)
    with pytest.raises(error) as caught:
        model.rep_intervals = value
    assert str(caught.value) == message
    assert model.rep_intervals == []


@pytest.mark.parametrize("value, expected", [
    ([], []),
    ((), []),
    ([(0, 1), (2, 2)], [(0, 1), (2, 2)]),
    (((np.int32(1), Index(3)),), [(1, 3)]),
])
def test_rep_intervals_accept_sequences_of_pairs(value, expected):
    model = lomvar.Lomvar(5, 1, value)
    assert model.rep_intervals == expected
    assert all(type(pair) is tuple for pair in model.rep_intervals)


@pytest.mark.parametrize("data, colors, error, message", [
    (5, [0], TypeError, "argument 'data': 'int' object cannot be converted to a sequence"),
    ([5], [0], TypeError, "argument 'data': 'int' object cannot be converted to a sequence"),
    ([["a"]], [0], TypeError, "argument 'data': " + float_error("a")),
    ([[1.0], [None]], [0, 0], TypeError, "argument 'data': " + float_error(None)),
    ([[2**1024]], [0], OverflowError, interpreter_error("PyFloat_AsDouble", 2**1024,
                                                        ctypes.c_double)),
    ([[1.0]], 3, TypeError, "argument 'colors': 'int' object cannot be converted to a sequence"),
    ([[1.0]], [1.5], TypeError, "argument 'colors': " + index_error(1.5)),
    ([[1.0]], [-1], OverflowError, interpreter_error("PyLong_AsUnsignedLongLong", -1)),
    # The first failing argument ends the call: data is converted before colors.
    ([["a"]], 3, TypeError, "argument 'data': " + float_error("a")),
])
def test_points_conversion(data, colors, error, message):
    model = new_model()
    before = snapshot(model)
    for member in (model.insert, model.fit):
        with pytest.raises(error) as caught:
            member(data, colors)
        assert str(caught.value) == message
    assert snapshot(model) == before


def test_fit_converts_points_before_options():
    with pytest.raises(TypeError, match="^argument 'colors': "):
        new_model().fit([[1.0]], None, verbose="x", phase_2_rerun=0)
    with pytest.raises(TypeError, match="^argument 'phase_2_rerun': "):
        new_model().fit([[1.0]], [0], phase_5_gonzalez=0, phase_2_rerun=0)


@pytest.mark.parametrize("value, type_name", [
    (5, "int"), (b"points.txt", "bytes"), (pathlib.Path("points.txt"), "PosixPath"),
])
def test_file_path_must_be_a_str(value, type_name):
    message = f"argument 'file_path': '{type_name}' object cannot be converted to a string"
    model = new_model()
    for member in (model.load_space_from_file, model.save_clustering_to_file):
        with pytest.raises(TypeError) as caught:
            member(value)
        assert str(caught.value) == message


def test_file_path_with_nul_is_refused(tmp_path):
    # The operating system would stop at the NUL and read or write another file.
    (tmp_path / "a").write_text("1,2,0\n")
    model = new_model()
    before = snapshot(model)
    with pytest.raises(ValueError, match="embedded null character"):
        model.load_space_from_file(str(tmp_path / "a") + "\0.txt")
    assert snapshot(model) == before


@pytest.mark.parametrize("name", ["k", "privacy_bound", "rep_intervals"])
def test_setter_errors_name_the_property(name):
    model = new_model()
    before = snapshot(model)
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        setattr(model, name, "x")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(model, name)
    assert snapshot(model) == before


@pytest.mark.parametrize("name", [
    "data", "colors", "centers", "cluster_labels", "assignment", "number_of_centers", "radius",
    "running_time",
])
def test_read_only_properties(name):
    model = new_model()
    with pytest.raises(AttributeError):
        setattr(model, name, [])
    with pytest.raises(AttributeError):
        delattr(model, name)
