"""Stubs of lomvar_ml._native, the private engine module of lomvar_ml."""

from collections.abc import Callable, Sequence
from typing import Any, TypedDict, TypeVar, final, overload

from numpy.typing import ArrayLike

class ProblemError(ValueError):
    """A statement the points cannot meet, or a point file the reader refuses, with the
    engine's message."""

class InternalError(RuntimeError):
    """A failure inside the engine: a broken invariant, not a mistake in the input."""

@final
class Space:
    """A colored point set in single precision (a copy of the inputs)."""

    def __new__(cls, data: ArrayLike, colors: ArrayLike) -> Space: ...
    @property
    def n(self) -> int: ...
    @property
    def d(self) -> int: ...
    @property
    def colors(self) -> int: ...

class SolveResult(TypedDict):
    centers: bytearray  # uint64 point indices, in the engine's center order
    center_of: bytearray  # uint64 per point: the point index of its center
    labels: bytearray  # int64 per point: the position of its center in `centers`
    radius: float  # the engine's single-precision radius
    running_time: float  # seconds

def check_problem(
    space: Space, k: int, privacy_bound: int, intervals: Sequence[tuple[int, int]]
) -> str | None: ...
def solve(
    space: Space,
    k: int,
    privacy_bound: int,
    intervals: Sequence[tuple[int, int]],
    *,
    thread_count: int = 0,
    verbose: int = 0,
    phase_2_rerun: bool = True,
    phase_5_gonzalez: bool = False,
    start_point: int = 0,
    log: Callable[[str], object] | None = None,
    progress: Callable[[int, int, str], object] | None = None,
) -> SolveResult: ...
def private_assignment(
    space: Space,
    centers: ArrayLike,
    privacy_bound: int,
    *,
    thread_count: int = 0,
    log: Callable[[str], object] | None = None,
    progress: Callable[[int, int, str], object] | None = None,
) -> tuple[bytearray, float]: ...
def farthest_first(space: Space, count: int, *, thread_count: int = 0) -> bytearray:
    """The first `count` farthest-first points from point 0 (uint64 point indices)."""

def distance_rows(space: Space, points: ArrayLike, *, thread_count: int = 0) -> bytearray:
    """len(points)*n float32 distances, one row per given point (the engine's values)."""

def read_points(path: str | bytes) -> tuple[bytearray, bytearray, int, int]:
    """(coordinates, labels, n, d): n*d float32 values (row-major) and n int64 labels."""
_T = TypeVar("_T")

@overload
def block_distances(points: ArrayLike, centers: ArrayLike, out: None = None) -> bytearray:
    """m*n float32 distances, one row per center, as the engine computes them (into out
    when given, an (m, n) float32 array, which is returned)."""
@overload
def block_distances(points: ArrayLike, centers: ArrayLike, out: _T) -> _T: ...
def type_masks(rows: ArrayLike, threshold: float) -> bytearray:
    """n*W uint64 point types at the threshold (W = ceil(m / 64) words a point)."""
def type_tables(rows: ArrayLike, thresholds: ArrayLike,
                lengths: ArrayLike | None = None) -> list[tuple[bytearray, bytearray]]:
    """Per threshold (distinct types as T*W uint64, their counts as T int64) of the first
    lengths[i] rows (all rows without lengths)."""
def type_flow(types: ArrayLike, counts: ArrayLike, m: int, privacy_bound: int) -> tuple[int, bytearray]:
    """(maximum flow of the type network, uint64 flows of its type-to-center arcs)."""
def assign_labels(rows: ArrayLike, thresholds: ArrayLike, lengths: ArrayLike, types: ArrayLike,
                  type_counts: ArrayLike, offsets: ArrayLike, quota_sums: ArrayLike,
                  labels: bool) -> tuple[bytearray, bytearray]:
    """(P*n int32 labels, empty unless labels; the problems' loads, m int64 each)."""
def nearest_by_color(rows: ArrayLike, colors: ArrayLike,
                     limits: ArrayLike) -> tuple[bytearray, bytearray, bytearray]:
    """(m*gamma int64 counts, int64 positions, float32 distances): per row and color its
    limits[color] nearest points, ascending by (distance, position)."""
def nearest_step(points: ArrayLike, center: ArrayLike, row: ArrayLike, near: ArrayLike,
                 first: bool) -> None:
    """In place: row = distances to the (1, d) center, near = min(near, row) (row if first)."""
