"""Checking and converting the inputs of a fit before the engine sees them.

- Parameters: one table of domains (:data:`PARAMETER_DOMAINS`) and one checker, with
  messages that name the parameter and the value.
- Points: float64, finite (scikit-learn's own check), then centred in float64 and cast to
  float32 for the engine, so that only the spread of the data, not its offset from the
  origin, meets single precision; a spread whose squared distances would overflow float32
  (a bounding box diagonal above about 1.8e19) is refused.
- Groups: any 1-D labels (integers from any start, strings, bools, floats, a pandas
  categorical, shape (n, 1)) become codes 0..c-1 in the order of the sorted labels (for a
  categorical, the order of its categories); ``None`` is one group. Several columns (a
  DataFrame or a 2-D array) are their intersection: one group per combination that occurs,
  labelled by the tuple of its values, in the lexicographic order of the columns' codes.
  Column names of a pandas X select those columns as the labels and drop them from the
  features.
- Intervals: a dict {label: (a, b)} (labels absent from it are unconstrained: (0,
  n_clusters)) or a sequence of pairs in the order of the groups; labels that do not occur
  are an error naming them (saying so when no sensitive_features were given).
- The statement against the data: the common mistakes get messages in the estimator's
  words (labels, not codes) before the engine's own check runs. Upper bounds that admit
  fewer than n_clusters centers lower the number of centers asked for
  (:func:`cluster_count`).
"""

from __future__ import annotations

import numbers
import os
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .errors import (
    ParameterError,
    RepresentationError,
    SensitiveFeaturesError,
    TooFewPointsError,
)


def _is_int(value: object) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool | np.bool_)


def _is_real(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool | np.bool_)


# name -> (test, description of the domain)
PARAMETER_DOMAINS: dict[str, tuple[Any, str]] = {
    "n_clusters": (lambda v: _is_int(v) and v >= 1, "an int >= 1"),
    "privacy_bound": (lambda v: _is_int(v) and v >= 1, "an int >= 1"),
    "n_jobs": (lambda v: v is None or (_is_int(v) and v != 0), "None or a nonzero int"),
    "verbose": (lambda v: _is_int(v) and 0 <= v <= 2, "0, 1 or 2"),
    "n_init": (lambda v: _is_int(v) and v >= 1, "an int >= 1"),
    "refine": (lambda v: isinstance(v, bool | np.bool_), "a bool"),
    "max_refine_time": (
        lambda v: v is None or (_is_real(v) and v > 0),
        "None or a positive number of seconds",
    ),
    "max_refine_candidates": (
        lambda v: v == "auto" if isinstance(v, str) else (_is_int(v) and v >= 0),
        '"auto" or an int >= 0',
    ),
    "solver": (lambda v: isinstance(v, str) and v in ("pipeline", "exact"),
               '"pipeline" or "exact"'),
    "max_exact_time": (
        lambda v: v is None or (_is_real(v) and v > 0),
        "None or a positive number of seconds",
    ),
}


def check_parameters(params: Mapping[str, Any]) -> None:
    """Raise ParameterError for the first parameter outside its domain."""
    for name, (test, domain) in PARAMETER_DOMAINS.items():
        if name in params and not test(params[name]):
            raise ParameterError(f"{name} must be {domain}, got {params[name]!r}")


# The most threads per available CPU a fit uses, as the engine caps the workers of its pools:
# more only add switching and memory (runs side by side each hold their own edges).
WORKERS_PER_CPU = 4


def available_cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_count(n_jobs: int | None) -> int:
    """The engine's thread count for scikit-learn's ``n_jobs``.

    None and -1 mean every CPU available to the process, -2 all but one, and so on; the
    solve needs at least two threads (one of them waits in one phase), so 1 becomes 2.
    More than ``WORKERS_PER_CPU`` per available CPU are not used (the engine starts no more
    workers either, and the starts side by side are capped by this count). The result does
    not depend on the thread count.
    """
    cpus = available_cpus()
    if n_jobs is None:
        threads = cpus
    elif n_jobs < 0:
        threads = max(cpus + 1 + n_jobs, 1)
    else:
        threads = min(n_jobs, WORKERS_PER_CPU * cpus)
    return max(int(threads), 2)


