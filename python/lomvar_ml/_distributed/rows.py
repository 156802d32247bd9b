"""Distance rows kept by each worker between the passes of one fit.

Every pass of the route needs the distances of a block's points to some centers: the
farthest-first centers (farthest-first, the prefix radii, their loads, the
neighborhoods) and the new centers of the final choice (covering radii, their radii,
the labels). Many lists share centers (the prefixes share all of theirs; the final
candidates draw on a few dozen points), so a worker keeps the row of every (block,
center) it computed in a process-wide store and later tasks take it from there.

The rows of farthest-first's centers are kept apart, per block in one (capacity, n)
matrix in center order, so a prefix list of them is a view of its first m rows (no
copy, no fresh allocation: most lists of a fit are such prefixes); other centers' rows
are kept one by one.

Invariants: a stored row is exactly `kernels.distance_matrix(block, [center])`, the
engine's sum, so whether a row comes from the store or is computed afresh never changes
a result; a miss (a new worker, a block moved or recomputed after a fault, an evicted
row) only costs the computation. The store holds at most `limit()` bytes, the least
recently used single rows leave first (a prefix matrix only stops growing at the limit);
a fit drops its rows at its end (`drop`).

Cost: a miss O(n·d) per center; a hit on a prefix nothing, on single rows one copy of
each into the task's (m, n) array.
"""
from __future__ import annotations

import threading
from collections import OrderedDict
from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[Any]

# Share of the worker's memory limit the store may use (or DEFAULT_LIMIT without one).
LIMIT_SHARE = 0.25
DEFAULT_LIMIT = 1 << 30

_lock = threading.Lock()
_rows: OrderedDict[tuple[str, int, bytes], Array] = OrderedDict()
_held = [0]  # bytes in _rows and _prefix
# Per (fit, block offset): (centers (j, d), matrix (capacity, n) whose first j rows are
# the block's rows to those centers, j): farthest-first's centers in their order.
_prefix: dict[tuple[str, int], tuple[Array, Array, int]] = {}


def limit() -> int:
    """Bytes the store may hold on this process."""
    try:
        from distributed import get_worker

        memory = get_worker().memory_manager.memory_limit
    except (ImportError, ValueError, AttributeError):
        memory = None
    return int(memory * LIMIT_SHARE) if memory else DEFAULT_LIMIT


def rows_for(block: dict[str, Any], centers: Array, compute: Any) -> Array:
    """(m, n) float32 distances of the block's points to the centers ((m, d) float32):
    a view of the block's farthest-first rows when the centers are their prefix, else
    stored rows where present and the missing ones from compute(missing centers) at once.
    The result is read-only for the caller."""
    token = block.get("token")
    m, n = centers.shape[0], block["x"].shape[0]
    if token is None or n == 0:
        return np.asarray(compute(centers))
    with _lock:
        prefix = _prefix.get((token, int(block["offset"])))
    if prefix is not None and m <= prefix[2] and np.array_equal(prefix[0][:m], centers):
        return prefix[1][:m]
    keys = [(token, int(block["offset"]), c.tobytes()) for c in centers]
    with _lock:
        found = [_rows.get(key) for key in keys]
        for key, row in zip(keys, found):
            if row is not None:
                _rows.move_to_end(key)
    missing = [j for j, row in enumerate(found) if row is None]
    if len(missing) == m:  # nothing stored: the fresh rows themselves, no copy
        fresh = np.asarray(compute(centers))
        _keep(keys, fresh)
        return fresh
    out = np.empty((m, n), dtype=np.float32)
    for j, row in enumerate(found):
        if row is not None:
            out[j] = row
    if missing:
        fresh = np.asarray(compute(centers[missing]))
        out[missing] = fresh
        _keep([keys[j] for j in missing], fresh)
    return out


