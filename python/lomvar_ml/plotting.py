"""Drawing a clustering in the plane with matplotlib.

matplotlib is an optional dependency (``pip install "lomvar[plot]"``): it is imported when
:func:`plot_clustering` runs, never when this module is imported.

Cost: one scatter of all points (one ``PathCollection``), one scatter of the centers, at most
``max_lines`` assignment segments in one ``LineCollection``, and a legend built from a few
proxy handles; the per-point work is a handful of vectorised numpy operations, so drawing
is linear in n with a small constant (a million points render in about a second with Agg).
"""

from __future__ import annotations

import colorsys
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.lines import Line2D

__all__ = ["plot_clustering"]

_MISSING_MATPLOTLIB = (
    "plot_clustering needs matplotlib, which is not installed: "
    'install it with pip install "lomvar[plot]" (or pip install matplotlib)'
)

# Shapes of the center markers in color_by="cluster" mode, one per group (filled shapes
# only, so that the black edge and the fill both show).
_CENTER_MARKERS = ("X", "o", "s", "^", "D", "v", "P", "*", "<", ">", "p", "h")

# More groups than this are not listed one by one in the legend.
_MAX_LEGEND_GROUPS = 20

_TAB10 = (
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
)
# The light companions of the ten above (matplotlib's tab20, odd entries).
_TAB10_LIGHT = (
    "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5",
    "#c49c94", "#f7b6d2", "#c7c7c7", "#dbdb8d", "#9edae5",
)
_GOLDEN = 0.6180339887498949
_BEST_LEGEND_MAX_POINTS = 100_000


