"""The scikit-learn estimator :class:`RepresentativeKCenter`."""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Mapping
from types import FrameType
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
from ._bounds import certify, gap
from ._logging import ProgressBar, engine_log, logger, shown_for
from ._validation import (
    check_parameters,
    check_statement,
    cluster_count,
    encode_groups,
    engine_coordinates,
    resolve_intervals,
    split_sensitive_columns,
    thread_count,
)
from ._version import __version__
from .errors import (
    IgnoredTargetWarning,
    InconsistentVersionWarning,
    InfeasibleProblemError,
    InternalError,
    InvalidProblemError,
    ParameterError,
)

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


# Fitted attributes whose names do not end in "_" (the public ones all do).
_PRIVATE_FITTED = ("_n_features_out", "_dask_result", "_sensitive_columns")


def _is_fitted_name(name: str) -> bool:
    return (name.endswith("_") and not name.startswith("_")) or name in _PRIVATE_FITTED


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


def _counted(sample_weight: Any, n: int) -> np.ndarray:
    """The mask of the points whose weight is positive; refuses weights that are not
    one finite non-negative number per point."""
    try:
        weights = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError):
        raise ParameterError(
            f"sample_weight must be numbers, got {type(sample_weight).__name__}"
        ) from None
    if weights.shape != (n,):
        raise ParameterError(
            f"sample_weight must have shape ({n},), one weight per point, got {weights.shape}"
        )
    if not np.all(np.isfinite(weights)) or np.any(weights < 0):
        raise ParameterError("sample_weight must be finite and non-negative")
    mask: np.ndarray = weights > 0
    return mask


_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _caller_stacklevel() -> int:
    """The `stacklevel` of a warning that points at the user's call: the first frame outside
    this package and scikit-learn's set_output wrapper."""
    level = 1
    frame: FrameType | None = sys._getframe(1)
    while frame is not None and (
        frame.f_code.co_filename.startswith(_PACKAGE)
        or frame.f_code.co_filename.endswith(os.path.join("utils", "_set_output.py"))
    ):
        level, frame = level + 1, frame.f_back
    return level


