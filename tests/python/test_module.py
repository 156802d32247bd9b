"""The module, the class and the exception classes as objects."""

import gc
import weakref

import pytest

import lomvar
from lomvar_test_support import NO_CLUSTERING, NO_SPACE, internal_error_type


def test_module_imports_as_top_level_extension():
    assert lomvar.__name__ == "lomvar"
    assert lomvar.__doc__ == ""


def test_module_binds_only_the_class():
    assert lomvar.__all__ == ["Lomvar"]
    public = {name for name in vars(lomvar) if not name.startswith("__")}
    assert public == {"Lomvar"}
    for name in ("InvalidClusteringProblemError", "ClusteringMissingError",
                 "DimensionMismatchError", "InternalError"):
        assert not hasattr(lomvar, name)


def test_class_identity_and_layout():
    cls = lomvar.Lomvar
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "Lomvar"
    assert cls.__qualname__ == "Lomvar"
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    model = cls(2)
    assert not hasattr(model, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert not gc.is_tracked(model)
    with pytest.raises(AttributeError):
        model.anything = 1


def test_class_cannot_be_subclassed_or_changed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (lomvar.Lomvar,), {})
    with pytest.raises(TypeError):
        lomvar.Lomvar.fit = None


def test_instances_are_released():
    # Many models with points: nothing is kept once they are gone (the type's refcount
    # returns to where it was, so dealloc gives back the type reference).
    import sys

    before = sys.getrefcount(lomvar.Lomvar)
    models = [lomvar.Lomvar(1) for _ in range(100)]
    for model in models:
        model.insert([[1.0, 2.0]], [0])
    assert sys.getrefcount(lomvar.Lomvar) >= before + 100
    del models, model
    after = sys.getrefcount(lomvar.Lomvar)
    assert after == before


def raised_by(action):
    try:
        action()
    except BaseException as error:  # noqa: B036
        return error
    raise AssertionError("no exception")


USER_ERRORS = [
    ("InvalidClusteringProblemError", lambda: lomvar.Lomvar(0),
     "We have k = 0! There should be at least one center."),
    ("ClusteringMissingError", lambda: lomvar.Lomvar(1).centers, NO_CLUSTERING),
    # DimensionMismatchError comes from plot2d with a clustering: see test_plot.py.
]


@pytest.mark.parametrize("name, action, message", USER_ERRORS)
def test_user_error_classes(name, action, message):
    error = raised_by(action)
    cls = type(error)
    assert cls.__name__ == name
    assert cls.__module__ == "m"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ is None
    assert error.args == (message,)
    assert str(error) == message
    # Created once and kept: a second failure raises the very same class.
    assert type(raised_by(action)) is cls


def test_user_errors_are_caught_as_exception():
    with pytest.raises(Exception, match="^We have k = 0! There should be at least one center.$"):
        lomvar.Lomvar(0)


def test_internal_error_class():
    cls = internal_error_type()
    assert cls.__name__ == "InternalError"
    assert cls.__module__ == "lomvar"
    assert issubclass(cls, BaseException)
    assert not issubclass(cls, Exception)
    error = raised_by(lambda: lomvar.Lomvar(1).colors)
    assert type(error) is cls
    assert error.args == (NO_SPACE,)


def test_internal_error_is_not_swallowed_by_except_exception():
    model = lomvar.Lomvar(1)
    with pytest.raises(internal_error_type()):
        try:
            model.data
        except Exception:  # must not catch it
            pytest.fail("an internal error was caught as an Exception")


def test_internal_error_writes_a_report_to_standard_error(capfd):
    with pytest.raises(internal_error_type()):
        lomvar.Lomvar(1).data
    out, err = capfd.readouterr()
    assert out == ""
    # The report names the message and where in the source the failure was found.
    assert err.startswith("lomvar: internal error: " + NO_SPACE + " (at ")
    assert err.endswith(")\n")
    assert ".cpp:" in err


def test_model_stays_usable_after_internal_error():
    model = lomvar.Lomvar(2)
    with pytest.raises(internal_error_type()):
        model.data
    model.insert([[1.0]], [0])
    assert model.data == [[1.0]]
