"""The scikit-learn estimator :class:`RepresentativeKCenter`."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, cast

import numpy as np
from sklearn.base import (  # type: ignore[import-untyped, unused-ignore]
    BaseEstimator,
    ClassNamePrefixFeaturesOutMixin,
    ClusterMixin,
    TransformerMixin,
)
from sklearn.utils.validation import (  # type: ignore[import-untyped, unused-ignore]
    check_is_fitted,
)

from . import _native
from ._arithmetic import distances_to as _distances_to
from ._arithmetic import own_center_radius as _radius
from ._logging import ProgressBar, engine_log, logger, shown_for
from ._validation import (
    check_parameters,
    check_statement,
    encode_groups,
    engine_coordinates,
    resolve_intervals,
    thread_count,
)
from .errors import InfeasibleProblemError, InternalError, InvalidProblemError

try:  # scikit-learn >= 1.6
    from sklearn.utils.validation import (  # type: ignore[import-untyped, unused-ignore]
        validate_data as _sklearn_validate_data,
    )
except ImportError:  # pragma: no cover - scikit-learn 1.3 to 1.5

    def _sklearn_validate_data(estimator: Any, /, X: Any, **check_params: Any) -> Any:
        # The method these versions have; newer ones (which type checkers see) lack it.
        return getattr(estimator, "_validate_data")(X, **check_params)

__all__ = ["RepresentativeKCenter"]

# The start of the engine's message when phase 4 finds new centers for no clustering. The
# engine has no error type of its own for it, so it is recognised by its text. With finite
# distances the one-center clustering always has a choice that meets intervals the check
# accepted; the engine gives up so only when squared distances overflow float32, which
# engine_coordinates refuses before the engine runs. Kept for whatever else may lead there.
_NO_NEW_CENTERS = "No clustering C_0 to C_"


def _validate_X(estimator: BaseEstimator, X: Any, *, reset: bool) -> np.ndarray:
    """X as a finite 2-D float64 array, checked as scikit-learn checks it."""
    checked = _sklearn_validate_data(estimator, X, dtype=np.float64, reset=reset)
    return cast(np.ndarray, checked)


def _is_dask(X: Any) -> bool:
    """True for a dask collection, recognised without importing dask."""
    return type(X).__module__.partition(".")[0] in ("dask", "dask_expr")


def _solve_in_memory(
    space: _native.Space,
    *,
    data: np.ndarray,
    colors: np.ndarray,
    n_clusters: int,
    privacy_bound: int,
    intervals: list[tuple[int, int]],
    thread_count: int,
    verbose: int,
    n_init: int,
    random_state: Any,
    refine: bool,
    max_refine_time: float | None,
    max_refine_candidates: int | str,
    log: Any,
    progress: Any,
) -> Mapping[str, Any]:
    """One solve of the points of `space`, or several starts and refinement when asked.

    Returns the engine's result dict: "centers", "labels" (bytearrays of 64-bit integers:
    point indices of the centers, cluster index per point), "center_of", "radius" (the
    engine's single-precision radius) and "running_time".
    """
    if n_init == 1 and not refine:
        return _native.solve(
            space,
            n_clusters,
            privacy_bound,
            intervals,
            thread_count=thread_count,
            verbose=verbose,
            log=log,
            progress=progress,
        )
    from .refine import run_starts_and_refine

    refined: Mapping[str, Any] = run_starts_and_refine(
        space,
        data=data,
        colors=colors,
        n_clusters=n_clusters,
        privacy_bound=privacy_bound,
        intervals=intervals,
        thread_count=thread_count,
        verbose=verbose,
        n_init=n_init,
        random_state=random_state,
        refine=refine,
        max_refine_time=max_refine_time,
        max_refine_candidates=max_refine_candidates,
        log=log,
        progress=progress,
    )
    return refined


class RepresentativeKCenter(
    ClassNamePrefixFeaturesOutMixin,  # type: ignore[misc, unused-ignore]
    TransformerMixin,  # type: ignore[misc, unused-ignore]
    ClusterMixin,  # type: ignore[misc, unused-ignore]
    BaseEstimator,  # type: ignore[misc, unused-ignore]
):
    """Privacy-preserving representative k-center clustering.

    Chooses at most ``n_clusters`` of the points as centers and assigns every point to one
    of them so that every center serves at least ``privacy_bound`` points (privacy) and,
    for every group g of ``sensitive_features`` with an interval (a, b), between a and b of
    the centers belong to g (representation), while keeping the radius (the largest
    distance from a point to its center) small. The engine is a fast C++ heuristic with a
    guaranteed approximation factor for this problem.

    ``n_clusters`` is a maximum: the engine may return fewer centers (for example when
    fewer suffice for the intervals and the radius); ``n_centers_`` says how many there
    are, and ``labels_`` numbers the clusters 0..n_centers_-1.

    Parameters
    ----------
    n_clusters : int, default=8
        The largest number of centers (k).
    privacy_bound : int, default=1
        The smallest number of points every center serves (L).
    rep_intervals : dict, sequence of pairs or None, default=None
        The representation constraints: a dict ``{label: (a, b)}`` (groups absent from
        it are unconstrained), or one pair per group in the order of ``groups_`` (the
        sorted labels). Labels that do not occur in ``sensitive_features`` are an error.
    n_jobs : int or None, default=None
        Threads of the engine: None or -1 for every available CPU, -2 for all but one,
        and so on. The result is the same for every value.
    verbose : {0, 1, 2}, default=0
        0 is quiet; 1 logs the engine's brief log to the logger ``"lomvar_ml"`` at INFO
        and shows a progress bar when tqdm is installed; 2 logs the detailed log, and the
        steps at DEBUG. Nothing is ever written to standard output.
    n_init : int, default=1
        Number of farthest-first starts (the smallest radius is kept, ties to the earlier
        start). With 1, the first point is the start and the result is that of
        ``lomvar.Lomvar``; the other starts are distinct points drawn from
        ``random_state``. Up to ``n_jobs`` runs go side by side, each with two engine
        threads (one of them mostly waits) and its own working memory.
    random_state : int, RandomState instance or None, default=None
        Chooses the starts when ``n_init > 1``. With an int the result is the same on
        every call and for every ``n_jobs``.
    refine : bool, default=False
        Improve the result by local search after the solve: open further centers while the
        intervals allow them, replace or drop centers, each move kept only when the exact
        private radius gets strictly smaller. Every result of the starts (distinct ones,
        smallest radius first) is refined under one shared budget. The result is never
        worse than without refinement and meets the same constraints.
    max_refine_time : float or None, default=None
        Seconds the refinement may take (None: no limit). A safety bound: a step is only
        begun when the slowest step of its kind so far would still end in time. When it
        stops the search, the result depends on the machine's speed.
    max_refine_candidates : int or "auto", default="auto"
        The number of center lists the refinement evaluates exactly (moves a lower bound
        rules out are not counted): the main limit, which keeps the result deterministic.
        With ``privacy_bound=1`` a list is judged by its covering radius, which is exact
        there and cheap; otherwise by the engine's private assignment, which costs about
        half a solve. "auto" is 10 for ``privacy_bound=1`` and 4 otherwise.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,), dtype int64
        Cluster of every point: the position of its center in ``center_indices_``.
    center_indices_ : ndarray of shape (n_centers_,), dtype int64
        Row positions in X of the centers.
    cluster_centers_ : ndarray of shape (n_centers_, n_features_in_), dtype float64
        The centers' rows of X, as given.
    center_groups_ : ndarray of shape (n_centers_,)
        The group label of every center.
    radius_ : float
        The largest distance from a point to its center, computed in float64 on X.
    n_centers_ : int
        Number of centers; at most ``n_clusters``.
    groups_ : ndarray
        The distinct labels of ``sensitive_features`` in code order (sorted; for a pandas
        categorical, the order of its categories); ``[0]`` for ``None``.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features, when X is a DataFrame with string column names.
    running_time_ : float
        Seconds the engine took.

    Notes
    -----
    The engine computes in single precision. The coordinates are centred (their mean
    removed) in float64 before they are rounded to float32, so what limits the precision
    is the spread of the data: distances are resolved to about 1e-7 times the data's
    extent around its mean. The reported ``radius_`` and everything ``predict``,
    ``transform`` and ``score`` return is computed in float64 on the caller's X. The
    engine squares distances in float32 too: X whose bounding box has a diagonal beyond
    about 1.8e19 is refused with a ValueError.

    While it solves, the engine releases the interpreter lock (other Python threads keep
    running), and Ctrl-C raises KeyboardInterrupt within a fraction of a second, leaving
    the estimator unfitted.

    See Also
    --------
    lomvar.Lomvar : the engine's low-level interface.
    sklearn.cluster.KMeans : clustering without privacy and representation constraints.

    References
    ----------
    .. [1] Rösner, C., Schmidt, M.: Privacy preserving clustering with constraints.
       ICALP 2018.
    .. [2] Kleindessner, M., Awasthi, P., Morgenstern, J.: Fair k-center clustering for
       data summarization. ICML 2019.
    .. [3] Gonzalez, T. F.: Clustering to minimize the maximum intercluster distance.
       Theoretical Computer Science 38 (1985).

    Examples
    --------
    >>> import numpy as np
    >>> from lomvar_ml import RepresentativeKCenter
    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [10.0, 0.0], [10.0, 1.0]])
    >>> groups = np.array(["a", "b", "a", "b"])
    >>> model = RepresentativeKCenter(n_clusters=2, privacy_bound=2,
    ...                               rep_intervals={"a": (1, 1), "b": (1, 1)})
    >>> model.fit(X, sensitive_features=groups).n_centers_
    2
    >>> sorted(model.center_groups_.tolist())
    ['a', 'b']
    >>> model.radius_
    1.0
    """

    def __init__(
        self,
        n_clusters: int = 8,
        *,
        privacy_bound: int = 1,
        rep_intervals: Any = None,
        n_jobs: int | None = None,
        verbose: int = 0,
        n_init: int = 1,
        random_state: Any = None,
        refine: bool = False,
        max_refine_time: float | None = None,
        max_refine_candidates: int | str = "auto",
    ) -> None:
        self.n_clusters = n_clusters
        self.privacy_bound = privacy_bound
        self.rep_intervals = rep_intervals
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.n_init = n_init
        self.random_state = random_state
        self.refine = refine
        self.max_refine_time = max_refine_time
        self.max_refine_candidates = max_refine_candidates

    def _clear_fitted(self) -> None:
        for name in [key for key in vars(self) if key.endswith("_") and not key.startswith("_")]:
            delattr(self, name)

    def fit(self, X: Any, y: Any = None, *, sensitive_features: Any = None) -> RepresentativeKCenter:
        """Compute the clustering.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The points: a numpy array of any numeric dtype, a pandas DataFrame, lists.
            NaN and infinite values are refused.
        y : Ignored
            Not used, present for API consistency.
        sensitive_features : array-like of shape (n_samples,), default=None
            The group label of every point: integers (from any start), strings, bools,
            a pandas Series or categorical, or shape (n_samples, 1). None puts all points
            in one group.

        Returns
        -------
        self : RepresentativeKCenter
            The fitted estimator.

        Raises
        ------
        ParameterError, SensitiveFeaturesError, InvalidProblemError
            For inputs the problem cannot be stated or met with (all ValueErrors).
        KeyboardInterrupt
            On Ctrl-C; the estimator is then unfitted.
        """
        self._clear_fitted()
        try:
            if _is_dask(X):
                from .dask import fit_dask  # type: ignore[import-not-found, unused-ignore]

                fitted: RepresentativeKCenter = fit_dask(
                    self, X, sensitive_features=sensitive_features
                )
                return fitted
            return self._fit_in_memory(X, sensitive_features)
        except BaseException:
            self._clear_fitted()
            raise

    def _fit_in_memory(self, X: Any, sensitive_features: Any) -> RepresentativeKCenter:
        check_parameters(self.get_params(deep=False))
        X64 = _validate_X(self, X, reset=True)
        n = X64.shape[0]
        groups = encode_groups(sensitive_features, n)
        intervals = resolve_intervals(self.rep_intervals, groups, self.n_clusters)
        k, L = int(self.n_clusters), int(self.privacy_bound)
        check_statement(n, k, L, intervals, groups)

        X32, _ = engine_coordinates(X64)
        space = _native.Space(X32, groups.codes)
        message = _native.check_problem(space, k, L, intervals)
        if message is not None:
            raise InvalidProblemError(message)

        verbose = int(self.verbose)
        with shown_for(verbose), ProgressBar(verbose) as bar:
            if verbose:
                logger.debug(
                    "fit: n = %d, d = %d, n_clusters = %d, privacy_bound = %d, groups = %d",
                    n, X64.shape[1], k, L, len(groups.labels),
                )
            try:
                result = _solve_in_memory(
                    space,
                    data=X32,
                    colors=groups.codes,
                    n_clusters=k,
                    privacy_bound=L,
                    intervals=intervals,
                    thread_count=thread_count(self.n_jobs),
                    verbose=verbose,
                    n_init=int(self.n_init),
                    random_state=self.random_state,
                    refine=bool(self.refine),
                    max_refine_time=self.max_refine_time,
                    max_refine_candidates=self.max_refine_candidates,
                    log=engine_log if verbose > 0 else None,
                    progress=bar.callback if verbose > 0 else None,
                )
            except _native.ProblemError as error:
                raise InvalidProblemError(str(error)) from None
            except InternalError as error:
                if str(error).startswith(_NO_NEW_CENTERS):
                    raise InfeasibleProblemError(
                        f"no choice of centers meets rep_intervals: {error}"
                    ) from None
                raise
        self._store(X64, groups, result, verbose)
        return self

    def _store(
        self, X64: np.ndarray, groups: Any, result: Mapping[str, Any], verbose: int
    ) -> None:
        centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.int64)
        labels = np.frombuffer(result["labels"], dtype=np.int64)
        self.labels_ = labels
        self.center_indices_ = centers
        self.cluster_centers_ = X64[centers]
        self.center_groups_ = groups.labels[groups.codes[centers]]
        self.n_centers_ = int(centers.shape[0])
        self.groups_ = groups.labels
        self.radius_ = _radius(X64, self.cluster_centers_, labels)
        self.running_time_ = float(result["running_time"])
        self._n_features_out = self.n_centers_
        if verbose:
            logger.debug(
                "fit: %d centers, radius %.6g (engine, float32: %.6g), %.3f s",
                self.n_centers_, self.radius_, result["radius"], self.running_time_,
            )

    # fit_predict and fit_transform take **fit_params as the scikit-learn mixins they
    # override do (so every call those accept is accepted here) and pass them to fit, which
    # refuses any name but its own with a TypeError.

    def fit_predict(
        self, X: Any, y: Any = None, *, sensitive_features: Any = None, **fit_params: Any
    ) -> np.ndarray:
        """Compute the clustering and return ``labels_`` (the private assignment).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The points.
        y : Ignored
            Not used, present for API consistency.
        sensitive_features : array-like of shape (n_samples,), default=None
            The group label of every point.
        **fit_params : dict
            Further keyword arguments of :meth:`fit` (it has none besides
            ``sensitive_features``: any other name is a TypeError).

        Returns
        -------
        labels : ndarray of shape (n_samples,), dtype int64
            Cluster of every point.
        """
        fitted = self.fit(X, sensitive_features=sensitive_features, **fit_params)
        labels: np.ndarray = fitted.labels_
        return labels

    def fit_transform(
        self, X: Any, y: Any = None, *, sensitive_features: Any = None, **fit_params: Any
    ) -> np.ndarray:
        """Compute the clustering and return the distances of X to the centers.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The points.
        y : Ignored
            Not used, present for API consistency.
        sensitive_features : array-like of shape (n_samples,), default=None
            The group label of every point.
        **fit_params : dict
            Further keyword arguments of :meth:`fit` (it has none besides
            ``sensitive_features``: any other name is a TypeError).

        Returns
        -------
        distances : ndarray of shape (n_samples, n_centers_)
        """
        return self.fit(X, sensitive_features=sensitive_features, **fit_params).transform(X)

    def predict(self, X: Any) -> np.ndarray:
        """The nearest center of every point (ties to the lower cluster index).

        This is not a private assignment: clusters of new points may be smaller than
        ``privacy_bound``. For the points of the fit, use ``labels_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            New points.

        Returns
        -------
        labels : ndarray of shape (n_samples,), dtype int64
            Index of the nearest center.
        """
        nearest: np.ndarray = self.transform(X).argmin(axis=1).astype(np.int64)
        return nearest

    def transform(self, X: Any) -> np.ndarray:
        """Distances of X to the centers, in float64.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points.

        Returns
        -------
        distances : ndarray of shape (n_samples, n_centers_)
            Euclidean distance of every point to every center. For a dask array or
            DataFrame, a lazy dask array with the row chunks of X, computed block by
            block on the workers (``predict`` then returns a lazy dask array of labels,
            ``score`` brings only the resulting number to the client).
        """
        check_is_fitted(self)
        if _is_dask(X):
            # Block by block on the workers: a lazy dask array with the row chunks of X.
            from .dask import transform_dask  # type: ignore[import-not-found, unused-ignore]

            return cast(np.ndarray, transform_dask(self, X))
        X64 = _validate_X(self, X, reset=False)
        return _distances_to(X64, self.cluster_centers_)

    def score(self, X: Any, y: Any = None) -> float:
        """Minus the k-center objective of X: the largest distance to a nearest center.

        Higher is better, as scikit-learn expects of a score. The nearest center is used
        (as in ``predict``), so for the points of the fit this is at least ``-radius_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        score : float
        """
        distances = self.transform(X)
        if _is_dask(distances):
            # Only the largest nearest distance reaches the client.
            return -float(distances.min(axis=1).max().compute())
        return -float(distances.min(axis=1).max()) if distances.size else 0.0