def _refuse_fit_params(fit_params: Mapping[str, Any]) -> None:
    """fit takes no keyword argument but sensitive_features: the TypeError Python gives."""
    for name in fit_params:
        raise TypeError(f"RepresentativeKCenter.fit() got an unexpected keyword argument {name!r}")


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
    are, and ``labels_`` numbers the clusters 0..n_centers_-1. Upper bounds of the
    intervals that admit fewer centers than ``n_clusters`` lower the maximum to their sum
    (each capped by its group's number of points), which the log says at INFO with
    ``verbose`` >= 1. Lower bounds that add up to ``n_clusters`` give exactly
    ``n_clusters`` centers.

    Parameters
    ----------
    n_clusters : int, default=8
        The largest number of centers (k).
    privacy_bound : int, default=1
        The smallest number of points every center serves (L).
    rep_intervals : dict, sequence of pairs or None, default=None
        The representation constraints: a dict ``{label: (a, b)}`` (groups absent from
        it are unconstrained), or one pair per group in the order of ``groups_`` (the
        sorted labels). With several sensitive features the labels are tuples, such as
        ``{("f", "b"): (1, 2)}``. Labels that do not occur in ``sensitive_features`` are
        an error; bounds are ints 0 <= a <= b < 2**64.
    n_jobs : int or None, default=None
        Threads of the engine: None or -1 for every available CPU, -2 for all but one,
        and so on; more than four per available CPU are not used. The result is the same
        for every value.
    verbose : {0, 1, 2}, default=0
        0 is quiet; 1 logs the engine's brief log to the logger ``"lomvar_ml"`` at INFO
        and shows a progress bar when tqdm is installed; 2 logs the detailed log, and the
        steps at DEBUG. Nothing is ever written to standard output.
    n_init : int, default=1
        Number of farthest-first starts (the smallest radius is kept, ties to the earlier
        start). With 1, the first point is the start and the result is that of
        ``lomvar.Lomvar``; the other starts are distinct points drawn from
        ``random_state``. Up to ``n_jobs`` runs (at most four per available CPU; two per
        CPU when ``n_jobs`` covers every available CPU) go side by side, each with two
        engine threads (one of them mostly waits) and its own working memory.
    random_state : int, RandomState instance or None, default=None
        Chooses the starts when ``n_init > 1``. With an int the result is the same on
        every call and for every ``n_jobs``.
    refine : bool, default=False
        Improve the result by local search after the solve. Where fewer than
        ``n_clusters`` centers came back and the intervals allow more, further centers
        open first when that lowers the radius; then adds, swaps (every point a possible
        new center, most ruled out by a cheap bound), removals and swaps of two centers at
        once, each kept only when the exact private radius gets smaller, or stays the
        same with fewer points at it. Every distinct result of the starts is refined with
        its own budget (on large problems the best three and the first start's). The
        result is never worse than without refinement and meets the same constraints.
    max_refine_time : float or None, default=None
        Seconds the refinement may take (None: no limit). A safety bound: a step is only
        begun when the slowest step of its kind so far would still end in time. When it
        stops the search, the result depends on the machine's speed.
    max_refine_candidates : int or "auto", default="auto"
        The exact evaluations each refined start may make: the main limit, which keeps
        the result deterministic. With ``privacy_bound=1`` one evaluation judges every
        move toward one candidate center by its covering radius, which is exact there and
        costs O(n·d); otherwise one is the engine's private assignment of one center list,
        about half a solve (moves a lower bound rules out cost none). "auto" is
        40 + 4·n_clusters for ``privacy_bound=1`` and 6 otherwise.
    solver : {"pipeline", "exact"}, default="pipeline"
        "pipeline" is the engine (with ``n_init`` and ``refine``). "exact" starts from the
        pipeline's result and searches for the optimal radius with 0-1 programs on the
        HiGHS solver (``pip install "lomvar[exact]"``; an ImportError names it when it is
        missing), proving it (``gap_ == 1``) where it can: for at most 4000 points, and in
        practice up to a few hundred to a few thousand depending on k and
        ``privacy_bound``. It never returns a worse result than the pipeline. Not for dask
        collections.
    max_exact_time : float or None, default=60.0
        Seconds the exact search may take (None: no limit). When it runs out, the best
        solution found comes back with its proven ``gap_`` and a ConvergenceWarning says
        so.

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
        categorical, the order of its categories); ``[0]`` for ``None``. For several
        sensitive features, an object array of tuples, one per combination that occurs,
        in the order of the first column's labels, then the second's, and so on.
    n_features_in_ : int
        Number of features seen during fit (without sensitive columns named by
        ``sensitive_features``).
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features, when X is a DataFrame with string column names.
    running_time_ : float
        Seconds the engine took.
    lower_bound_ : float
        A proven lower bound on the optimal radius of the problem as stated (privacy and
        intervals included), for distances computed as ``radius_`` is: the best of a
        packing bound (farthest-first over one more point than the most centers any
        solution can have), a privacy bound (a point's center must serve
        ``privacy_bound`` points within the radius) and a bound for rare groups that
        must have a center. It costs a bounded number of passes over X. With
        ``solver="exact"`` it is what the search proved, ``radius_`` when optimal.
    gap_ : float
        ``radius_ / lower_bound_``, at least 1: the result is at most this factor above
        the optimum. 1 when the result is proved optimal (or both are 0), inf when the
        bound is 0 and the radius is not.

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
    the estimator unfitted. A fit publishes its fitted attributes all at once when it
    succeeds, so threads that share one estimator see either the previous fit or the new
    one; ``vars(model)`` taken once holds one fit's attributes together.

    ``predict``, ``transform`` and ``score`` work under ``set_output(transform="pandas")``
    (``transform`` then returns a DataFrame, ``predict`` the labels as an array).

    A pickle stores the version of lomvar_ml that made it; unpickling it with another
    version warns with an ``InconsistentVersionWarning``. Load pickles only from trusted
    sources: unpickling runs code the pickle names.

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
        solver: str = "pipeline",
        max_exact_time: float | None = 60.0,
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
        self.solver = solver
        self.max_exact_time = max_exact_time

    # -- one fit, published at once --------------------------------------------------------
    #
    # A fit works on a fresh instance with this one's parameters and settings and, when it
    # succeeds, replaces this instance's attribute dict with one holding the new fitted
    # attributes: one assignment, so a reader on another thread sees every attribute of the
    # old fit or every attribute of the new one, never a mix and never a gap. A fit that fails
    # publishes a dict without fitted attributes. The methods that read a fit (transform,
    # predict, score) take the dict once and read only it.

    def _unfitted_state(self) -> dict[str, Any]:
        return {key: value for key, value in vars(self).items() if not _is_fitted_name(key)}

    def _publish(self, fitted: Mapping[str, Any]) -> dict[str, Any]:
        state = self._unfitted_state()
        state.update(fitted)
        self.__dict__ = state
        return state

    def _fitted(self, state: dict[str, Any] | None = None) -> RepresentativeKCenter:
        """An instance sharing `state` (by default this one's attributes as they are now)."""
        view = object.__new__(type(self))
        view.__dict__ = self.__dict__ if state is None else state
        check_is_fitted(view)
        return view

    def _fit_state(self, X: Any, y: Any, sensitive_features: Any) -> dict[str, Any]:
        """Fit, publish and return the attribute dict this fit published."""
        if y is not None and sensitive_features is None:
            warnings.warn(
                "fit got y but no sensitive_features: y is ignored (the estimator is "
                "unsupervised) and all points form one group; pass the group labels as "
                "fit(X, sensitive_features=...)",
                IgnoredTargetWarning,
                stacklevel=_caller_stacklevel(),
            )
        unfitted = self._unfitted_state()
        work = object.__new__(type(self))
        work.__dict__.update(unfitted)
        try:
            if _is_dask(X):
                if self.solver == "exact":
                    raise ParameterError('solver="exact" needs X in memory, not a dask collection')
                from .dask import fit_dask  # type: ignore[import-not-found, unused-ignore]

                fit_dask(work, X, sensitive_features=sensitive_features)
            else:
                work._fit_in_memory(X, sensitive_features)
        except BaseException:
            self._publish({})
            raise
        return self._publish(
            {key: value for key, value in vars(work).items()
             if _is_fitted_name(key) or key not in unfitted}
        )

    def fit(self, X: Any, y: Any = None, *, sensitive_features: Any = None) -> RepresentativeKCenter:
        """Compute the clustering.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The points: a numpy array of any numeric dtype, a pandas DataFrame, lists.
            NaN and infinite values are refused.
        y : Ignored
            Not used, present for API consistency. Given without ``sensitive_features``
            it raises an :class:`~lomvar_ml.IgnoredTargetWarning`: the groups go to
            ``sensitive_features``.
        sensitive_features : array-like, column name(s) or None, default=None
            The group label of every point: integers (from any start), strings, bools,
            a pandas Series or categorical, or shape (n_samples, 1). Several sensitive
            features (a DataFrame or an array of shape (n_samples, m)) are their
            intersection: one group per combination of values that occurs, labelled by
            the tuple of its values in column order. For a pandas X, a column name or a
            list of column names takes those columns as the labels and drops them from
            the features (``feature_names_in_`` lacks them; ``transform`` and ``predict``
            drop them too when given). None puts all points in one group.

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

        Notes
        -----
        The fitted attributes appear all at once when the fit succeeds: while it runs,
        other threads see the previous fit's attributes (or none), never a mix of two.
        """
        self._fit_state(X, y, sensitive_features)
        return self

    def _fit_in_memory(self, X: Any, sensitive_features: Any) -> None:
        """Fit this (fresh) instance on points in memory."""
        check_parameters(self.get_params(deep=False))
        X, sensitive_features, columns = split_sensitive_columns(X, sensitive_features)
        X64 = _validate_X(self, X, reset=True)
        n = X64.shape[0]
        if self.solver == "exact":
            from ._exact import check_exact

            check_exact(n)
        groups = encode_groups(sensitive_features, n)
        intervals = resolve_intervals(self.rep_intervals, groups, self.n_clusters)
        # n_clusters is a maximum: upper bounds that admit fewer centers ask for fewer.
        k, L = cluster_count(self.n_clusters, intervals, groups), int(self.privacy_bound)
        check_statement(n, int(self.n_clusters), L, intervals, groups, centers=k)

        X32, _ = engine_coordinates(X64)
        space = _native.Space(X32, groups.codes)
        message = _native.check_problem(space, k, L, intervals)
        if message is not None:
            raise InvalidProblemError(message)

        verbose = int(self.verbose)
        with shown_for(verbose), ProgressBar(verbose) as bar:
            if verbose and k < self.n_clusters:
                logger.info(
                    "n_clusters = %d, but the upper bounds of rep_intervals (each capped by "
                    "its group's number of points) admit at most %d centers: solving for "
                    "at most %d", self.n_clusters, k, k,
                )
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
            certified = certify(X64, groups.codes, k, L, intervals, result, space=space,
                                data=X32, thread_count=thread_count(self.n_jobs),
                                solver=self.solver, max_exact_time=self.max_exact_time,
                                verbose=verbose)
            self._store(X64, groups, certified.result, verbose)
            self.lower_bound_ = (self.radius_ if certified.optimal
                                 else min(certified.lower_bound.value, self.radius_))
            self.gap_ = 1.0 if certified.optimal else gap(self.radius_, self.lower_bound_)
            if verbose:
                logger.info("fit: radius %.6g, lower bound %.6g, gap %.4g%s", self.radius_,
                            self.lower_bound_, self.gap_,
                            " (proved optimal)" if certified.optimal else "")
        if columns is not None:
            self._sensitive_columns = columns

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
        _refuse_fit_params(fit_params)
        labels: np.ndarray = self._fit_state(X, y, sensitive_features)["labels_"]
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
        _refuse_fit_params(fit_params)
        state = self._fit_state(X, y, sensitive_features)
        return self._distances(X, state)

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
        # The distances as computed, not as set_output would wrap them for transform.
        nearest: np.ndarray = self._distances(X).argmin(axis=1).astype(np.int64)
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
        return self._distances(X)

    def _distances(self, X: Any, state: dict[str, Any] | None = None) -> np.ndarray:
        """What `transform` returns, from one fit's attributes (`state`, or the current)."""
        fitted = self._fitted(state)
        if _is_dask(X):
            # Block by block on the workers: a lazy dask array with the row chunks of X.
            from .dask import transform_dask  # type: ignore[import-not-found, unused-ignore]

            return cast(np.ndarray, transform_dask(fitted, X))
        columns = getattr(fitted, "_sensitive_columns", None)
        if columns is not None and hasattr(X, "columns") and set(columns) <= set(X.columns):
            X = X.drop(columns=columns)  # the sensitive columns of the fit are no features
        X64 = _validate_X(fitted, X, reset=False)
        return _distances_to(X64, fitted.cluster_centers_)

    def score(self, X: Any, y: Any = None, sample_weight: Any = None) -> float:
        """Minus the k-center objective of X: the largest distance to a nearest center.

        Higher is better, as scikit-learn expects of a score. The nearest center is used
        (as in ``predict``), so for the points of the fit this is at least ``-radius_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Points.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights: points of weight 0 do not count; any positive weight
            counts the point fully (the objective is a maximum, not a sum). Accepted so that
            a Pipeline ending in this estimator can be scored with metadata routing on.

        Returns
        -------
        score : float
        """
        distances = self._distances(X)
        if _is_dask(distances):
            if sample_weight is not None:
                raise ParameterError("sample_weight is not supported for dask input")
            # Only the largest nearest distance reaches the client.
            return -float(distances.min(axis=1).max().compute())
        nearest = np.asarray(distances).min(axis=1) if distances.size else np.zeros(0)
        if sample_weight is not None:
            nearest = nearest[_counted(sample_weight, nearest.shape[0])]
        return -float(nearest.max()) if nearest.size else 0.0

    # -- pickles -----------------------------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = dict(cast(Mapping[str, Any], super().__getstate__()))
        state["_lomvar_ml_version"] = __version__
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        version = state.pop("_lomvar_ml_version", "unknown")
        if version != __version__:
            warnings.warn(
                InconsistentVersionWarning(
                    estimator_name=type(self).__name__,
                    original_version=version,
                    current_version=__version__,
                ),
                stacklevel=2,
            )
        super().__setstate__(state)
