"""The exceptions of lomvar_ml.

Every mistake in the input is a :class:`ValueError` (some also a :class:`TypeError`) whose
text names the parameter, the value and the reason, so ``except ValueError`` and
``except Exception`` catch them. A failure of the engine itself is an :class:`InternalError`
(a :class:`RuntimeError`). A run ended by Ctrl-C raises :class:`KeyboardInterrupt`.

Hierarchy::

    ValueError
    ├── ParameterError (also TypeError)   an estimator parameter out of its domain
    ├── SensitiveFeaturesError            group labels of the wrong shape, length or kind
    └── InvalidProblemError               the statement cannot be met by the data
        ├── TooFewPointsError             n_clusters or privacy_bound × n_clusters > n
        ├── RepresentationError           rep_intervals that cannot be met
        └── InfeasibleProblemError        the engine found no centers that meet the intervals
    RuntimeError
    └── InternalError                     a broken invariant inside the engine (a bug)
"""

from __future__ import annotations

from ._native import InternalError as _NativeInternalError

__all__ = [
    "InfeasibleProblemError",
    "InternalError",
    "InvalidProblemError",
    "ParameterError",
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


class InvalidProblemError(ValueError):
    """The clustering statement cannot be met by the given points."""


class TooFewPointsError(InvalidProblemError):
    """Fewer points than ``n_clusters`` or than ``privacy_bound × n_clusters``."""


class RepresentationError(InvalidProblemError):
    """Representation intervals that are malformed or cannot be met by the groups."""


class InfeasibleProblemError(InvalidProblemError):
    """The engine found no choice of centers that meets the representation intervals."""


InternalError = _NativeInternalError