_FLOAT32_MAX = float(np.finfo(np.float32).max)
_FLOAT32_EPS = float(np.finfo(np.float32).eps)  # 2**-23, twice the largest rounding error


def _squared_distance_bound(centred: np.ndarray) -> float:
    """An upper bound, in float64, of every squared distance the engine computes.

    The engine sums the squared coordinate differences in float32, so a distance whose
    square passes the float32 maximum becomes infinite (and its clustering meaningless).
    No pair differs by more than a feature's range in that feature, so the squared
    diagonal of the bounding box bounds every exact square; the factor covers the
    roundings of the engine's float32 differences, squares and d additions.
    """
    if centred.size == 0:
        return 0.0
    d = int(centred.shape[1])
    ranges = centred.max(axis=0).astype(np.float64) - centred.min(axis=0).astype(np.float64)
    return float(np.dot(ranges, ranges)) * (1.0 + (d + 3) * _FLOAT32_EPS)


def engine_coordinates(X: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(float32 C-contiguous coordinates centred in float64, the float64 offset removed).

    Raises ValueError when a centred coordinate lies beyond the float32 range, or when two
    points may lie so far apart that the engine's float32 square of their distance
    overflows (the bounding box's diagonal above about 1.8e19).
    """
    offset = X.mean(axis=0) if X.shape[0] else np.zeros(X.shape[1])
    centred = np.empty(X.shape, dtype=np.float32)
    # The difference is taken in float64 and rounded once, without a float64 temporary.
    with np.errstate(over="ignore"):
        np.subtract(X, offset, out=centred, casting="same_kind")
    if not np.isfinite(centred).all():
        raise ValueError(
            "X spreads beyond the single-precision range of the engine: a coordinate lies "
            f"more than {_FLOAT32_MAX:.3g} from its feature's mean"
        )
    bound = _squared_distance_bound(centred)
    if bound > _FLOAT32_MAX:
        raise ValueError(
            "X spreads beyond the single-precision range of the engine: the diagonal of "
            f"its bounding box is {np.sqrt(bound):.3g}, but the engine squares distances "
            f"in float32, so they must stay below {np.sqrt(_FLOAT32_MAX):.3g}"
        )
    return centred, offset


@dataclass(frozen=True)
class Groups:
    """The groups of a fit: `labels[codes[i]]` is the label of point i."""

    labels: np.ndarray  # the distinct labels, in code order
    codes: np.ndarray  # int64, one per point, 0..len(labels)-1
    counts: np.ndarray  # int64, points per code
    given: bool = True  # False when no sensitive_features were given (one group, label 0)


def _is_frame(value: Any) -> bool:
    return hasattr(value, "dtypes") and hasattr(value, "columns") and hasattr(value, "iloc")


def _columns(sensitive_features: Any) -> list[tuple[str, Any]] | None:
    """The (name, values) of every column when there are several sensitive features (a
    DataFrame or a 2-D array of two or more columns), else None."""
    if _is_frame(sensitive_features):
        frame = sensitive_features
        if len(frame.columns) < 2:
            return None
        return [(repr(name), frame.iloc[:, j]) for j, name in enumerate(frame.columns)]
    if getattr(sensitive_features, "ndim", None) is None:
        if sensitive_features is None or isinstance(sensitive_features, str | bytes):
            return None
        try:
            values = np.asarray(sensitive_features)
        except ValueError:  # ragged rows: refused below with the shape numpy sees
            return None
    else:
        values = np.asarray(sensitive_features)
    if values.ndim != 2 or values.shape[1] < 2:
        return None
    return [(str(j), values[:, j]) for j in range(values.shape[1])]


def _column_names(X: Any, sensitive_features: Any) -> list[Any] | None:
    """The columns of X that ``sensitive_features`` names: a column name, or a non-empty
    list or tuple of names that all are columns of X; None when it names none."""
    if isinstance(sensitive_features, str):
        names = [sensitive_features]
    elif (
        isinstance(sensitive_features, list | tuple)
        and sensitive_features
        and all(isinstance(name, str) for name in sensitive_features)
    ):
        names = list(sensitive_features)
    else:
        return None
    if not _is_frame(X):
        if isinstance(sensitive_features, str):
            raise SensitiveFeaturesError(
                f"sensitive_features={sensitive_features!r} names a column, but X is a "
                f"{type(X).__name__}, not a pandas DataFrame"
            )
        return None
    columns = set(X.columns.tolist())
    missing = [name for name in names if name not in columns]
    if not missing:
        return names
    if isinstance(sensitive_features, str):
        raise SensitiveFeaturesError(
            f"sensitive_features names the column {sensitive_features!r}, which X does not "
            f"have (its columns are {', '.join(repr(c) for c in X.columns.tolist())})"
        )
    return None  # a list of labels, one per point


def split_sensitive_columns(X: Any, sensitive_features: Any) -> tuple[Any, Any, list[Any] | None]:
    """(the features, the labels, the names of the columns taken from X or None).

    When ``sensitive_features`` names columns of a pandas X (a name, or a list of names
    that all are columns), those columns are the labels (several: their intersection) and
    are dropped from the features, as they describe the groups, not the points.
    """
    names = _column_names(X, sensitive_features)
    if names is None:
        return X, sensitive_features, None
    labels = X[names[0]] if len(names) == 1 else X[names]
    return X.drop(columns=names), labels, names


def _as_label_array(sensitive_features: Any) -> tuple[np.ndarray, np.ndarray | None]:
    """(labels as a 1-D ndarray, the categories of a pandas categorical or None)."""
    categories = None
    dtype = getattr(sensitive_features, "dtype", None)
    if dtype is not None and getattr(dtype, "name", None) == "category":
        categories = np.asarray(dtype.categories)
    elif hasattr(sensitive_features, "dtypes") and hasattr(sensitive_features, "columns"):
        # A one-column DataFrame.
        columns = list(getattr(sensitive_features, "dtypes"))
        if len(columns) == 1 and getattr(columns[0], "name", None) == "category":
            categories = np.asarray(columns[0].categories)
    values = np.asarray(sensitive_features)
    if values.ndim == 2 and values.shape[1] == 1:
        values = values[:, 0]
    if values.ndim != 1:
        raise SensitiveFeaturesError(
            "sensitive_features must be 1-D (or of shape (n, 1)), or 2-D with one column per "
            f"sensitive feature, got shape {values.shape}"
        )
    return values, categories


def _has_missing(values: np.ndarray) -> bool:
    if values.dtype.kind == "f":
        return bool(np.isnan(values).any())
    if values.dtype.kind == "O":
        pandas = sys.modules.get("pandas")
        if pandas is not None:  # also pandas.NA and NaT; pandas is loaded if they can occur
            return bool(pandas.isna(values).any())
        return any(v is None or (isinstance(v, float) and v != v) for v in values)
    return False


# Integer labels spread over at most this many values per point are coded by counting
# instead of sorting.
_COUNTING_SPREAD = 4


def _encode_integers(values: np.ndarray) -> Groups:
    """Codes for integer or bool labels, as np.unique would give them."""
    low, high = int(values.min()), int(values.max())
    if high - low > _COUNTING_SPREAD * len(values) + 1024 or max(abs(low), abs(high)) >= 1 << 62:
        labels, codes = np.unique(values, return_inverse=True)
        codes = codes.reshape(-1).astype(np.int64, copy=False)
        return Groups(labels, codes, np.bincount(codes, minlength=len(labels)).astype(np.int64))
    shifted = values.astype(np.int64) - low
    counts = np.bincount(shifted)
    present = np.flatnonzero(counts)
    code_of = np.zeros(len(counts), dtype=np.int64)
    code_of[present] = np.arange(len(present))
    labels = (present + low).astype(values.dtype)
    return Groups(labels=labels, codes=code_of[shifted], counts=counts[present].astype(np.int64))


def _encode_intersection(columns: list[tuple[str, Any]], n: int) -> Groups:
    """One group per combination of the columns' labels that occurs, labelled by the tuple
    of its values, in the lexicographic order of the columns' codes."""
    parts = []
    for name, values in columns:
        try:
            parts.append(encode_groups(values, n))
        except SensitiveFeaturesError as error:
            raise SensitiveFeaturesError(
                f"column {name} of sensitive_features: {error}"
            ) from None
    # Codes of the combinations so far, renumbered after every column so they stay below n
    # (and their products below 2**62) however many columns and labels there are.
    codes = np.zeros(n, dtype=np.int64)
    for part in parts:
        codes = codes * len(part.labels) + part.codes
        _, codes = np.unique(codes, return_inverse=True)
        codes = codes.reshape(-1).astype(np.int64, copy=False)
    counts = np.bincount(codes).astype(np.int64)
    first = np.zeros(len(counts), dtype=np.int64)
    first[codes[::-1]] = np.arange(n - 1, -1, -1)  # the first point of every combination
    values = [part.labels[part.codes[first]].tolist() for part in parts]
    labels = np.empty(len(counts), dtype=object)
    for code, label in enumerate(zip(*values, strict=True)):
        labels[code] = label
    return Groups(labels=labels, codes=codes, counts=counts)


def encode_groups(sensitive_features: Any, n: int) -> Groups:
    """Codes 0..c-1 for the labels of the points (one group for None; the intersection of
    the columns for several)."""
    if sensitive_features is None:
        return Groups(
            labels=np.zeros(1, dtype=np.int64),
            codes=np.zeros(n, dtype=np.int64),
            counts=np.array([n], dtype=np.int64),
            given=False,
        )
    columns = _columns(sensitive_features)
    if columns is not None:
        length = len(columns[0][1])
        if length != n:
            raise SensitiveFeaturesError(
                f"sensitive_features has {length} rows but X has {n} points"
            )
        return _encode_intersection(columns, n)
    values, categories = _as_label_array(sensitive_features)
    if values.shape[0] != n:
        raise SensitiveFeaturesError(
            f"sensitive_features has {values.shape[0]} labels but X has {n} points"
        )
    if values.dtype.kind == "c" or values.dtype.kind == "V":
        raise SensitiveFeaturesError(f"sensitive_features of dtype {values.dtype} are not labels")
    if _has_missing(values):
        raise SensitiveFeaturesError("sensitive_features contains missing values (NaN or None)")
    if values.dtype.kind in "iub":
        return _encode_integers(values)
    if categories is not None:
        position = {label: i for i, label in enumerate(categories.tolist())}
        order = np.array([position[v] for v in values.tolist()], dtype=np.int64)
        used, codes = np.unique(order, return_inverse=True)
        labels = categories[used]
    else:
        try:
            labels, codes = np.unique(values, return_inverse=True)
        except TypeError as error:
            raise SensitiveFeaturesError(
                f"the labels of sensitive_features cannot be sorted: {error}"
            ) from None
    codes = codes.reshape(-1).astype(np.int64, copy=False)
    counts = np.bincount(codes, minlength=len(labels)).astype(np.int64)
    return Groups(labels=labels, codes=codes, counts=counts)


# The engine counts centers in unsigned 64-bit integers.
_COUNT_LIMIT = 1 << 64


def _interval(label: object, value: Any) -> tuple[int, int]:
    try:
        a, b = value
    except (TypeError, ValueError):
        raise RepresentationError(
            f"rep_intervals[{label!r}] must be a pair (a, b), got {value!r}"
        ) from None
    if not (_is_int(a) and _is_int(b)) or a < 0 or a > b:
        raise RepresentationError(
            f"rep_intervals[{label!r}] must be a pair of ints 0 <= a <= b, got {value!r}"
        )
    if b >= _COUNT_LIMIT:
        raise RepresentationError(
            f"rep_intervals[{label!r}] = {value!r} has a bound of 2**64 or more; an upper "
            "bound of n_clusters already leaves the group's number of centers free"
        )
    return int(a), int(b)


def resolve_intervals(rep_intervals: Any, groups: Groups, n_clusters: int) -> list[tuple[int, int]]:
    """One (a, b) per group code; (0, n_clusters) where nothing is asked."""
    c = len(groups.labels)
    unconstrained = (0, int(n_clusters))
    if rep_intervals is None:
        return [unconstrained] * c
    labels = groups.labels.tolist()
    if isinstance(rep_intervals, Mapping):
        known = set(labels)
        unknown = [key for key in rep_intervals if key not in known]
        if unknown and not groups.given:
            raise RepresentationError(
                f"rep_intervals names labels ({', '.join(repr(u) for u in unknown)}) but "
                "sensitive_features was not given, so all points are in one group, labelled "
                "0: pass the labels with fit(X, sensitive_features=...)"
            )
        if unknown:
            raise RepresentationError(
                f"rep_intervals names labels that do not occur in sensitive_features: "
                f"{', '.join(repr(u) for u in unknown)} (the labels are "
                f"{', '.join(repr(v) for v in labels)})"
            )
        return [
            _interval(label, rep_intervals[label]) if label in rep_intervals else unconstrained
            for label in labels
        ]
    if isinstance(rep_intervals, str | bytes):
        raise RepresentationError(
            f"rep_intervals must be a dict or a sequence of pairs, got {rep_intervals!r}"
        )
    try:
        entries = list(rep_intervals)
    except TypeError:
        raise RepresentationError(
            "rep_intervals must be None, a dict {label: (a, b)} or a sequence of pairs, "
            f"got {type(rep_intervals).__name__}"
        ) from None
    if len(entries) != c:
        hint = "" if groups.given else " (sensitive_features was not given: one group)"
        raise RepresentationError(
            f"rep_intervals has {len(entries)} entries but there are {c} groups "
            f"({', '.join(repr(v) for v in labels)}){hint}; a sequence gives one pair per "
            "group in the order of the sorted labels, a dict may leave groups out"
        )
    return [_interval(label, entry) for label, entry in zip(labels, entries, strict=True)]


def cluster_count(n_clusters: int, intervals: list[tuple[int, int]], groups: Groups) -> int:
    """The number of centers to ask for: ``n_clusters``, or fewer when the upper bounds
    (each capped by its group's number of points) admit no more centers together."""
    upper = sum(min(b, count) for (_, b), count in zip(intervals, groups.counts.tolist(), strict=True))
    return min(int(n_clusters), upper)


def check_statement(
    n: int,
    n_clusters: int,
    privacy_bound: int,
    intervals: list[tuple[int, int]],
    groups: Groups,
    *,
    centers: int | None = None,
) -> None:
    """Raise for the mistakes a statement commonly has, in the estimator's words.

    ``centers`` is the number of centers asked for when it is below ``n_clusters`` (see
    :func:`cluster_count`); the upper bounds are then not checked against ``n_clusters``.
    """
    if n_clusters > n:
        raise TooFewPointsError(
            f"n_clusters = {n_clusters} exceeds the number of points (n_samples = {n})"
        )
    k = n_clusters if centers is None else centers
    if privacy_bound * k > n:
        asked = "n_clusters" if k == n_clusters else f"{k} (the centers rep_intervals admit)"
        raise TooFewPointsError(
            f"privacy_bound × {asked} = {privacy_bound * k} exceeds the number "
            f"of points (n_samples = {n})"
        )
    labels = groups.labels.tolist()
    for label, (a, _), count in zip(labels, intervals, groups.counts.tolist(), strict=True):
        if a > count:
            raise RepresentationError(
                f"rep_intervals[{label!r}] asks for at least {a} centers of group {label!r}, "
                f"which has only {count} points"
            )
    lower = sum(a for a, _ in intervals)
    if lower > n_clusters:
        raise RepresentationError(
            f"the lower bounds of rep_intervals add up to {lower}, more than "
            f"n_clusters = {n_clusters}"
        )
    upper = cluster_count(n_clusters, intervals, groups)
    if upper < k:
        raise RepresentationError(
            f"the upper bounds of rep_intervals (each capped by its group's number of "
            f"points) add up to {upper}, fewer than n_clusters = {n_clusters}: lower "
            f"n_clusters to {upper} or raise an upper bound"
        )
