"""plot_clustering on matplotlib's Agg backend: the artists it makes, their data and colors,
labels and title, the errors, the lazy import of matplotlib, and the batched scatter drawing
exactly what a plain scatter draws."""

import io
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.collections import LineCollection, PathCollection  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402

from lomvar_ml import RepresentativeKCenter, plot_clustering  # noqa: E402
from lomvar_ml._fast_scatter import ColorBatchedScatter  # noqa: E402
from lomvar_ml.plotting import palette  # noqa: E402

COLUMNS = ["age", "income", "score"]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3)) + rng.integers(0, 5, size=(400, 1)) * 8.0
    groups = rng.choice(np.array(["a", "b", "c"]), size=400, p=[0.6, 0.3, 0.1])
    return X, groups


@pytest.fixture(scope="module")
def model(data):
    X, groups = data
    estimator = RepresentativeKCenter(
        n_clusters=7, privacy_bound=20, rep_intervals={"a": (1, 4), "b": (1, 3), "c": (1, 2)}
    )
    return estimator.fit(X, sensitive_features=groups)


def point_scatter(ax):
    [points] = [c for c in ax.collections if isinstance(c, ColorBatchedScatter)]
    return points


def center_scatters(ax):
    return [c for c in ax.collections
            if isinstance(c, PathCollection) and not isinstance(c, ColorBatchedScatter)]


def center_offsets(ax):
    return np.concatenate([c.get_offsets() for c in center_scatters(ax)])


def sorted_rows(a):
    a = np.asarray(a)
    return a[np.lexsort(a.T[::-1])]


def test_cluster_mode_draws_points_centers_shapes_by_group_and_lines(data, model):
    X, groups = data
    ax = plot_clustering(X, model, dims=(2, 0), sensitive_features=groups, lines=True,
                         max_lines=150)
    assert isinstance(ax, matplotlib.axes.Axes)

    # One scatter holds every point in the chosen plane, colored by its cluster.
    points = point_scatter(ax)
    assert np.array_equal(points.get_offsets(), X[:, [2, 0]])
    colors = palette(model.n_centers_)
    assert np.allclose(points.get_facecolor()[:, :3], colors[model.labels_, :3])

    # The centers: large, black-edged, filled with their cluster's color, one marker shape
    # (and one scatter) per group of centers.
    centers = X[model.center_indices_][:, [2, 0]]
    assert np.array_equal(sorted_rows(center_offsets(ax)), sorted_rows(centers))
    scatters = center_scatters(ax)
    assert len(scatters) == len(set(model.center_groups_.tolist()))
    for scatter in scatters:
        assert np.allclose(scatter.get_edgecolor()[:, :3], 0.0)
        assert scatter.get_sizes()[0] > 5 * points.get_sizes()[0]
        for offset, fill in zip(scatter.get_offsets(), scatter.get_facecolor()):
            j = int(np.flatnonzero((centers == offset).all(axis=1))[0])
            assert np.allclose(fill[:3], colors[j, :3])
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == ["centers of group a", "centers of group b", "centers of group c"]

    # Lines: one collection of sampled segments, each from a point to its own center.
    [lines] = [c for c in ax.collections if isinstance(c, LineCollection)]
    segments = lines.get_segments()
    assert len(segments) == 150
    starts = np.array([s[0] for s in segments])
    rows = [int(np.flatnonzero((X[:, [2, 0]] == p).all(axis=1))[0]) for p in starts]
    assert len(set(rows)) == 150
    ends = np.array([s[1] for s in segments])
    assert np.array_equal(ends, centers[model.labels_[rows]])


def test_group_mode_colors_points_and_centers_by_group(data, model):
    X, groups = data
    ax = plot_clustering(X, model, color_by="group", sensitive_features=groups)
    colors = palette(3)[:, :3]
    code = np.searchsorted(model.groups_, groups)
    assert np.allclose(point_scatter(ax).get_facecolor()[:, :3], colors[code])
    [centers] = center_scatters(ax)
    expected = colors[np.searchsorted(model.groups_, model.center_groups_)]
    order = [int(np.flatnonzero((X[model.center_indices_][:, :2] == o).all(axis=1))[0])
             for o in centers.get_offsets()]
    assert np.allclose(centers.get_facecolor()[:, :3], expected[order])
    assert not [c for c in ax.collections if isinstance(c, LineCollection)]
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == ["a", "b", "c", "centers"]


