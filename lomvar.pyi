"""Type stubs of the extension module lomvar."""

from collections.abc import Sequence
from typing import Any, Protocol, SupportsIndex, final, type_check_only

__all__ = ["Lomvar"]

# The exceptions the module raises. Each class is made the first time it is raised and is
# not an attribute of the module: `lomvar.InvalidClusteringProblemError` and
# `from lomvar import ...` fail at run time. They are declared here, marked
# @type_check_only and kept out of __all__, so that type checkers know them for
# annotations (pyright also reports any run-time use, such as an `except` clause, as an
# error). At run time catch the three user errors as `Exception` and tell them apart by
# `type(error).__name__`; their `__module__` is "m".

@type_check_only
class InvalidClusteringProblemError(Exception):
    """An invalid problem or a problem the points cannot meet (run-time class
    m.InvalidClusteringProblemError; not importable)."""

@type_check_only
class ClusteringMissingError(Exception):
    """A result was read before one was computed (run-time class
    m.ClusteringMissingError; not importable)."""

@type_check_only
class DimensionMismatchError(Exception):
    """plot2d was asked for a dimension the points do not have (run-time class
    m.DimensionMismatchError; not importable)."""

@type_check_only
class InternalError(BaseException):
    """A failure inside the engine, reported on standard error first (run-time class
    lomvar.InternalError, derived from BaseException so that `except Exception` does not
    hide it; not importable)."""

_Count = SupportsIndex

class _SequenceLike(Protocol):
    """Lists, tuples, numpy arrays and anything else with a length and integer indexing."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...

# Rows of numbers (data) and sequences of counts (colors, centers).
_Rows = _SequenceLike
_Counts = _SequenceLike

@final
class Lomvar:
    def __new__(
        cls,
        k: _Count,
        privacy_bound: _Count = 1,
        rep_intervals: Sequence[tuple[_Count, _Count]] = [],
    ) -> Lomvar: ...
    def set_problem_parameters(
        self,
        k: _Count,
        privacy_bound: _Count,
        rep_intervals: Sequence[tuple[_Count, _Count]],
    ) -> None: ...
    @property
    def k(self) -> int: ...
    @k.setter
    def k(self, value: _Count) -> None: ...
    @property
    def privacy_bound(self) -> int: ...
    @privacy_bound.setter
    def privacy_bound(self, value: _Count) -> None: ...
    @property
    def rep_intervals(self) -> list[tuple[int, int]]: ...
    @rep_intervals.setter
    def rep_intervals(self, value: Sequence[tuple[_Count, _Count]]) -> None: ...
    @property
    def data(self) -> list[list[float]]: ...
    @property
    def colors(self) -> list[int]: ...
    def insert(self, data: _Rows, colors: _Counts) -> None:
        """Input:
        Input: 2d-Array. An array of Datapoints, which are an array of dimension-many floats
        (Value).
        A 1d-Array containing a color-label for each datapoint.

        Creates a MetricSpace with colors.
        Use execute() to compute a clustering."""
    def fit(
        self,
        data: _Rows,
        colors: _Counts,
        *,
        verbose: _Count = 1,
        thread_count: _Count = 0,
        phase_2_rerun: bool = True,
        phase_5_gonzalez: bool = False,
    ) -> None:
        """Executes the algorithm.

        # Input:
        * 2d-Array. An array of Datapoints, which are an array of dimension-many floats
        (Value).
        * A 1d-Array containing a color-label for each datapoint.

        # Optional input as keyword-arguments:
        * verbose = 1 (0: silent, 1: brief, 2: verbose)
        * thread_count = #cores (specifying the number of threads used for phase 4 and 5)
        * phase_2_rerun = True (boolean to indicate whether phase 2 is rerun at the end in order to
        obtain the optimal privacy-conserving assignment for the computed centers.)
        * phase_5_gonzalez = False: determining whether a colored-based gonzalez is run during
        phase 5. This heuristics causes the final centers to be more spread within the same cluster.

        First creates a MetricSpace. Then executes the algorithm. Output are saved into the model
        and can be accessed via model.centers or model.labels."""
    def compute_clustering(
        self,
        *,
        verbose: _Count = 1,
        thread_count: _Count = 0,
        phase_2_rerun: bool = True,
        phase_5_gonzalez: bool = False,
    ) -> None:
        """Executes the algorithm. Space (created from datapoints and colors) must be set beforehand.

        # Optional input as keyword-arguments:
        * verbose = 1 (0: silent, 1: brief, 2: verbose)
        * thread_count = #cores (specifying the number of threads used for phase 4 and 5)
        * phase_2_rerun = True (boolean to indicate whether phase 2 is rerun at the end in order to
        obtain the optimal privacy-conserving assignment for the computed centers.)
        * phase_5_gonzalez = False: determining whether a colored-based gonzalez is run during
        phase 5. This heuristics causes the final centers to be more spread within the same cluster."""
    @property
    def centers(self) -> list[int]:
        """Returns a list of point-indices. The point corresponding to centers[i] is hence,
        X[centers[i]]. All points assigned to this center have the label i."""
    @property
    def cluster_labels(self) -> list[int | None]:
        """Returns the cluster index (0,1,2..,m) for each point. If a point is not assignet use None instead."""
    @property
    def assignment(self) -> list[int | None]:
        """Returns the center (in form of a point index) for each point. If a point is not assignet use None instead."""
    @property
    def number_of_centers(self) -> int:
        """Returns the number of centers."""
    @property
    def radius(self) -> float:
        """Return the radius of the current cluster."""
    @property
    def running_time(self) -> float:
        """Return as float specifying the running time of the computation in sec."""
    def save_clustering_to_file(self, file_path: str) -> None:
        """Saves clusterig in txt-file. One line for each cluster."""
    def load_space_from_file(
        self, file_path: str, *, expected: _Count = 1000, verbose: _Count = 1
    ) -> None:
        """Load points and colours from txt-file.
        Input: file_path to txt-file in which each line represents one point: first the position as
        float, last entry is the color label as int. Values are separated by ',' (no comma at the
        end)
        Optional: expected can be set to the expected number of points to speed up the process.
        (Default: 1000).
        Optional: verbose = 1 (0: silent, 1: brief, 2: verbose)"""
    def plot2d(self, *, x_dim: _Count = 0, y_dim: _Count = 1) -> None:
        """Plot the clustering into the 2d-plane. Matplotlib must be installed.
        Optional: Specify the dimension for the x- and y-axes via x_dim and y_dim.
        Default is x_dim = 0, y_dim = 1."""
    def private_assignment_by_centers(
        self, centers: _Counts, *, thread_count: _Count = 0
    ) -> None:
        """Computes a private assignment for the given list of centers (by point idx).
        Needs data to be assigned to the model and a clustering problem.
        Ignores the color data, as well as, k and rep_intervals and only uses data and
        privacy_bound.
        The assignment can be accessed by model.assignment and the radius via model.radius.
        Note that this does not compute a lomvar clustering."""
