"""`RepresentativeKCenter.fit` for dask collections: the same estimator on a cluster.

`fit_dask` is what `fit` calls when X is a dask array or DataFrame. It checks the input
with dask (finite values, one pass), codes the groups (their labels and counts reach the
client, never a per-point array), centres the coordinates by their mean in float64 (the
exactly rounded mean, from exact per-block sums, so it does not depend on the chunking)
and runs the pipeline of `lomvar_ml._distributed` on the active `distributed.Client`.
Chunks of unknown size are measured first. The fitted attributes are those of an
in-memory fit, except that `labels_` is a dask array with the chunks of X.

The work runs on the workers, one task per block at a time per worker thread: the
estimator's ``n_jobs`` does not apply to dask input (the cluster's threads do).
"""
from __future__ import annotations

import math
import time
from collections.abc import Callable
from importlib import import_module
from typing import Any

import numpy as np

from ._arithmetic import add_exact_sums, distances_to, exact_column_sums, mean_of_exact_sums, own_center_radius
from ._distributed import NoNewCentersError, fit_arrays
from ._logging import logger, shown_for
from ._validation import Groups, check_parameters, check_statement, resolve_intervals
from .errors import InfeasibleProblemError, ParameterError, SensitiveFeaturesError


def _client() -> Any:
    get_client: Callable[[], Any] = import_module("distributed").get_client

    try:
        return get_client()
    except ValueError:
        raise ValueError(
            "fitting a dask collection needs a distributed.Client: connect one first, "
            "for example Client(LocalCluster()) or Client('scheduler-address:8786')"
        ) from None


def _as_arrays(X: Any, sensitive_features: Any) -> tuple[Any, Any]:
    """(X as a float64 dask array, the labels as a dask array or None)."""
    da: Any = import_module("dask.array")

    if hasattr(X, "to_dask_array"):  # a dask DataFrame
        if isinstance(sensitive_features, str):
            labels = X[sensitive_features]
            X = X.drop(columns=[sensitive_features])
            sensitive_features = labels
        X = X.to_dask_array(lengths=True)
    if sensitive_features is not None:
        if hasattr(sensitive_features, "to_dask_array"):
            sensitive_features = sensitive_features.to_dask_array(lengths=True)
        elif not isinstance(sensitive_features, da.Array):
            sensitive_features = da.from_array(np.asarray(sensitive_features), chunks=(X.chunks[0],))
        if sensitive_features.ndim == 2 and sensitive_features.shape[1] == 1:
            sensitive_features = sensitive_features[:, 0]
        if sensitive_features.ndim != 1:
            raise SensitiveFeaturesError("sensitive_features must be 1-D (or of shape (n, 1))")
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D, got {X.ndim} dimensions")
    X = X.astype(np.float64)
    if any(math.isnan(c) for c in X.chunks[0]):
        X = X.compute_chunk_sizes()
    if sensitive_features is not None and any(math.isnan(c) for c in sensitive_features.chunks[0]):
        sensitive_features = sensitive_features.compute_chunk_sizes()
    return X, sensitive_features


