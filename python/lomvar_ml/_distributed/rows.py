"""Distance rows (and the radius search's type tables) kept by each worker between the
passes of one fit.

Every pass of the route needs the distances of a block's points to some centers: the
farthest-first centers (farthest-first, the prefix radii, their loads, the
neighborhoods) and the new centers of the final choice (covering radii, their radii,
the labels). Many lists share centers (the prefixes share all of theirs; the final
candidates draw on a few dozen points), so a worker keeps the row of every (block,
center) it computed in a process-wide store and later tasks take it from there.

The rows of farthest-first's centers are kept apart, per block in one (capacity, n)
matrix in center order, so a prefix list of them is a view of its first m rows (no
copy, no fresh allocation: most lists of a fit are such prefixes); other centers' rows
are kept one by one, except that the last other list of each block is kept whole (its
rows not stored again one by one), so the passes that follow on the same list (the final
choice's radius search, the tables and the labels of its assignment) take a view of it
instead of copying its rows together again.

Invariants: a stored row is exactly `kernels.distance_matrix(block, [center])`, the
engine's sum, and a kept type table exactly the block's table of those centers at that
threshold, so whether a row or a table comes from the store or is computed afresh never
changes a result; a miss (a new worker, a block moved or recomputed after a fault, an evicted
row) only costs the computation. The store holds at most `limit()` bytes, the least
recently used single rows leave first (a prefix matrix only stops growing at the limit);
a fit drops its rows at its end (`drop`).

Cost: a miss O(n·d) per center; a hit on a prefix or on the last list nothing, on
single rows one copy of each into the task's (m, n) array.
"""
from __future__ import annotations

import sys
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
# Per (fit, block offset): (centers (m, d), their rows (m, n)), the last other list.
_last: dict[tuple[str, int], tuple[Array, Array]] = {}
# Per (fit, block offset): a retired matrix of rows, memory to write the next fresh rows into.
_spare: dict[tuple[str, int], Array] = {}
# Per (fit, block offset, centers bytes, float32 threshold bytes): the block's sparse type
# table (types, counts) there, as the radius search computed it. The assignment asks for
# the tables at the radii found, which are mostly thresholds the search asked for.
_tables: dict[tuple[str, int, bytes, bytes], tuple[Array, Array]] = {}


def _table_key(block: dict[str, Any], centers: Array, threshold: Any) -> tuple[str, int, bytes, bytes]:
    return (block.get("token") or "", int(block["offset"]),
            np.ascontiguousarray(centers, dtype=np.float32).tobytes(), np.float32(threshold).tobytes())


def keep_table(block: dict[str, Any], centers: Array, threshold: Any, table: tuple[Array, Array]) -> None:
    """Keep the block's type table of the centers at the threshold, where there is room."""
    if block.get("token") is None:
        return
    size = table[0].nbytes + table[1].nbytes
    key = _table_key(block, centers, threshold)
    with _lock:
        if key in _tables or _held[0] + size > limit():
            return
        _tables[key] = table
        _held[0] += size


