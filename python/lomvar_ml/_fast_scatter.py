"""A scatter of many points in few colors that draws in time linear in n with a small constant.

matplotlib draws a collection either by stamping one rasterised marker at every offset
(``draw_markers``: one shape, one color), or by drawing every point's path on its own
(``draw_path_collection``), which costs a few microseconds per point with Agg: about 3-5 s
for a million points. A clustering plot has one shape and only as many colors as clusters
or groups, so :class:`ColorBatchedScatter` stays one artist, holding every point with its
own face color as an ordinary ``PathCollection`` does, but draws one color at a time, each
batch through ``draw_markers``.

Invariant: the batched drawing is used only while the collection's offsets and face colors
are the very arrays it was made with (``set_offsets``, ``set_facecolor`` or a colormap
replace them); otherwise it draws as a plain ``PathCollection``. Batches are drawn largest
first, so the smaller groups stay visible where colors overlap.

This module imports matplotlib; the plotting module imports it only when it draws.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from matplotlib import artist
from matplotlib.collections import PathCollection
from matplotlib.markers import MarkerStyle
from matplotlib.transforms import IdentityTransform, Transform


class ColorBatchedScatter(PathCollection):
    """Points of one marker shape and size, point i in color ``colors[codes[i]]``.

    Parameters
    ----------
    offsets : ndarray of shape (n, 2)
        The points, in the coordinates of ``offset_transform``.
    codes : ndarray of int of shape (n,)
        Per point its row of ``colors``.
    colors : ndarray of shape (m, 4)
        RGBA colors.
    size : float
        Marker area in points².
    offset_transform : Transform
        Usually ``ax.transData``.
    marker : str, default "o"
        A matplotlib marker.
    """

    def __init__(
        self,
        offsets: npt.NDArray[np.float64],
        codes: npt.NDArray[np.intp],
        colors: npt.NDArray[np.float64],
        size: float,
        offset_transform: Transform,
        marker: str = "o",
        **kwargs: Any,
    ) -> None:
        style = MarkerStyle(marker)
        path = style.get_path().transformed(style.get_transform())
        facecolors = colors[codes]
        super().__init__(
            (path,),
            sizes=(size,),
            offsets=offsets,
            offset_transform=offset_transform,
            facecolors=facecolors,
            edgecolors="face",
            linewidths=0,
            **kwargs,
        )
        # Marker shapes are in points, placed at offsets in data coordinates (as in scatter).
        self.set_transform(IdentityTransform())
        counts = np.bincount(codes, minlength=len(colors))
        order = np.argsort(codes, kind="stable")
        ends = np.cumsum(counts)
        # Rows of each color, largest batch first; None once the points or their colors
        # were replaced after construction.
        self._batches: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.intp]]] | None = [
            (colors[c], order[ends[c] - counts[c] : ends[c]])
            for c in np.argsort(-counts, kind="stable")
            if counts[c] > 0
        ]

    # Whatever replaces the points or their colors ends the batched drawing.
    def set_offsets(self, offsets: Any) -> None:
        self._batches = None
        super().set_offsets(offsets)

    def set_facecolor(self, c: Any) -> None:
        self._batches = None
        super().set_facecolor(c)

    def set_array(self, A: Any) -> None:
        self._batches = None
        super().set_array(A)

    @artist.allow_rasterization  # type: ignore[untyped-decorator]
    def draw(self, renderer: Any) -> None:
        if not self.get_visible() or self._batches is None or len(self._batches) <= 1:
            super().draw(renderer)
            return
        # No update_scalarmappable here: the colors are not mapped (set_array ends the
        # batching), and recomputing n face colors is what the batches avoid.
        figure = self.get_figure(root=False)
        offsets = np.asarray(self.get_offsets())
        renderer.open_group(type(self).__name__, self.get_gid())
        for color, rows in self._batches:
            batch = PathCollection(self.get_paths(), sizes=self.get_sizes())
            batch.update_from(self)
            batch.set_facecolor(tuple(color))
            batch.set_offsets(offsets[rows])
            batch.set_offset_transform(self.get_offset_transform())
            if figure is not None:
                batch.set_figure(figure)
            batch.draw(renderer)
        renderer.close_group(type(self).__name__)
        self.stale = False
