"""plot2d: the clustering drawn by a matplotlib script run in the interpreter."""

import builtins
import os
import sys
import types

os.environ["MPLBACKEND"] = "Agg"  # before anything imports matplotlib

import pytest  # noqa: E402

import lomvar  # noqa: E402
from lomvar_test_support import (  # noqa: E402
    internal_error_type,
    raises_exactly,
    raises_internal,
    raises_missing,
    snapshot,
)

DATA = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [5.0, 5.0], [6.0, 5.0], [5.0, 6.0]]
COLORS = [3, 13, 7, 0, 9, 10]
NAMES = ["c", "c", "orange", "k", "pink", "k"]
ASSIGNMENT = [0, 0, 0, 3, 3, 3]


def dimension_mismatch_type():
    model = plotted_model()
    try:
        model.plot2d(x_dim=9)
    except Exception as error:
        return type(error)
    raise AssertionError("x_dim 9 must be refused")


def plotted_model(data=DATA, colors=COLORS):
    model = lomvar.Lomvar(2, 3)
    model.insert(data, colors)
    model.private_assignment_by_centers([0, 3])
    return model


class FakePyplot(types.ModuleType):
    """Records the script's calls, and the namespace the script runs in."""

    def __init__(self, fail_in_plot=False):
        super().__init__("matplotlib.pyplot")
        self.calls = []
        self.fail_in_plot = fail_in_plot

    def figure(self, *args, **kwargs):
        frame = sys._getframe(1)
        self.local_names = list(frame.f_locals)
        self.globals_are_main = frame.f_globals is vars(sys.modules["__main__"])
        self.file_name = frame.f_code.co_filename
        self.calls.append(("figure", args, kwargs))

    def scatter(self, *args, **kwargs):
        self.calls.append(("scatter", args, kwargs))

    def axis(self, *args, **kwargs):
        self.calls.append(("axis", args, kwargs))

    def plot(self, *args, **kwargs):
        if self.fail_in_plot:
            raise ValueError("no room for lines")
        self.calls.append(("plot", args, kwargs))


@pytest.fixture
def fake_pyplot(monkeypatch):
    pyplot = FakePyplot()
    package = types.ModuleType("matplotlib")
    package.pyplot = pyplot
    monkeypatch.setitem(sys.modules, "matplotlib", package)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", pyplot)
    return pyplot


def expected_calls(x, y, names, centers, assignment):
    calls = [("figure", (), {"figsize": (12, 8)}),
             ("scatter", (x, y), {"c": names}),
             ("axis", ("equal",), {})]
    for p in range(len(assignment)):
        a = assignment[p]
        calls.append(("plot", ([x[p], x[a]], [y[p], y[a]]),
                      {"c": "lightgrey", "linewidth": 0.5, "zorder": -1.0}))
    calls.append(("scatter", ([x[c] for c in centers], [y[c] for c in centers]),
                  {"c": [names[c] for c in centers], "marker": "x", "s": 300, "zorder": 1.0}))
    return calls


def test_script_calls_and_namespace(fake_pyplot):
    model = plotted_model()
    before = snapshot(model)
    assert model.assignment == ASSIGNMENT
    assert model.plot2d() is None
    x = [row[0] for row in DATA]
    y = [row[1] for row in DATA]
    assert fake_pyplot.calls == expected_calls(x, y, NAMES, [0, 3], ASSIGNMENT)
    assert fake_pyplot.local_names == ["x", "y", "colors", "x_centers", "y_centers",
                                       "colors_centers", "cluster_labels", "plt"]
    assert fake_pyplot.globals_are_main
    assert fake_pyplot.file_name == "<string>"
    main = vars(sys.modules["__main__"])
    assert not {"plt", "fig", "p", "x", "cluster_labels"} & set(main)
    assert snapshot(model) == before


@pytest.mark.parametrize("x_dim, y_dim", [(1, 0), (1, 1), (0, 0)])
def test_chosen_axes(fake_pyplot, x_dim, y_dim):
    model = plotted_model()
    model.plot2d(x_dim=x_dim, y_dim=y_dim)
    x = [row[x_dim] for row in DATA]
    y = [row[y_dim] for row in DATA]
    assert fake_pyplot.calls == expected_calls(x, y, NAMES, [0, 3], ASSIGNMENT)


def test_no_clustering_is_reported_before_the_dimensions(fake_pyplot):
    for model in (lomvar.Lomvar(1), plotted_model_without_result()):
        with raises_missing():
            model.plot2d(x_dim=99, y_dim=99)
    assert fake_pyplot.calls == []


def plotted_model_without_result():
    model = lomvar.Lomvar(2, 3)
    model.insert(DATA, COLORS)
    return model


@pytest.mark.parametrize("data, options", [
    (DATA, {"x_dim": 2}),
    (DATA, {"y_dim": 2}),
    (DATA, {"x_dim": 2**64 - 1, "y_dim": 0}),
    ([[float(i)] for i in range(6)], {}),
    ([[] for _ in range(6)], {"x_dim": 0, "y_dim": 0}),
])
def test_axis_outside_the_data(fake_pyplot, data, options):
    model = plotted_model(data=data)
    with raises_exactly(dimension_mismatch_type(), "Dimensions do not fit the data"):
        model.plot2d(**options)
    assert fake_pyplot.calls == []


def test_dimension_mismatch_class():
    cls = dimension_mismatch_type()
    assert cls.__name__ == "DimensionMismatchError"
    assert cls.__module__ == "m"
    assert cls.__bases__ == (Exception,)
    assert not hasattr(lomvar, "DimensionMismatchError")


def test_missing_matplotlib_is_an_internal_error(monkeypatch):
    real_import = builtins.__import__

    def no_matplotlib(name, *args, **kwargs):
        if name.split(".")[0] == "matplotlib":
            raise ModuleNotFoundError(f"No module named '{name}'", name=name)
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "matplotlib.pyplot", raising=False)
    monkeypatch.setattr(builtins, "__import__", no_matplotlib)
    model = plotted_model()
    before = snapshot(model)
    with raises_internal("ModuleNotFoundError: No module named 'matplotlib.pyplot'") as caught:
        model.plot2d()
    # The Python exception was turned into the internal error, not chained or left set.
    assert caught.value.__context__ is None
    assert sys.exc_info() == (None, None, None)
    monkeypatch.undo()
    assert snapshot(model) == before


def test_plotting_error_is_an_internal_error(monkeypatch):
    pyplot = FakePyplot(fail_in_plot=True)
    package = types.ModuleType("matplotlib")
    package.pyplot = pyplot
    monkeypatch.setitem(sys.modules, "matplotlib", package)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", pyplot)
    model = plotted_model()
    with pytest.raises(internal_error_type(), match="^ValueError: no room for lines$"):
        model.plot2d()
    model.k = 2  # no borrow left behind


def test_real_matplotlib_draws_a_figure():
    import matplotlib.pyplot as plt

    plt.close("all")
    model = plotted_model()
    model.plot2d()
    assert len(plt.get_fignums()) == 1
    figure = plt.gcf()
    assert tuple(figure.get_size_inches()) == (12.0, 8.0)
    axes = figure.gca()
    assert len(axes.lines) == len(DATA)
    assert len(axes.collections) == 2
    plt.close("all")

