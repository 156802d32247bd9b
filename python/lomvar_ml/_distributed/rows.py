"""Distance rows kept by each worker between the passes of one fit.

Every pass of the route needs the distances of a block's points to some centers: the
farthest-first centers (farthest-first, the prefix radii, their loads, the
neighborhoods) and the new centers of the final choice (covering radii, their radii,
the labels). Many lists share centers (the prefixes share all of theirs; the final
candidates draw on a few dozen points), so a worker keeps the row of every (block,
center) it computed in a process-wide store and later tasks take it from there.

Invariants: a stored row is exactly `kernels.distance_matrix(block, [center])`, the
engine's sum, so whether a row comes from the store or is computed afresh never changes
a result; a miss (a new worker, a block moved or recomputed after a fault, an evicted
row) only costs the computation. The store holds at most `limit()` bytes, the least
recently used rows leave first; a fit drops its rows at its end (`drop`).

Cost: a miss O(n·d) per center, a hit one copy of the row into the task's (m, n) array.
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
_held = [0]  # bytes in _rows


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
    stored rows where present, the missing ones from compute(missing centers) at once."""
    token = block.get("token")
    m, n = centers.shape[0], block["x"].shape[0]
    if token is None or n == 0:
        return np.asarray(compute(centers))
    keys = [(token, int(block["offset"]), c.tobytes()) for c in centers]
    out = np.empty((m, n), dtype=np.float32)
    missing = []
    with _lock:
        for j, key in enumerate(keys):
            row = _rows.get(key)
            if row is None:
                missing.append(j)
            else:
                _rows.move_to_end(key)
                out[j] = row
    if not missing:
        return out
    fresh = np.asarray(compute(centers[missing]))
    out[missing] = fresh
    cap = limit()
    with _lock:
        for t, j in enumerate(missing):
            if keys[j] in _rows or fresh[t].nbytes > cap:
                continue
            _rows[keys[j]] = fresh[t].copy()
            _held[0] += fresh[t].nbytes
        while _held[0] > cap and _rows:
            _, old = _rows.popitem(last=False)
            _held[0] -= old.nbytes
    return out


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
    return freed


def held() -> int:
    """Bytes held by the store of this process."""
    return _held[0]


# The running nearest distances of farthest-first, per (fit, block offset): (j, array),
# the distances of the block's points to the nearest of the centers 0..j. A task that
# finds no state for j - 1 (a new worker, a recomputed block) recomputes it from the
# centers' rows, which gives the same values.
_nearest: dict[tuple[str, int], tuple[int, Array]] = {}


def nearest_after(block: dict[str, Any], coords: Array, rows_of: Any) -> tuple[Array, Array]:
    """(distances to the nearest of the centers coords[0..j], distances to coords[j]);
    rows_of(centers) gives the block's (m, n) rows."""
    j = coords.shape[0] - 1
    key = (block.get("token") or "", int(block["offset"]))
    with _lock:
        state = _nearest.get(key)
    col = rows_of(coords[j:])[0]
    if state is not None and state[0] == j:
        near = state[1]
    elif state is not None and state[0] == j - 1:
        near = np.minimum(state[1], col)
    else:
        near = np.minimum.reduce(rows_of(coords)) if j > 0 else col.copy()
    if block.get("token") is not None:
        with _lock:
            _nearest[key] = (j, near)
    return near, col
