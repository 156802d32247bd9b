"""lomvar_ml: privacy-preserving representative k-center clustering for data scientists.

A scikit-learn estimator over the lomvar engine: :class:`RepresentativeKCenter`, its
exceptions, and :func:`plot_clustering` (needs matplotlib, imported on first use).
"""

from __future__ import annotations

from importlib import metadata as _metadata
from typing import Any

from .errors import (
    InfeasibleProblemError,
    InternalError,
    InvalidProblemError,
    ParameterError,
    RepresentationError,
    SensitiveFeaturesError,
    TooFewPointsError,
)
from .estimator import RepresentativeKCenter

try:
    __version__ = _metadata.version("lomvar")
except _metadata.PackageNotFoundError:  # pragma: no cover - not installed
    __version__ = "0.0.0"

__all__ = [
    "InfeasibleProblemError",
    "InternalError",
    "InvalidProblemError",
    "ParameterError",
    "RepresentationError",
    "RepresentativeKCenter",
    "SensitiveFeaturesError",
    "TooFewPointsError",
    "__version__",
    "plot_clustering",
]


def __getattr__(name: str) -> Any:
    # The plot and matplotlib are loaded only when asked for.
    if name == "plot_clustering":
        from .plotting import plot_clustering  # type: ignore[import-not-found, unused-ignore]

        return plot_clustering
    raise AttributeError(f"module 'lomvar_ml' has no attribute {name!r}")