def palette(count: int) -> npt.NDArray[np.float64]:
    """Distinct RGBA colors, shape ``(count, 4)``.

    The first ten are matplotlib's tab10, the next ten their light companions; from the 21st
    on the hue steps by the golden ratio (it never returns to a hue already used) while the
    brightness cycles through three levels. No color repeats, whatever ``count`` is, and none
    is black (the edge color of the centers).
    """
    rgb = np.empty((count, 4))
    rgb[:, 3] = 1.0
    fixed = (_TAB10 + _TAB10_LIGHT)[:count]
    for i, code in enumerate(fixed):
        rgb[i, :3] = [int(code[j : j + 2], 16) / 255.0 for j in (1, 3, 5)]
    for i in range(len(fixed), count):
        hue = (0.05 + i * _GOLDEN) % 1.0
        value = (0.92, 0.72, 0.52)[i % 3]
        saturation = (0.75, 0.55)[(i // 3) % 2]
        rgb[i, :3] = colorsys.hsv_to_rgb(hue, saturation, value)
    return rgb


@dataclass
class _Clustering:
    """What the plot needs of a clustering, all in row positions of X."""

    labels: npt.NDArray[np.intp]  # cluster index 0..m-1 per point
    m: int  # number of clusters
    centers: npt.NDArray[np.intp] | None  # row of the center of cluster j, if known
    groups: npt.NDArray[Any] | None  # group label per point, if known
    group_names: npt.NDArray[Any] | None  # the group labels in legend order
    center_groups: npt.NDArray[Any] | None  # group label per center, if known
    requested_k: int | None
    radius: float | None
    feature_names: Sequence[str] | None


def plot_clustering(
    X: Any,
    estimator_or_labels: Any,
    *,
    ax: Axes | None = None,
    dims: tuple[int | str, int | str] = (0, 1),
    color_by: Literal["cluster", "group"] = "cluster",
    sensitive_features: npt.ArrayLike | None = None,
    centers: npt.ArrayLike | None = None,
    lines: bool = False,
    max_lines: int = 2_000,
    point_size: float | None = None,
    alpha: float | None = None,
    legend: bool = True,
    title: str | None = None,
    random_state: int | None = 0,
) -> Axes:
    """Draw a clustering in the plane of two features.

    All points are one scatter, colored by cluster or by group; the centers are drawn large
    with a black edge on top; optional segments join a sample of the points to their
    centers.

    Parameters
    ----------
    X : array-like or pandas DataFrame of shape (n_samples, n_features)
        The points that were clustered (the rows the labels refer to).
    estimator_or_labels : fitted RepresentativeKCenter, other fitted clusterer, or array-like
        A fitted RepresentativeKCenter (its ``labels_``, ``center_indices_``,
        ``center_groups_``, ``groups_``, ``radius_`` and ``n_centers_`` are used), another
        fitted scikit-learn clusterer (its ``labels_``, drawn as plain labels), or one
        cluster label per point, of shape (n_samples,). With plain labels the centers are
        known only when ``centers`` is given.
    ax : matplotlib Axes, optional
        Where to draw; a new figure of size 9 × 7 inches is made when absent.
    dims : pair of int or str, default (0, 1)
        The features on the x and y axis: column positions, or column names when X is a
        DataFrame (or the estimator was fitted on one).
    color_by : {"cluster", "group"}, default "cluster"
        ``"cluster"`` colors every point by its cluster, and the center markers' shape
        tells their group; ``"group"`` colors points and centers by group (this needs
        the group of every point: ``sensitive_features``).
    sensitive_features : array-like of shape (n_samples,), optional
        The group label of every point, as passed to ``fit``.
    centers : array-like of int, optional
        With plain labels: the row of each cluster's center, cluster j being the j-th
        smallest label. Ignored when an estimator is given.
    lines : bool, default False
        Draw segments from points to their centers (needs the centers).
    max_lines : int, default 2000
        At most this many segments, for points sampled uniformly without replacement.
    point_size : float, optional
        Marker area of the points in points²; by default it shrinks as n grows.
    alpha : float, optional
        Opacity of the points; by default it shrinks as n grows.
    legend : bool, default True
        Add a legend of the groups (and of the centers).
    title : str, optional
        The title; by default the number of centers, k and the radius. ``""`` for none.
    random_state : int or None, default 0
        Seed of the sample of points that get a segment.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If ``dims`` does not name two features of X, the lengths of X, the labels and the
        groups differ, or what the chosen drawing needs (groups, centers) is not known.

    See Also
    --------
    lomvar_ml.RepresentativeKCenter : the estimator whose result this draws.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np
    >>> from lomvar_ml.plotting import plot_clustering
    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [5.0, 6.0]])
    >>> ax = plot_clustering(X, [0, 0, 1, 1], centers=[0, 2], lines=True)
    >>> ax.get_title()
    '2 centers, radius 1'
    """
    mpl = _import_matplotlib()
    if color_by not in ("cluster", "group"):
        raise ValueError(f"color_by must be 'cluster' or 'group', got {color_by!r}")
    if isinstance(max_lines, bool) or not isinstance(max_lines, (int, np.integer)) or max_lines < 0:
        raise ValueError(f"max_lines must be a non-negative integer, got {max_lines!r}")

    columns = _column_names(X)
    data = _Table(X)
    n, d = data.n, data.d
    clustering = _read_clustering(estimator_or_labels, n, sensitive_features, centers)
    names = columns if columns is not None else clustering.feature_names
    x_dim, y_dim = _resolve_dims(dims, d, names)
    xy = np.empty((n, 2))
    xy[:, 0] = data.column(x_dim)
    xy[:, 1] = data.column(y_dim)

    if color_by == "group" and clustering.groups is None:
        raise ValueError(
            'color_by="group" needs the group of every point: pass sensitive_features='
        )
    if lines and clustering.centers is None:
        raise ValueError("lines=True needs the centers: pass a fitted estimator or centers=")

    if ax is None:
        import matplotlib.pyplot as plt

        _, ax = plt.subplots(figsize=(9, 7))

    group_codes, group_names = _group_codes(clustering)
    if color_by == "cluster":
        colors = palette(clustering.m)
        point_codes = clustering.labels
    else:
        assert group_codes is not None and group_names is not None
        colors = palette(len(group_names))
        point_codes = group_codes
    size = point_size if point_size is not None else float(np.clip(1.0e5 / max(n, 1), 0.5, 20.0))
    opacity = alpha if alpha is not None else float(np.clip(3.0e3 / max(n, 1) ** 0.75, 0.15, 0.9))
    point_colors = colors.copy()
    point_colors[:, 3] = opacity

    if lines and clustering.centers is not None and max_lines > 0:
        rng = np.random.default_rng(random_state)
        sample = rng.choice(n, size=min(n, int(max_lines)), replace=False) if n > max_lines else np.arange(n)
        segments = np.stack([xy[sample], xy[clustering.centers[clustering.labels[sample]]]], axis=1)
        ax.add_collection(
            mpl.collections.LineCollection(
                segments, colors="0.6", linewidths=0.5, alpha=0.6, zorder=1
            )
        )

    from lomvar_ml._fast_scatter import ColorBatchedScatter

    points = ColorBatchedScatter(xy, point_codes, point_colors, size, ax.transData, zorder=2)
    ax.add_collection(points)

    handles: list[Line2D] = []
    if clustering.centers is not None:
        _draw_centers(ax, mpl, xy, clustering, color_by, colors, group_codes, handles)
    if color_by == "group" and group_names is not None:
        handles[:0] = [
            mpl.lines.Line2D([], [], linestyle="none", marker="o", markersize=7,
                             markerfacecolor=colors[g], markeredgecolor="none", label=str(name))
            for g, name in enumerate(group_names[:_MAX_LEGEND_GROUPS])
        ]
    if legend and handles:
        legend_title = None
        if group_names is not None and len(group_names) > _MAX_LEGEND_GROUPS:
            legend_title = f"first {_MAX_LEGEND_GROUPS} of {len(group_names)} groups"
        # matplotlib's "best" place counts the points under every candidate box: about
        # a second per million points, so large plots take a fixed corner.
        where: Literal["best", "upper right"] = (
            "best" if n <= _BEST_LEGEND_MAX_POINTS else "upper right"
        )
        ax.legend(handles=handles, title=legend_title, loc=where, fontsize="small",
                  ncols=1 if len(handles) <= 12 else 2)

    ax.set_xlabel(names[x_dim] if names is not None else f"feature {x_dim}")
    ax.set_ylabel(names[y_dim] if names is not None else f"feature {y_dim}")
    ax.set_title(_default_title(clustering, data) if title is None else title)
    ax.autoscale_view()
    return ax


def _import_matplotlib() -> Any:
    try:
        import matplotlib
        import matplotlib.collections
        import matplotlib.lines
    except ImportError as error:
        raise ImportError(_MISSING_MATPLOTLIB) from error
    return matplotlib


def _column_names(X: Any) -> list[str] | None:
    """The column names of a DataFrame (as text), else None."""
    columns = getattr(X, "columns", None)
    if columns is None or not hasattr(X, "iloc"):
        return None
    return [str(c) for c in columns]


class _Table:
    """Read access to X without converting all of it: a DataFrame's columns may have
    different dtypes, and only the two plotted ones are needed as float64."""

    def __init__(self, X: Any) -> None:
        self.frame: Any = X if hasattr(X, "iloc") else None
        self.array: npt.NDArray[Any] | None = None
        if self.frame is None:
            self.array = np.asarray(X)
            shape = self.array.shape
        else:
            shape = self.frame.shape
        if len(shape) != 2:
            raise ValueError(
                f"X must be 2-dimensional (n_samples, n_features), got shape {shape}"
            )
        self.n, self.d = int(shape[0]), int(shape[1])

    def column(self, j: int) -> npt.NDArray[np.float64]:
        if self.frame is not None:
            return np.asarray(self.frame.iloc[:, j].to_numpy(dtype=np.float64))
        assert self.array is not None
        return np.asarray(self.array[:, j], dtype=np.float64)

    def rows(self, selection: Any) -> npt.NDArray[np.float64]:
        if self.frame is not None:
            return np.asarray(self.frame.iloc[selection].to_numpy(dtype=np.float64))
        assert self.array is not None
        return np.asarray(self.array[selection], dtype=np.float64)


def _resolve_dims(
    dims: Any, d: int, names: Sequence[str] | None
) -> tuple[int, int]:
    if isinstance(dims, (str, bytes)) or not isinstance(dims, Sequence) or len(dims) != 2:
        raise ValueError(f"dims must be a pair of features (x, y), got {dims!r}")
    resolved = []
    for dim in dims:
        if isinstance(dim, str):
            if names is None or dim not in names:
                known = "X has no column names" if names is None else f"columns: {list(names)}"
                raise ValueError(f"dims names the feature {dim!r}, which X does not have ({known})")
            resolved.append(list(names).index(dim))
        elif isinstance(dim, (int, np.integer)) and not isinstance(dim, bool):
            if not 0 <= dim < d:
                raise ValueError(
                    f"dims must be feature positions in [0, {d}) for X with {d} features, got {dims!r}"
                )
            resolved.append(int(dim))
        else:
            raise ValueError(f"dims must hold feature positions or column names, got {dims!r}")
    return resolved[0], resolved[1]


def _read_clustering(
    source: Any, n: int, sensitive_features: Any, centers: Any
) -> _Clustering:
    if hasattr(source, "fit") and hasattr(source, "get_params"):
        return _from_estimator(source, n, sensitive_features)
    raw = np.asarray(source)
    if raw.ndim != 1:
        raise ValueError(
            "estimator_or_labels must be a fitted estimator or one label per point "
            f"(1-dimensional), got shape {raw.shape}"
        )
    _check_length("the labels", len(raw), n)
    values, labels = np.unique(raw, return_inverse=True)
    center_rows = None
    if centers is not None:
        center_rows = np.asarray(centers)
        if center_rows.ndim != 1 or not np.issubdtype(center_rows.dtype, np.integer):
            raise ValueError("centers must be row positions of X (1-dimensional integers)")
        if len(center_rows) != len(values):
            raise ValueError(
                f"centers must hold one row per cluster: {len(values)} clusters, "
                f"{len(center_rows)} centers"
            )
        if len(center_rows) and not (0 <= center_rows.min() and center_rows.max() < n):
            raise ValueError(f"centers must be row positions in [0, {n})")
        center_rows = center_rows.astype(np.intp)
    groups = _groups_of(sensitive_features, n)
    return _Clustering(
        labels=labels.astype(np.intp).reshape(-1),
        m=len(values),
        centers=center_rows,
        groups=groups,
        group_names=None,
        center_groups=None if groups is None or center_rows is None else groups[center_rows],
        requested_k=None,
        radius=None,
        feature_names=None,
    )


def _from_estimator(estimator: Any, n: int, sensitive_features: Any) -> _Clustering:
    from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

    check_is_fitted(estimator, "labels_")
    names = getattr(estimator, "feature_names_in_", None)
    if not hasattr(estimator, "center_indices_"):
        # Another scikit-learn clusterer (KMeans, DBSCAN, ...): its labels, no centers.
        _check_length("the estimator's labels_", len(estimator.labels_), n)
        clustering = _read_clustering(np.asarray(estimator.labels_), n, sensitive_features, None)
        clustering.feature_names = None if names is None else [str(c) for c in names]
        return clustering
    labels = np.asarray(estimator.labels_, dtype=np.intp)
    _check_length("the estimator's labels_", len(labels), n)
    center_rows = np.asarray(estimator.center_indices_, dtype=np.intp)
    groups = _groups_of(sensitive_features, n)
    k = getattr(estimator, "n_clusters", None)
    return _Clustering(
        labels=labels,
        m=len(center_rows),
        centers=center_rows,
        groups=groups,
        group_names=np.asarray(estimator.groups_) if hasattr(estimator, "groups_") else None,
        center_groups=np.asarray(estimator.center_groups_)
        if hasattr(estimator, "center_groups_")
        else None,
        requested_k=int(k) if isinstance(k, (int, np.integer)) else None,
        radius=float(estimator.radius_),
        feature_names=None if names is None else [str(c) for c in names],
    )


def _groups_of(sensitive_features: Any, n: int) -> npt.NDArray[Any] | None:
    if sensitive_features is None:
        return None
    groups = np.asarray(sensitive_features)
    if groups.ndim == 2 and groups.shape[1] == 1:
        groups = groups[:, 0]
    if groups.ndim != 1:
        raise ValueError(f"sensitive_features must be one label per point, got shape {groups.shape}")
    _check_length("sensitive_features", len(groups), n)
    return groups


def _check_length(what: str, length: int, n: int) -> None:
    if length != n:
        raise ValueError(f"X has {n} rows but {what} has {length} entries")


def _group_codes(
    clustering: _Clustering,
) -> tuple[npt.NDArray[np.intp] | None, npt.NDArray[Any] | None]:
    """Per point the index of its group in the legend order, and that order.

    The legend order is the estimator's ``groups_`` when known (so that colors agree across
    plots of one fit), else the sorted distinct labels; the centers' groups alone give the
    order when the points' groups are unknown.
    """
    known: list[Hashable] = []
    if clustering.group_names is not None:
        known = list(clustering.group_names)
    if clustering.groups is None:
        if clustering.center_groups is None:
            return None, None
        names = known or sorted(set(clustering.center_groups.tolist()))
        return None, np.asarray(names, dtype=object)
    values, codes = np.unique(clustering.groups, return_inverse=True)
    if not known:
        return codes.astype(np.intp).reshape(-1), values
    position = {_plain(name): i for i, name in enumerate(known)}
    extra = [v for v in values.tolist() if _plain(v) not in position]
    if extra:
        raise ValueError(
            f"sensitive_features holds labels the estimator was not fitted with: {extra[:5]}"
        )
    lookup = np.array([position[_plain(v)] for v in values.tolist()], dtype=np.intp)
    return lookup[codes.reshape(-1)], np.asarray(known, dtype=object)


def _plain(value: Any) -> Any:
    """numpy scalars as Python values, so that 1, np.int64(1) and 1.0 meet in one dict."""
    return value.item() if isinstance(value, np.generic) else value


def _draw_centers(
    ax: Axes,
    mpl: Any,
    xy: npt.NDArray[np.float64],
    clustering: _Clustering,
    color_by: str,
    colors: npt.NDArray[np.float64],
    group_codes: npt.NDArray[np.intp] | None,
    handles: list[Line2D],
) -> None:
    """Centers as large markers with a black edge, filled with their cluster's (or group's)
    color. In cluster mode with known center groups the marker's shape tells the group."""
    assert clustering.centers is not None
    rows = clustering.centers
    shapes = np.zeros(len(rows), dtype=np.intp)
    labels = ["centers"]
    if color_by == "group":
        assert group_codes is not None
        fill = colors[group_codes[rows]]
    else:
        fill = colors[: len(rows)]
        if clustering.center_groups is not None:
            _, names = _group_codes(_Clustering(
                labels=clustering.labels, m=clustering.m, centers=rows, groups=None,
                group_names=clustering.group_names, center_groups=clustering.center_groups,
                requested_k=None, radius=None, feature_names=None))
            assert names is not None
            index = {_plain(name): i for i, name in enumerate(names)}
            shapes = np.array([index[_plain(g)] for g in clustering.center_groups.tolist()],
                              dtype=np.intp)
            labels = [f"centers of group {name}" for name in names]
    for shape, label in enumerate(labels):
        marker = _CENTER_MARKERS[shape % len(_CENTER_MARKERS)]
        chosen = np.flatnonzero(shapes == shape)
        if len(chosen):
            ax.scatter(xy[rows[chosen], 0], xy[rows[chosen], 1], s=220, c=fill[chosen],
                       marker=marker, edgecolors="black", linewidths=1.3, zorder=4)
        if shape < _MAX_LEGEND_GROUPS:
            handles.append(mpl.lines.Line2D([], [], linestyle="none", marker=marker,
                                            markersize=11, markerfacecolor="white",
                                            markeredgecolor="black", label=label))


def _default_title(clustering: _Clustering, data: _Table) -> str:
    if clustering.centers is None:
        return f"{clustering.m} clusters"
    count = f"{clustering.m} centers"
    if clustering.requested_k is not None:
        count += f" (k = {clustering.requested_k})"
    radius = clustering.radius
    if radius is None:
        radius = _radius(data, clustering)
    return f"{count}, radius {radius:.4g}"


def _radius(data: _Table, clustering: _Clustering) -> float:
    """The largest distance of a point to its center, in float64 over all features,
    computed in blocks of rows so that no n × d temporary of float64 is made at once."""
    assert clustering.centers is not None
    if data.n == 0:
        return 0.0
    center_rows = data.rows(clustering.centers)
    largest = 0.0
    block = 65_536
    for start in range(0, data.n, block):
        stop = min(start + block, data.n)
        rows = data.rows(slice(start, stop))
        diff = rows - center_rows[clustering.labels[start:stop]]
        largest = max(largest, float(np.sqrt(np.einsum("ij,ij->i", diff, diff).max())))
    return largest