def cover_radii(points: ArrayLike, centers: ArrayLike, lists: ArrayLike, lengths: ArrayLike) -> bytearray:
    """2*P float32: per list (covering radius over the points, largest distance)."""
def client_phases(centers: ArrayLike, loads: ArrayLike, privacy_bound: int, intervals: ArrayLike,
                  hood_counts: ArrayLike, hood_points: ArrayLike, hood_colors: ArrayLike,
                  hood_dists: ArrayLike, *, thread_count: int = 0,
                  ) -> tuple[list[tuple[bytearray, bytearray, float, float] | None], bytearray]:
    """The engine's phases 3 and 4 on the prefix clusterings of the centers: (per clustering
    None or (int64 point indices, int64 positions opened for, forrest radius, assignment
    radius), int64 flow problems per clustering)."""
def window_edges(rows: ArrayLike, lows: ArrayLike, highs: ArrayLike, lengths: ArrayLike | None,
                 cap: int) -> list[tuple[int, bytearray, bytearray, bytearray, bytearray]]:
    """Per window (the first lengths[v] rows) the edges strictly inside (lows[v], highs[v]):
    (count, types at low of the points with an edge, points, centers, distances)."""

# The kernels of the local search (search_kernels.cpp).
def nearest_two(
    rows: ArrayLike,
    previous: tuple[int, ArrayLike, ArrayLike, ArrayLike, ArrayLike] | None = None,
    *, in_place: bool = False,
) -> tuple[Any, Any, Any, Any]:
    """(first, second, nearest, runner): n float32, n float32, n int64, n int64 from (m, n)
    float32 rows; with previous = (changed row, first, second, nearest, runner) of the rows
    before one row changed, only the points the new row can change are looked at. Bytearrays,
    or with in_place previous's own four (writable) arrays, updated."""
def point_distances(columns: ArrayLike, points: Sequence[int], *,
                    thread_count: int = 0) -> bytearray:
    """len(points)*n float32 distances from the (d, n) float32 coordinates."""
def cover_moves(columns: ArrayLike, q: int, first: ArrayLike, second: ArrayLike,
                nearest: ArrayLike, m: int, radius: float, *, thread_count: int = 0
                ) -> tuple[bytearray, bytearray, bytearray, bytearray, bytearray]:
    """(row of q, per position the largest kept and fallback distance, how many of each are
    at least the radius): n float32, m float32, m float32, m int64, m int64."""
def swap_in_bound(rows: Sequence[ArrayLike], first: ArrayLike, radius: float, *,
                  thread_count: int = 0) -> tuple[bytearray, bytearray]:
    """(bound, near_tied): n float32 and n uint8 from the far points' rows and first(s)."""
def hall_radii(rows: ArrayLike, privacy_bound: int, q_row: ArrayLike | None = None
               ) -> bytearray:
    """Hall's part of the private radius of the lists one move away from the (m, n) rows:
    m float32 (each center removed) or, with q's row, m + 1 (each swapped for q, q added)."""
def hall_moves(columns: ArrayLike, candidates: Sequence[int], rows: ArrayLike,
               first: ArrayLike, second: ArrayLike, nearest: ArrayLike, privacy_bound: int,
               limit: float, *, thread_count: int = 0) -> bytearray:
    """len(candidates)*(m + 1) float32: per candidate the private radius of each swap toward
    it and of its add (exact where not above limit)."""
def cover_search(columns: ArrayLike, candidates: Sequence[int], allowed: ArrayLike,
                 first: ArrayLike, second: ArrayLike, nearest: ArrayLike, radius: float,
                 at: int, budget: int, *, thread_count: int = 0, row: ArrayLike | None = None
                 ) -> tuple[int, int, int, int, float, int]:
    """(spent, found, index, position, radius, count): the first candidate with a move below
    the key with L = 1 (position -1 the add); found 0 for none, 2 when the budget ended.
    A writable float32 ``row`` of n values receives the found candidate's distances."""
def pair_swaps(columns: ArrayLike, pairs: Sequence[int], centers: Sequence[int],
               colors: ArrayLike, counts: ArrayLike, lower: ArrayLike, upper: ArrayLike,
               first: ArrayLike, second: ArrayLike, third: ArrayLike, nearest: ArrayLike,
               runner: ArrayLike, radius: float, at: int, budget: int, choices: int
               ) -> tuple[int, int, int, int, int, int, float, int]:
    """(spent, found, j1, j2, q1, q2, cover, cover_at): the first pair swap below the key
    with L = 1; found 0 for none, 2 when the budget ended."""