def _groups(labels_da: Any, n: int, chunks: tuple[int, ...]) -> tuple[Groups, Any]:
    """Groups (labels and counts; no per-point codes) and the codes as a dask array."""
    da: Any = import_module("dask.array")

    if labels_da is None:
        groups = Groups(np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int64), np.array([n]))
        return groups, da.zeros(n, chunks=(chunks,), dtype=np.int64)
    if labels_da.shape[0] != n:
        raise SensitiveFeaturesError(f"sensitive_features has {labels_da.shape[0]} labels but X has {n} points")
    labels_da = labels_da.rechunk((chunks,))
    labels = np.unique(da.unique(labels_da).compute())
    if labels.dtype.kind == "f" and np.isnan(labels).any():
        raise SensitiveFeaturesError("sensitive_features contains missing values (NaN or None)")
    def code(block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        return np.searchsorted(labels, block).astype(np.int64)

    codes = labels_da.map_blocks(code, dtype=np.int64)
    counts = da.bincount(codes, minlength=len(labels)).compute().astype(np.int64)
    return Groups(labels, np.zeros(0, dtype=np.int64), counts), codes


def _radius64(X: Any, centers64: np.ndarray[Any, Any], labels: Any) -> float:
    """Largest float64 distance of a point to its center."""
    da: Any = import_module("dask.array")

    def block(x: np.ndarray[Any, Any], lab: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        if x.shape[0] == 0:
            return np.full((1, 1), -np.inf)
        return np.array([[own_center_radius(x, centers64, lab[:, 0])]])

    labels = labels.rechunk((X.chunks[0],))[:, None]
    per_block = da.map_blocks(block, X, labels, chunks=((1,) * len(X.chunks[0]), (1,)), dtype=np.float64)
    return float(per_block.max().compute())


def _exact_mean(X: Any, client: Any) -> np.ndarray[Any, Any]:
    """The exactly rounded float64 mean of every column of X, the same for any chunking."""
    dask: Any = import_module("dask")

    parts = client.compute([dask.delayed(exact_column_sums)(b) for b in X.to_delayed().ravel()])
    sums = client.gather(parts)
    total = sums[0]
    for part in sums[1:]:
        total = add_exact_sums(total, part)
    return mean_of_exact_sums(total, int(X.shape[0]))


def fit_dask(estimator: Any, X: Any, *, sensitive_features: Any = None,
             on_pass: Callable[[str, int], object] | None = None) -> Any:
    """Fit the estimator on a dask array or DataFrame; returns the estimator."""
    da: Any = import_module("dask.array")

    start = time.perf_counter()
    check_parameters(estimator.get_params(deep=False))
    if int(estimator.n_init) != 1 or bool(estimator.refine):
        raise ParameterError(
            "n_init > 1 and refine=True work on points in memory; fit a dask collection "
            "with n_init=1 and refine=False")
    client = _client()
    X, labels_da = _as_arrays(X, sensitive_features)
    X = X.rechunk({1: -1})
    n, d = int(X.shape[0]), int(X.shape[1])
    if not bool(da.isfinite(X).all().compute()):
        raise ValueError("Input X contains NaN or infinity.")
    groups, codes = _groups(labels_da, n, X.chunks[0])
    k, L = int(estimator.n_clusters), int(estimator.privacy_bound)
    intervals = resolve_intervals(estimator.rep_intervals, groups, k)
    check_statement(n, k, L, intervals, groups)
    shift = _exact_mean(X, client)

    verbose = int(estimator.verbose)

    def passed(phase: str, count: int) -> None:
        if verbose:
            logger.info("dask: %s, pass %d done after %.1f s", phase, count, time.perf_counter() - start)
        if on_pass is not None:
            on_pass(phase, count)

    with shown_for(verbose):
        if verbose:
            logger.debug("fit on dask: n = %d, d = %d, %d blocks, n_clusters = %d, privacy_bound = %d",
                         n, d, len(X.chunks[0]), k, L)
        try:
            result = fit_arrays(X, codes, k=k, privacy_bound=L, rep_intervals=intervals,
                                client=client, shift=shift, on_pass=passed)
        except NoNewCentersError as error:
            raise InfeasibleProblemError(f"no choice of centers meets rep_intervals: {error}") from None
    centers = result["center_indices"]
    order = np.argsort(centers)
    rows = X[centers[order]].compute()
    centers64 = np.empty_like(rows)
    centers64[order] = rows
    center_codes = codes[centers[order]].compute()
    estimator.n_features_in_ = d
    estimator.labels_ = result["labels"].astype(np.int64)
    estimator.center_indices_ = centers
    estimator.cluster_centers_ = centers64
    code_of = np.empty_like(center_codes)
    code_of[order] = center_codes
    estimator.center_groups_ = groups.labels[code_of]
    estimator.n_centers_ = int(centers.shape[0])
    estimator.groups_ = groups.labels
    estimator.radius_ = _radius64(X, centers64, estimator.labels_)
    estimator.running_time_ = time.perf_counter() - start
    estimator._n_features_out = estimator.n_centers_
    estimator._dask_result = result
    return estimator


def transform_dask(estimator: Any, X: Any) -> Any:
    """Distances of the rows of a dask collection to the fitted centers, block by block.

    The result is a lazy (n, n_centers_) float64 dask array with the row chunks of X:
    nothing proportional to n reaches the client.
    """
    if hasattr(X, "to_dask_array"):  # a dask DataFrame
        X = X.to_dask_array(lengths=True)
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D, got {X.ndim} dimensions")
    d = estimator.n_features_in_
    if X.shape[1] != d:
        raise ValueError(
            f"X has {X.shape[1]} features, but RepresentativeKCenter is expecting {d} "
            "features as input."
        )
    centers = np.asarray(estimator.cluster_centers_, dtype=np.float64)
    X = X.astype(np.float64).rechunk({1: -1})

    def block(values: np.ndarray) -> np.ndarray:
        if not np.isfinite(values).all():
            raise ValueError("Input X contains NaN or infinity.")
        return distances_to(np.ascontiguousarray(values), centers)

    return X.map_blocks(block, dtype=np.float64, chunks=(X.chunks[0], (centers.shape[0],)))
