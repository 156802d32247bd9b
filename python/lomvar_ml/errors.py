"""The exceptions of lomvar_ml.

Every mistake in the input is a :class:`ValueError` (some also a :class:`TypeError`) whose
text names the parameter, the value and the reason, so ``except ValueError`` and
``except Exception`` catch them. A failure of the engine itself is an :class:`InternalError`
(a :class:`RuntimeError`). A run ended by Ctrl-C raises :class:`KeyboardInterrupt`. A point
file that cannot be opened raises the :class:`OSError` of the operating system
(:class:`FileNotFoundError`, :class:`PermissionError`, :class:`IsADirectoryError`).

Hierarchy::

    ValueError
    ├── ParameterError (also TypeError)   an estimator parameter out of its domain
    ├── SensitiveFeaturesError            group labels of the wrong shape, length or kind
    ├── PointFileError                    a point file the reader refuses (read_points)
    └── InvalidProblemError               the statement cannot be met by the data
        ├── TooFewPointsError             n_clusters or privacy_bound × n_clusters > n
        ├── RepresentationError           rep_intervals that cannot be met
        └── InfeasibleProblemError        the engine found no centers that meet the intervals
    RuntimeError
    └── InternalError                     a broken invariant inside the engine (a bug)

Warnings (both :class:`UserWarning`)::

    IgnoredTargetWarning                  fit(X, y) without sensitive_features: y is ignored
    InconsistentVersionWarning            an estimator unpickled from another lomvar_ml version
"""

from __future__ import annotations

from ._native import InternalError as _NativeInternalError

__all__ = [
    "IgnoredTargetWarning",
    "InconsistentVersionWarning",
    "InfeasibleProblemError",
    "InternalError",
    "InvalidProblemError",
    "ParameterError",
    "PointFileError",
    "RepresentationError",
    "SensitiveFeaturesError",
    "TooFewPointsError",
]


class ParameterError(ValueError, TypeError):
    """An estimator parameter outside its domain (wrong type or value).

    Derives from both :class:`ValueError` and :class:`TypeError`, as scikit-learn's own
    parameter errors do.
    """


class SensitiveFeaturesError(ValueError):
    """Group labels (``sensitive_features``) of the wrong shape, length or kind."""


class PointFileError(ValueError):
    """A point file that :func:`~lomvar_ml.read_points` cannot read as points.

    The message is the reader's, after the path: it names the line (counted from 0, the
    number of points before it) and what is wrong there.
    """


class InvalidProblemError(ValueError):
    """The clustering statement cannot be met by the given points."""


class TooFewPointsError(InvalidProblemError):
    """Fewer points than ``n_clusters`` or than ``privacy_bound × n_clusters``."""


class RepresentationError(InvalidProblemError):
    """Representation intervals that are malformed or cannot be met by the groups."""


class InfeasibleProblemError(InvalidProblemError):
    """The engine found no choice of centers that meets the representation intervals."""


InternalError = _NativeInternalError


class IgnoredTargetWarning(UserWarning):
    """``fit(X, y)`` was given ``y`` but no ``sensitive_features``.

    The estimator is unsupervised and ignores ``y`` (as scikit-learn's clusterers do); the
    groups go to ``sensitive_features``, so a ``y`` meant as the groups would silently put
    every point in one group.
    """


class InconsistentVersionWarning(UserWarning):
    """An estimator was unpickled from another version of lomvar_ml than the running one.

    Its attributes may not mean what this version expects; refit it, or load it with the
    version that made it. ``original_version`` and ``current_version`` name both.
    """

    def __init__(self, *, estimator_name: str, original_version: str,
                 current_version: str) -> None:
        self.estimator_name = estimator_name
        self.original_version = original_version
        self.current_version = current_version
        super().__init__(
            f"Trying to unpickle estimator {estimator_name} from lomvar_ml version "
            f"{original_version} when using version {current_version}. This might lead to "
            "breaking code or invalid results; refit it, or unpickle it with the version "
            "that made it."
        )

    def __str__(self) -> str:
        return str(self.args[0])