def test_title_and_axis_labels(data, model):
    X, groups = data
    frame = pd.DataFrame(X, columns=COLUMNS)
    ax = plot_clustering(frame, model, dims=(2, 0))
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("score", "age")
    assert ax.get_title() == f"{model.n_centers_} centers (k = 7), radius {model.radius_:.4g}"
    ax = plot_clustering(frame, model, dims=("income", "score"), title="")
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("income", "score", "")
    ax = plot_clustering(X, model)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("feature 0", "feature 1")

    # An estimator fitted on a DataFrame names the columns of a plain array too.
    named = RepresentativeKCenter(n_clusters=4, privacy_bound=20).fit(frame)
    ax = plot_clustering(X, named, dims=(1, "age"))
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("income", "age")


def test_plain_labels_with_and_without_centers():
    X = np.array([[0.0, 0.0, 0.0], [0.0, 3.0, 4.0], [9.0, 9.0, 9.0], [9.0, 9.0, 10.0]])
    labels = np.array([7, 7, 2, 2])  # any label values: clusters in sorted label order
    ax = plot_clustering(X, labels)
    assert ax.get_title() == "2 clusters"
    assert center_scatters(ax) == []
    assert ax.get_legend() is None

    # centers[j] is the center of the j-th smallest label; the radius is in all features.
    ax = plot_clustering(X, labels, centers=[2, 0], lines=True, sensitive_features=[1, 1, 2, 1])
    assert ax.get_title() == "2 centers, radius 5"
    [lines] = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [s[1].tolist() for s in lines.get_segments()] == [[0, 0], [0, 0], [9, 9], [9, 9]]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "centers of group 1", "centers of group 2"]


def test_another_scikit_learn_clusterer_is_drawn_by_its_labels(data):
    from sklearn.cluster import KMeans

    frame = pd.DataFrame(data[0], columns=COLUMNS)
    kmeans = KMeans(n_clusters=5, n_init=1, random_state=0).fit(frame)
    ax = plot_clustering(frame.to_numpy(), kmeans, dims=(0, 2))
    assert ax.get_title() == "5 clusters"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("age", "score")
    colors = palette(5)[:, :3]
    assert np.allclose(point_scatter(ax).get_facecolor()[:, :3], colors[kmeans.labels_])
    assert center_scatters(ax) == []


def test_draws_into_the_given_axes_and_renders(data, model):
    X, groups = data
    figure, (left, right) = plt.subplots(1, 2)
    assert plot_clustering(X, model, ax=right, lines=True) is right
    assert len(left.collections) == 0
    figure.savefig(io.BytesIO(), format="png")


def test_palette_never_repeats_and_avoids_black():
    colors = palette(200)
    assert colors.shape == (200, 4)
    assert len({tuple(np.round(c, 6)) for c in colors}) == 200
    assert colors[:, :3].max(axis=1).min() > 0.3
    # Nine centers of ten or more clusters: no two clusters share a color.
    assert not np.array_equal(palette(11)[10], palette(11)[0])


@pytest.mark.parametrize(
    ("dims", "message"),
    [
        ((0,), r"dims must be a pair of features \(x, y\), got \(0,\)"),
        ("ab", r"dims must be a pair of features"),
        ((0, 3), r"dims must be feature positions in \[0, 3\) for X with 3 features, got \(0, 3\)"),
        ((-1, 0), r"dims must be feature positions in \[0, 3\)"),
        ((0.0, 1), r"dims must hold feature positions or column names, got \(0.0, 1\)"),
        ((True, 1), r"dims must hold feature positions or column names"),
        (("age", 1), r"dims names the feature 'age', which X does not have \(X has no column"),
    ],
)
def test_bad_dims(data, model, dims, message):
    X, _ = data
    with pytest.raises(ValueError, match=message):
        plot_clustering(X, model, dims=dims)