def _keep(keys: list[tuple[str, int, bytes]], fresh: Array) -> None:
    """Store single rows (copies), the least recently used leaving beyond the limit."""
    cap = limit()
    with _lock:
        for key, row in zip(keys, fresh):
            if key in _rows or row.nbytes > cap:
                continue
            _rows[key] = row.copy()
            _held[0] += row.nbytes
        while _held[0] > cap and _rows:
            _, old = _rows.popitem(last=False)
            _held[0] -= old.nbytes


def _extend_prefix(key: tuple[str, int], coords: Array, row: Array) -> bool:
    """Row j = len(coords) - 1 of the block's farthest-first matrix, when its rows
    0..j-1 are those of coords[:j] and the store has room; False if not kept."""
    j = coords.shape[0] - 1
    with _lock:
        prefix = _prefix.get(key)
        if prefix is None and j == 0:
            prefix = (np.empty((0, coords.shape[1]), dtype=np.float32),
                      np.empty((0, row.size), dtype=np.float32), 0)
        if prefix is None or prefix[2] != j or not np.array_equal(prefix[0][:j], coords[:j]):
            return False
        known, matrix, _ = prefix
        if j == matrix.shape[0]:  # full: twice the rows (the old ones copied once)
            grown = max(4, 2 * j)
            if _held[0] + (grown - j) * row.nbytes > limit():
                return False
            wider = np.empty((grown, row.size), dtype=np.float32)
            wider[:j] = matrix[:j]
            _held[0] += (grown - j) * row.nbytes
            matrix = wider
        matrix[j] = row
        _prefix[key] = (np.concatenate([known[:j], coords[j:j + 1]]), matrix, j + 1)
    return True


def drop(token: str) -> int:
    """Forget the rows of one fit; returns the bytes released."""
    with _lock:
        gone = [key for key in _rows if key[0] == token]
        freed = 0
        for key in gone:
            freed += _rows.pop(key).nbytes
        _held[0] -= freed
        for fit_block in [fit_block for fit_block in _nearest if fit_block[0] == token]:
            freed += _nearest.pop(fit_block)[1].nbytes
        for fit_block in [fit_block for fit_block in _prefix if fit_block[0] == token]:
            matrix = _prefix.pop(fit_block)[1]
            _held[0] -= matrix.nbytes
            freed += matrix.nbytes
    return freed


def held() -> int:
    """Bytes held by the store of this process."""
    return _held[0]


# The running nearest distances of farthest-first, per (fit, block offset): (j, array),
# the distances of the block's points to the nearest of the centers 0..j. A task that
# finds no state for j - 1 (a new worker, a recomputed block) recomputes it from the
# centers' rows, which gives the same values.
_nearest: dict[tuple[str, int], tuple[int, Array]] = {}


def nearest_after(block: dict[str, Any], coords: Array, rows_of: Any,
                  compute: Any) -> tuple[Array, Array]:
    """(distances to the nearest of the centers coords[0..j], distances to coords[j]);
    rows_of(centers) gives the block's (m, n) rows through the store, compute(centers)
    computes them. The row of coords[j] joins the block's farthest-first matrix."""
    j = coords.shape[0] - 1
    token = block.get("token")
    key = (token or "", int(block["offset"]))
    with _lock:
        state = _nearest.get(key)
        prefix = _prefix.get(key)
    if prefix is not None and prefix[2] > j and np.array_equal(prefix[0][:j + 1], coords):
        col = prefix[1][j]
    else:
        col = np.asarray(compute(coords[j:]))[0]
        if token is not None and not _extend_prefix(key, coords, col):
            _keep([(token, int(block["offset"]), coords[j].tobytes())], col[None, :])
    if state is not None and state[0] == j:
        near = state[1]
    elif state is not None and state[0] == j - 1:
        near = np.minimum(state[1], col)
    else:
        near = np.minimum.reduce(rows_of(coords)) if j > 0 else col.copy()
    if token is not None:
        with _lock:
            _nearest[key] = (j, near)
    return near, col
