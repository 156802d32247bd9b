"""lomvar_ml: privacy-preserving representative k-center clustering for data scientists.

A scikit-learn estimator over the lomvar engine: :class:`RepresentativeKCenter`, its
exceptions, :func:`read_points` for the engine's point files, and :func:`plot_clustering`
(needs matplotlib, imported on first use).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ._version import __version__
from .errors import (
    IgnoredTargetWarning,
    InconsistentVersionWarning,
    InfeasibleProblemError,
    InternalError,
    InvalidProblemError,
    ParameterError,
    PointFileError,
    RepresentationError,
    SensitiveFeaturesError,
    TooFewPointsError,
)
from ._point_file import read_points
from .estimator import RepresentativeKCenter

if TYPE_CHECKING:
    # Type checkers see the signature; at run time __getattr__ below loads it.
    from .plotting import plot_clustering

__all__ = [
    "IgnoredTargetWarning",
    "InconsistentVersionWarning",
    "InfeasibleProblemError",
    "InternalError",
    "InvalidProblemError",
    "ParameterError",
    "PointFileError",
    "RepresentationError",
    "RepresentativeKCenter",
    "SensitiveFeaturesError",
    "TooFewPointsError",
    "__version__",
    "plot_clustering",
    "read_points",
]


def __getattr__(name: str) -> Any:
    # The plot and matplotlib are loaded only when asked for.
    if name == "plot_clustering":
        from .plotting import plot_clustering  # type: ignore[import-not-found, unused-ignore]

        return plot_clustering
    raise AttributeError(f"module 'lomvar_ml' has no attribute {name!r}")