def test_unknown_column_name_lists_the_columns(data, model):
    frame = pd.DataFrame(data[0], columns=COLUMNS)
    with pytest.raises(ValueError, match=r"'weight', which X does not have \(columns: \['age'"):
        plot_clustering(frame, model, dims=("weight", "age"))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda X, m, g: plot_clustering(X, m, color_by="group"), ValueError,
         r'color_by="group" needs the group of every point: pass sensitive_features='),
        (lambda X, m, g: plot_clustering(X, m, color_by="size"), ValueError,
         r"color_by must be 'cluster' or 'group', got 'size'"),
        (lambda X, m, g: plot_clustering(X, m.labels_, lines=True), ValueError,
         r"lines=True needs the centers: pass a fitted estimator or centers="),
        (lambda X, m, g: plot_clustering(X[:-1], m), ValueError,
         r"X has 399 rows but the estimator's labels_ has 400 entries"),
        (lambda X, m, g: plot_clustering(X, m, sensitive_features=g[:10]), ValueError,
         r"X has 400 rows but sensitive_features has 10 entries"),
        (lambda X, m, g: plot_clustering(X, m, sensitive_features=np.where(g == "c", "d", g)),
         ValueError, r"sensitive_features holds labels the estimator was not fitted with: \['d'\]"),
        (lambda X, m, g: plot_clustering(X, m.labels_, centers=[0, 1]), ValueError,
         r"centers must hold one row per cluster: \d+ clusters, 2 centers"),
        (lambda X, m, g: plot_clustering(X[:, 0], m), ValueError,
         r"X must be 2-dimensional \(n_samples, n_features\), got shape \(400,\)"),
        (lambda X, m, g: plot_clustering(X, np.zeros((400, 2))), ValueError,
         r"estimator_or_labels must be a fitted estimator or one label per point"),
        (lambda X, m, g: plot_clustering(X, m, max_lines=-1), ValueError,
         r"max_lines must be a non-negative integer, got -1"),
        (lambda X, m, g: plot_clustering(X, RepresentativeKCenter()), NotFittedError, "is not fitted yet"),
    ],
)
def test_errors(data, model, call, error, message):
    X, groups = data
    with pytest.raises(error, match=message):
        call(X, model, groups)


def test_matplotlib_is_imported_only_to_draw(monkeypatch, data, model):
    code = ("import sys, lomvar_ml, lomvar_ml.plotting; "
            "assert 'matplotlib' not in sys.modules, 'imported'")
    subprocess.run([sys.executable, "-c", code], check=True)

    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r'needs matplotlib.*pip install "lomvar\[plot\]"'):
        plot_clustering(data[0], model)


def render(draw):
    figure, ax = plt.subplots(figsize=(3, 3), dpi=60)
    draw(ax)
    ax.set_xlim(-1, 12)
    ax.set_ylim(-1, 12)
    figure.canvas.draw()
    return np.asarray(figure.canvas.buffer_rgba()).copy()


def test_batched_scatter_draws_what_one_plain_scatter_per_color_draws():
    # A plain scatter of many colors draws each point's path, which places markers at
    # sub-pixel positions; one color alone is stamped at whole pixels, as in the batches.
    # Points far enough apart not to overlap, so that the drawing order cannot matter;
    # some outside the view, to see the clipping.
    grid = np.array([(x, y) for x in range(-2, 14, 2) for y in range(-2, 14, 2)], dtype=float)
    codes = np.arange(len(grid)) % 5
    colors = palette(5)
    colors[:, 3] = 0.7

    def batched(ax):
        ax.add_collection(ColorBatchedScatter(grid, codes, colors, 30.0, ax.transData))

    def plain(ax):
        for c in range(5):
            ax.scatter(grid[codes == c, 0], grid[codes == c, 1], s=30.0, color=colors[c],
                       linewidths=0)

    assert np.array_equal(render(batched), render(plain))

    # Replacing the colors afterwards is honoured (drawn as a plain collection).
    def recolored(ax):
        scatter = ColorBatchedScatter(grid, codes, colors, 30.0, ax.transData)
        ax.add_collection(scatter)
        scatter.set_facecolor("black")

    def black(ax):
        ax.scatter(grid[:, 0], grid[:, 1], s=30.0, c="black", linewidths=0)

    assert np.array_equal(render(recolored), render(black))


def test_docstring_examples_run():
    import doctest

    import lomvar_ml.plotting

    failures, tried = doctest.testmod(lomvar_ml.plotting, raise_on_error=False)
    assert tried > 0 and failures == 0