def table(block: dict[str, Any], centers: Array, threshold: Any) -> tuple[Array, Array] | None:
    """A kept type table of the block (the same values as computed afresh), or None."""
    if block.get("token") is None:
        return None
    with _lock:
        return _tables.get(_table_key(block, centers, threshold))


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
    stored rows where present and the missing ones from compute(missing centers) at once
    (compute(centers, out=matrix) where a matrix of the block no one holds any more can
    take the rows: `_spare_buffer`). The result is read-only for the caller."""
    token = block.get("token")
    m, n = centers.shape[0], block["x"].shape[0]
    if token is None or n == 0:
        return np.asarray(compute(centers))
    with _lock:
        prefix = _prefix.get((token, int(block["offset"])))
    if prefix is not None and m <= prefix[2] and np.array_equal(prefix[0][:m], centers):
        return prefix[1][:m]
    with _lock:
        last = _last.get((token, int(block["offset"])))
    if last is not None and np.array_equal(last[0], centers):
        return last[1]
    keys = [(token, int(block["offset"]), c.tobytes()) for c in centers]
    # Single rows from the store, else from the last list (whose rows are not kept twice).
    in_last = {} if last is None else {c.tobytes(): i for i, c in enumerate(last[0])}
    with _lock:
        found = [_rows.get(key) for key in keys]
        for key, row in zip(keys, found):
            if row is not None:
                _rows.move_to_end(key)
    if last is not None:
        found = [last[1][in_last[key[2]]] if row is None and key[2] in in_last else row
                 for key, row in zip(keys, found)]
    missing = [j for j, row in enumerate(found) if row is None]
    reuse = _spare_buffer((token, int(block["offset"])), m, n)
    if len(missing) == m:  # nothing stored: the fresh rows themselves, no copy
        fresh = np.asarray(compute(centers) if reuse is None else compute(centers, out=reuse))
        if not _keep_last((token, int(block["offset"])), centers, fresh):
            _keep(keys, fresh)
        return fresh
    out = np.empty((m, n), dtype=np.float32) if reuse is None else reuse
    for j, row in enumerate(found):
        if row is not None:
            out[j] = row
    if missing:
        fresh = np.asarray(compute(centers[missing]))
        out[missing] = fresh
        _keep([keys[j] for j in missing], fresh)
    _keep_last((token, int(block["offset"])), centers, out)
    return out


def _exclusive(matrix: Array, held: int) -> bool:
    """Whether nothing but `held` references (the store's and its caller's) holds the
    matrix: no task keeps it or a view of it (a view references its base), so its memory
    may be written again. Where the interpreter cannot tell, never."""
    count = getattr(sys, "getrefcount", None)
    # Beyond `held`: this frame's argument and getrefcount's own.
    return count is not None and matrix.base is None and count(matrix) <= held + 2


def retire_prefix(block: dict[str, Any]) -> None:
    """Farthest-first's rows of the block are not asked for again in this fit (its final
    choice has begun): their matrix becomes the block's spare buffer, where the next
    fresh rows of a list as long are written instead of into new memory (fresh pages
    cost more to fault than the rows to compute). A later request of those rows is a miss."""
    key = (block.get("token") or "", int(block["offset"]))
    with _lock:
        prefix = _prefix.pop(key, None)
        if prefix is not None:
            _spare[key] = prefix[1]


def _spare_buffer(key: tuple[str, int], m: int, n: int) -> Array | None:
    """A (m, n) float32 matrix of the block that no one holds any more, to be written
    again: the spare one (`retire_prefix`), else the block's last list (then dropped from
    the store), or None. Its bytes leave the store's count; they come back with the
    rows written into it."""
    with _lock:
        spare = _spare.get(key)
        if spare is not None and spare.shape == (m, n) and _exclusive(spare, 2):
            del _spare[key]
            _held[0] -= spare.nbytes
            return spare
        last = _last.get(key)
        if last is not None and last[1].shape == (m, n) and _exclusive(last[1], 1):
            del _last[key]
            _held[0] -= last[1].nbytes
            return last[1]
    return None


def _keep_last(key: tuple[str, int], centers: Array, matrix: Array) -> bool:
    """The block's last list (replacing the one before) where the store has room; True
    when kept."""
    with _lock:
        old = _last.pop(key, None)
        if old is not None:
            _held[0] -= old[1].nbytes
        if _held[0] + matrix.nbytes > limit():
            return False
        _last[key] = (centers.copy(), matrix)
        _held[0] += matrix.nbytes
        return True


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


def _prefix_slot(key: tuple[str, int], coords: Array, n: int, capacity: int = 0) -> Array | None:
    """Where row j = len(coords) - 1 of the block's farthest-first matrix goes, when its
    rows 0..j-1 are those of coords[:j] and the store has room (else None). The row
    counts only once `_prefix_commit` says it is written. capacity: the rows the fit
    will ask for (its k), the matrix's size when it is made at j = 0, so that it is
    allocated (and its pages faulted) once per fit instead of at every doubling; 0 where
    unknown (the matrix doubles from four rows)."""
    j = coords.shape[0] - 1
    with _lock:
        prefix = _prefix.get(key)
        if prefix is None and j == 0:
            rows = capacity if 0 < capacity and _held[0] + capacity * 4 * n <= limit() else 0
            _held[0] += rows * 4 * n
            prefix = (np.empty((0, coords.shape[1]), dtype=np.float32), np.empty((rows, n), dtype=np.float32), 0)
            _prefix[key] = prefix
        if prefix is None or prefix[2] != j or not np.array_equal(prefix[0][:j], coords[:j]):
            return None
        known, matrix, _ = prefix
        if j == matrix.shape[0]:  # full: twice the rows (the old ones copied once)
            grown = max(4, 2 * j)
            if _held[0] + (grown - j) * 4 * n > limit():
                return None
            wider = np.empty((grown, n), dtype=np.float32)
            wider[:j] = matrix[:j]
            _held[0] += (grown - j) * 4 * n
            matrix = wider
            _prefix[key] = (known, matrix, j)
        slot: Array = matrix[j]
        return slot


def _prefix_commit(key: tuple[str, int], coords: Array, slot: Array) -> None:
    j = coords.shape[0] - 1
    with _lock:
        prefix = _prefix.get(key)
        if prefix is not None and prefix[2] == j and prefix[1].shape[0] > j and \
                np.shares_memory(prefix[1][j], slot):
            _prefix[key] = (np.concatenate([prefix[0][:j], coords[j:j + 1]]), prefix[1], j + 1)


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
        for table_key in [table_key for table_key in _tables if table_key[0] == token]:
            types, counts = _tables.pop(table_key)
            _held[0] -= types.nbytes + counts.nbytes
            freed += types.nbytes + counts.nbytes
        for fit_block in [fit_block for fit_block in _last if fit_block[0] == token]:
            matrix = _last.pop(fit_block)[1]
            _held[0] -= matrix.nbytes
            freed += matrix.nbytes
        for fit_block in [fit_block for fit_block in _prefix if fit_block[0] == token]:
            matrix = _prefix.pop(fit_block)[1]
            _held[0] -= matrix.nbytes
            freed += matrix.nbytes
        for fit_block in [fit_block for fit_block in _spare if fit_block[0] == token]:
            matrix = _spare.pop(fit_block)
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
                  step: Any, capacity: int = 0) -> tuple[Array, Array]:
    """(distances to the nearest of the centers coords[0..j], distances to coords[j]);
    rows_of(centers) gives the block's (m, n) rows through the store, step(center, row,
    near, first) writes the distances to one center into row and folds them into near
    in place (`_native.nearest_step`). The row of coords[j] joins the block's
    farthest-first matrix; the running distances are updated in place where they are
    those of j - 1 (an update is idempotent, so a repeated pass cannot change them).
    capacity: the fit's k, the farthest-first matrix's rows (`_prefix_slot`)."""
    j = coords.shape[0] - 1
    n = block["x"].shape[0]
    token = block.get("token")
    key = (token or "", int(block["offset"]))
    with _lock:
        state = _nearest.get(key)
        prefix = _prefix.get(key)
    if prefix is not None and prefix[2] > j and np.array_equal(prefix[0][:j + 1], coords):
        col = prefix[1][j]
        if state is not None and state[0] == j:
            return state[1], col
        near = np.minimum(state[1], col) if state is not None and state[0] == j - 1 else None
    else:
        slot = _prefix_slot(key, coords, n, capacity) if token is not None else None
        col = slot if slot is not None else np.empty(n, dtype=np.float32)
        if state is not None and state[0] == j - 1:
            near = state[1]
            step(coords[j:], col, near, False)
        else:
            near = None
            step(coords[j:], col, np.empty(n, dtype=np.float32), True)
        if slot is not None:
            _prefix_commit(key, coords, slot)
        elif token is not None:
            _keep([(token, int(block["offset"]), coords[j].tobytes())], col[None, :])
        if state is not None and state[0] == j:
            return state[1], col
    if near is None:
        near = np.minimum.reduce(rows_of(coords)) if j > 0 else col.copy()
    if token is not None:
        with _lock:
            _nearest[key] = (j, near)
    return near, col
