"""Per-chunk work of the distributed route: functions that run on the workers.

Every function here takes one block of points (and what was computed for it before) and
returns either a new per-point array of the same block (kept on the worker) or a summary
whose size does not depend on the number of points: a farthest-point candidate, a table
of point types, a list of the few edges inside a distance window, the nearest points of
each color. The merge functions combine two summaries of the same kind; the driver
applies them along a tree, so the client only ever receives the root.

The arithmetic over the points runs in `lomvar_ml._native` (the engine's blocked
distance kernel and the type tables), with numpy around it. Distances are bit-identical
to the engine's: the single-precision sum of the squared coordinate differences in
coordinate order, then the single-precision square root. A point's *type* at a
threshold r, for a list of m centers, is the bit set of the centers within distance r of
it: bit j for the j-th center of the list, in W = ceil(m / 64) 64-bit words. A type
array holds one type per entry: uint64 for m <= 64, else a numpy void of 8·W bytes
(bit j in word j // 64); both sort with the empty type first, and every order, search
and merge of types uses numpy's sort of that dtype.
"""
from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _native
from . import rows as stored_rows

Array = NDArray[Any]
Block = dict[str, Any]  # "x": (n, d) float32 coordinates, "colors": int32, "offset": int,
# "token": the fit's name for its blocks (the key of their stored distance rows)
Sparse = tuple[Array, Array]
Table = tuple[Any, ...]  # ("s", types, counts) or ("d", counts of all 2^m types)
Farthest = tuple[Any, ...]  # (distance, global index, coordinates, color, largest distance)
Near = dict[tuple[int, int], tuple[Any, ...]]

# A chunk reports its types as (type, count) pairs up to this many distinct types; above
# it, and for at most DENSE_BITS centers, it reports the table of all 2^m counts instead,
# whose size depends on m alone, when that is the smaller. See `_bounded`.
TYPE_CAP = 65_536
DENSE_BITS = 22


class TooManyTypesError(ValueError):
    """More distinct point types than a bounded summary can hold (m above DENSE_BITS)."""


def words(m: int) -> int:
    """64-bit words of a type of m centers."""
    return max(1, -(-m // 64))


def type_dtype(m: int) -> np.dtype[Any]:
    return np.dtype(np.uint64) if m <= 64 else np.dtype((np.void, 8 * words(m)))


def as_types(buffer: Any, m: int) -> Array:
    """A type array from native bytes (or a (T, W) uint64 array) of types of m centers."""
    flat = np.frombuffer(buffer, dtype=np.uint64) if not isinstance(buffer, np.ndarray) else buffer
    return np.ascontiguousarray(flat).reshape(-1).view(type_dtype(m))


def type_words(types: Array, m: int) -> Array:
    """(T, W) uint64 words of a type array."""
    return np.ascontiguousarray(types).view(np.uint64).reshape(-1, words(m))


def type_bits(types: Array, m: int) -> Array:
    """(T, m) bool: center j in type t."""
    w = type_words(types, m)
    j = np.arange(m)
    return ((w[:, j // 64] >> (j % 64).astype(np.uint64)) & np.uint64(1)).astype(bool)


def is_empty_type(types: Array) -> bool:
    """True when the first entry is the empty type (sorted arrays hold it first)."""
    return bool(types.size) and not np.ascontiguousarray(types[:1]).view(np.uint8).any()


def make_block(x: Any, colors: Any, offset: int, shift: Array, token: str | None = None,
               rows: tuple[int, int] | None = None) -> Block:
    """The engine's coordinates of one block: (x - shift) rounded to float32, row-major;
    rows = (a, b) takes the rows [a, b) of the chunk only (offset is the chunk's)."""
    x = np.asarray(x)
    colors = np.asarray(colors).ravel()
    if rows is not None:
        x, colors, offset = x[rows[0]:rows[1]], colors[rows[0]:rows[1]], offset + rows[0]
    if x.dtype == np.float32 and not np.any(shift) and not np.signbit(shift).any():
        coords = np.array(x, dtype=np.float32, order="C")  # x - (+0) is x itself, bit for bit
    else:
        coords = np.ascontiguousarray(np.asarray(x, dtype=np.float64) - shift, dtype=np.float32)
    return {"x": coords, "colors": np.asarray(colors, dtype=np.int32), "offset": int(offset),
            "token": token}


def sample_info(block: Block, stride: int) -> tuple[Array, tuple[int, int, int]]:
    """The block's sample rows (`sample_rows`) and its `block_info`, in one visit."""
    return sample_rows(block, stride), block_info(block)


def block_info(block: Block) -> tuple[int, int, int]:
    """(number of points, largest color label, smallest color label) of a block."""
    c = block["colors"]
    if c.size == 0:
        return (0, -1, 0)
    return (int(c.size), int(c.max()), int(c.min()))


def merge_info(a: tuple[int, int, int], b: tuple[int, int, int]) -> tuple[int, int, int]:
    return (a[0] + b[0], max(a[1], b[1]), min(a[2], b[2]))


def distance_matrix(x: Array, centers: Any, out: Array | None = None) -> Array:
    """(m, n) float32 distances of the n rows of x to the m centers, as the engine sums
    them (written into out, an (m, n) float32 array, when given)."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    centers = np.ascontiguousarray(centers, dtype=np.float32).reshape(-1, x.shape[1])
    if out is None:
        out = np.empty((centers.shape[0], x.shape[0]), dtype=np.float32)
    written: Array = _native.block_distances(x, centers, out)
    return written


def distances(x: Array, center: Any) -> Array:
    """Single-precision distances of every row of x to one center, as the engine sums them."""
    row: Array = distance_matrix(x, np.asarray(center, dtype=np.float32)[None, :])[0]
    return row


def distance_rows(block: Block, centers: Any) -> Array:
    """(m, n) float32 distances of the block's points to the given centers (stored rows
    where the worker holds them)."""
    centers = np.asarray(centers, dtype=np.float32).reshape(-1, block["x"].shape[1])
    return stored_rows.rows_for(block, centers, lambda c, out=None: distance_matrix(block["x"], c, out))


def points(block: Block, local: Array) -> Array:
    """(len(local), d) coordinates of some points of the block."""
    x: Array = block["x"]
    return x[local].copy()


def row(block: Block, local: int) -> tuple[Array, int]:
    """Coordinates and color of one point of the block."""
    return block["x"][local].copy(), int(block["colors"][local])


# ---- farthest-first ---------------------------------------------------------------


def farthest_group(blocks: list[Block], coords: Array, capacity: int = 0) -> Farthest:
    """The farthest point of some blocks (one worker's) after the centers coords[0..j]:
    (distance, global index, coordinates, color, largest distance to coords[j]), the
    first of equally far points winning, merged over the blocks; the running distances
    stay on the worker between passes (`rows.nearest_after`; capacity: the fit's k, so
    each block's matrix of farthest-first rows is allocated once)."""
    out: Farthest = (-np.inf, -1, None, -1, -np.inf)
    coords = np.asarray(coords, dtype=np.float32)
    for block in blocks:
        near, col = stored_rows.nearest_after(
            block, coords, lambda c, b=block: distance_rows(b, c),
            lambda c, row, near, first, b=block: _native.nearest_step(b["x"], c, row, near, first),
            capacity)
        if near.size == 0:
            continue
        i = int(np.argmax(near))
        out = merge_farthest(out, (float(near[i]), block["offset"] + i, block["x"][i].copy(),
                                   int(block["colors"][i]), float(col.max())))
    return out


class BlockGroup:
    """The blocks one worker holds, as a long-lived actor on that worker: a pass over
    them is one direct call from the client (no task to schedule, the result in the
    reply). Farthest-first's `step`, a summary folded over the blocks (`summary`), one
    value per block (`each`) and a function of all the group's blocks (`apply`). Every
    call computes what the task form computes from the same blocks; the running
    distances and stored rows live in the worker's store as in the task form, so the two
    forms can take over from each other at any pass."""

    def __init__(self, *blocks: Block) -> None:
        self.blocks = list(blocks)

    def step(self, coords: Array, capacity: int = 0) -> Farthest:
        return farthest_group(self.blocks, coords, capacity)

    def summary(self, fn: Any, args: tuple[Any, ...], merge: Any, merge_args: tuple[Any, ...]) -> Any:
        return over_blocks(fn, args, merge, merge_args, self.blocks)

    def each(self, fn: Any, args: tuple[Any, ...]) -> list[Any]:
        return [fn(block, *args) for block in self.blocks]

    def apply(self, fn: Any, args: tuple[Any, ...]) -> Any:
        return fn(*args, *self.blocks)


def merge_farthest(a: Farthest, b: Farthest) -> Farthest:
    """Farther point first; equally far: lower global index (the engine's point order)."""
    best = a if (a[0] > b[0] or (a[0] == b[0] and (b[1] < 0 or 0 <= a[1] < b[1]))) else b
    return best[:4] + (max(a[4], b[4]),)


def over_blocks(fn: Any, args: tuple[Any, ...], merge: Any, merge_args: tuple[Any, ...],
                blocks: list[Block]) -> Any:
    """merge(..., *merge_args) folded over fn(block, *args) of some blocks (one worker's)."""
    out = fn(blocks[0], *args)
    for block in blocks[1:]:
        out = merge(out, fn(block, *args), *merge_args)
    return out


def getitem(obj: Any, i: int) -> Any:
    return obj[i]


# ---- point types ------------------------------------------------------------------


def type_masks(rows: Array, threshold: Any) -> Array:
    """The type of every point at the threshold; rows: (m, n) float32 distances."""
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    return as_types(_native.type_masks(rows, float(np.float32(threshold))), rows.shape[0])


def type_tables(rows: Array, thresholds: Any, cap: int, lengths: Any = None) -> list[Table]:
    """The type table of the points at every threshold (see `_bounded` for the form):
    ("s", types ascending, counts) or ("d", counts of all 2^m types); with lengths, table
    i of the first lengths[i] rows only (one read of the rows for all tables)."""
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    thresholds = np.asarray(thresholds, dtype=np.float32).reshape(-1)
    ms = [rows.shape[0]] * thresholds.size if lengths is None else [int(m) for m in lengths]
    given = None if lengths is None else np.asarray(ms, dtype=np.int64)
    out = []
    for m, (types, counts) in zip(ms, _native.type_tables(rows, thresholds, given)):
        t = as_types(types, m)
        c = np.frombuffer(counts, dtype=np.int64)
        # Ascending for a few centers, else in first-seen order: sorted here, by numpy's
        # order of the dtype (cheap on an ascending array).
        order = np.argsort(t, kind="stable")
        t, c = t[order], c[order]
        out.append(_bounded(t, c, m, cap))
    return out


def prefix_rows(block: Block, csets: list[Array]) -> Array | None:
    """The rows of the longest list when every list begins it (prefix clusterings), so
    all lists are served by one kernel call over those rows; else None."""
    if not csets:
        return None
    longest = max(csets, key=len)
    if not all(np.array_equal(longest[:len(c)], c) for c in csets):
        return None
    return distance_rows(block, longest)


def _dense_is_smaller(types: int, m: int) -> bool:
    """The dense table (8 bytes per each of 2^m types) is no larger than the sparse one
    (16 bytes per type present)."""
    return m <= DENSE_BITS and (1 << m) <= 2 * types


def _bounded(types: Array, counts: Array, m: int, cap: int) -> Table:
    """A sorted sparse table in its bounded form: sparse up to cap types; above, for m <=
    DENSE_BITS the smaller of sparse and dense (so at most 8 * 2^m bytes whatever n);
    else the block's summary cannot be bounded and the pass stops."""
    if types.size <= cap or (m <= DENSE_BITS and not _dense_is_smaller(types.size, m)):
        return ("s", types, counts)
    if m <= DENSE_BITS:
        dense = np.zeros(1 << m, dtype=np.int64)
        dense[types.astype(np.int64)] = counts
        return ("d", dense)
    raise TooManyTypesError(
        f"{types.size} distinct point types for {m} centers in one block exceed the bounded "
        f"summary ({cap}); the distributed route supports such data for at most {DENSE_BITS} "
        "centers (fit it in memory, or with fewer centers)")


def merge_types(a: Table, b: Table, m: int, limit: int, cap: int = TYPE_CAP) -> Table:
    """Sum of two type tables; dense as soon as either is, or the sum exceeds the cap."""
    if a[0] == "d" or b[0] == "d":
        return ("d", _dense(a, m) + _dense(b, m))
    types = np.concatenate([a[1], b[1]])
    counts = np.concatenate([a[2], b[2]])
    u, inv = np.unique(types, return_inverse=True)
    summed = np.bincount(inv, weights=counts, minlength=u.size).astype(np.int64)
    if u.size > cap and _dense_is_smaller(u.size, m):
        return ("d", _dense(("s", u, summed), m))
    # For more than DENSE_BITS centers the merged table obeys the same cap as a block's:
    # its types are a subset of the whole table's, so whether a fit ends here depends on
    # the data alone, not on the chunking or on which blocks a worker holds.
    if u.size > limit or (m > DENSE_BITS and u.size > cap):
        raise TooManyTypesError(
            f"{u.size} distinct point types for {m} centers exceed the bounded summary "
            f"({limit if m <= DENSE_BITS else cap}); the distributed route supports such data for "
            f"at most {DENSE_BITS} centers (fit it in memory, or with fewer centers)")
    return ("s", u, summed)


def _dense(t: Table, m: int) -> Array:
    if t[0] == "d":
        dense: Array = t[1]
        return dense
    out = np.zeros(1 << m, dtype=np.int64)
    out[t[1].astype(np.int64)] += t[2]
    return out


def as_sparse(t: Table) -> Sparse:
    """(types, counts) of a table, zero counts dropped."""
    if t[0] == "d":
        types = np.flatnonzero(t[1])
        return types.astype(np.uint64), t[1][types]
    return t[1], t[2]


# ---- windows of candidate distances -----------------------------------------------


def sketch(values: Array, s: int) -> Sparse:
    """Evenly spaced order statistics of values, each standing for len/s of them."""
    cnt = values.size
    if cnt <= s:
        return (np.sort(values).astype(np.float32), np.ones(cnt))
    ranks = ((np.arange(s) + 0.5) * cnt / s).astype(np.int64)
    picked = np.partition(values, ranks)[ranks]
    return (picked.astype(np.float32), np.full(s, cnt / s))


def merge_sketch(a: Sparse, b: Sparse, s: int) -> Sparse:
    values = np.concatenate([a[0], b[0]])
    weights = np.concatenate([a[1], b[1]])
    if values.size <= s:
        order = np.argsort(values, kind="stable")
        return values[order], weights[order]
    order = np.argsort(values, kind="stable")
    values, weights = values[order], weights[order]
    total = weights.sum()
    cum = np.cumsum(weights)
    targets = (np.arange(s) + 0.5) * total / s
    idx = np.minimum(np.searchsorted(cum, targets), values.size - 1)
    return values[idx], np.full(s, total / s)


def windows(rows: Array, bounds: list[tuple[Any, Any]], cap: int, s: int,
            lengths: list[int] | None = None) -> list[dict[str, Any]]:
    """The candidate distances in every window (a, b) of one block (window i over the
    first lengths[i] rows, all rows without lengths): their number, a sketch of them and,
    when there are at most cap, the edges themselves grouped by point with each point's
    type at a: (type at a per point, edge point, edge bit, edge distance). The rows are
    read once for all windows."""
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    if not bounds:
        return []
    ms = [rows.shape[0]] * len(bounds) if lengths is None else [int(m) for m in lengths]
    lows = np.asarray([a for a, _ in bounds], dtype=np.float32)
    highs = np.asarray([b for _, b in bounds], dtype=np.float32)
    found = _native.window_edges(rows, lows, highs, np.asarray(ms, dtype=np.int64), int(cap))
    out = []
    for m, a, b, (count, masks, pt, bit, dist) in zip(ms, lows, highs, found):
        if count <= cap:
            dists = np.frombuffer(dist, dtype=np.float32)
            events = (as_types(masks, m), np.frombuffer(pt, dtype=np.int64),
                      np.frombuffer(bit, dtype=np.int32), dists)
            out.append({"count": count, "events": events, "sketch": sketch(dists, s)})
            continue
        # Too many for the edges: a sketch of an evenly strided part of them, reweighted.
        step = max(1, count // (64 * s))
        part = np.concatenate([row[::step][(row[::step] > a) & (row[::step] < b)] for row in rows[:m]])
        values, weights = sketch(part, s)
        if part.size:
            weights = weights * (count / part.size)
        out.append({"count": count, "events": None, "sketch": (values, weights)})
    return out


def merge_window(a: dict[str, Any], b: dict[str, Any], cap: int, s: int) -> dict[str, Any]:
    count = a["count"] + b["count"]
    events = None
    if a["events"] is not None and b["events"] is not None and count <= cap:
        ea, eb = a["events"], b["events"]
        events = (np.concatenate([ea[0], eb[0]]), np.concatenate([ea[1], eb[1] + ea[0].size]),
                  np.concatenate([ea[2], eb[2]]), np.concatenate([ea[3], eb[3]]))
    return {"count": count, "events": events, "sketch": merge_sketch(a["sketch"], b["sketch"], s)}


# ---- one probe pass ----------------------------------------------------------------


def probe(block: Block, requests: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """For each request {"cset", "thresholds", "windows", "cap", "s"}: the type table at
    every threshold and, for every window (a, b) (a one of the thresholds), the window."""
    out: list[dict[str, Any]] = []
    longest = prefix_rows(block, [req["cset"] for req in requests])
    tables: list[list[Table]] = []
    flat_wins: list[dict[str, Any]] = []
    if longest is not None:  # every table of every request from one read of the rows
        caps = [req["type_cap"] for req in requests]
        flat = type_tables(longest, np.concatenate([np.asarray(req["thresholds"], dtype=np.float32)
                                                    for req in requests] or [np.zeros(0, np.float32)]),
                           1 << 62, [len(req["cset"]) for req in requests for _ in req["thresholds"]])
        at = 0
        for req, cap in zip(requests, caps):
            q = len(req["thresholds"])
            for t, table in zip(np.asarray(req["thresholds"], dtype=np.float32), flat[at:at + q]):
                stored_rows.keep_table(block, req["cset"], t, as_sparse(table))
            tables.append([_bounded(*as_sparse(t), len(req["cset"]), cap) for t in flat[at:at + q]])
            at += q
        # Every window of every request from one more read (the search gives every
        # request the same cap and sketch size).
        flat_wins = windows(longest, [w for req in requests for w in req["windows"]], requests[0]["cap"],
                            requests[0]["s"], [len(req["cset"]) for req in requests for _ in req["windows"]])
    at = 0
    for t, req in enumerate(requests):
        q = len(req["windows"])
        if longest is not None:
            own, wins = tables[t], flat_wins[at:at + q]
            at += q
        else:
            rows = distance_rows(block, req["cset"])
            own = type_tables(rows, req["thresholds"], req["type_cap"])
            wins = windows(rows, req["windows"], req["cap"], req["s"])
        out.append({"tables": own, "windows": wins})
    return out


def merge_probe(a: list[dict[str, Any]], b: list[dict[str, Any]], requests: list[dict[str, Any]],
                limit: int) -> list[dict[str, Any]]:
    out = []
    for ra, rb, req in zip(a, b, requests):
        m = req["m"]
        out.append({
            "tables": [merge_types(x, y, m, limit, req["type_cap"]) for x, y in zip(ra["tables"], rb["tables"])],
            "windows": [merge_window(x, y, req["cap"], req["s"]) for x, y in zip(ra["windows"], rb["windows"])],
        })
    return out


# ---- assignment ---------------------------------------------------------------------


def types_at(block: Block, csets: list[Array], radii: list[Any]) -> list[Sparse]:
    """Sparse type table of the block for every problem at its radius (kept by the radius
    search where it asked for that threshold; the rest computed in one call)."""
    kept = [stored_rows.table(block, cset, r) for cset, r in zip(csets, radii)]
    todo = [i for i, t in enumerate(kept) if t is None]
    if todo:
        rows = prefix_rows(block, [csets[i] for i in todo])
        if rows is not None:
            fresh = [as_sparse(t) for t in type_tables(rows, [radii[i] for i in todo], 1 << 62,
                                                        [len(csets[i]) for i in todo])]
        else:
            fresh = [as_sparse(type_tables(distance_rows(block, csets[i]), [radii[i]], 1 << 62)[0])
                     for i in todo]
        for i, t in zip(todo, fresh):
            kept[i] = t
    return [t for t in kept if t is not None]


def merge_types_sparse(a: Sparse, b: Sparse) -> Sparse:
    types = np.concatenate([a[0], b[0]])
    counts = np.concatenate([a[1], b[1]])
    u, inv = np.unique(types, return_inverse=True)
    return (u, np.bincount(inv, weights=counts, minlength=u.size).astype(np.int64))


def split_offsets(node_types: Array, node_offsets: Array, *children: Sparse) -> list[Sparse]:
    """Rank offsets of each child's points inside each type, children in point order."""
    running = node_offsets.copy()
    out = []
    for types, counts in children:
        pos = np.searchsorted(node_types, types)
        out.append((types, running[pos].copy()))
        running[pos] += counts
    return out


def assign(block: Block, csets: list[Array], radii: list[Any], qtypes_all: list[Array],
           quotas_all: list[Array], offsets_all: list[Sparse],
           keep_labels: bool = True) -> list[tuple[Array | None, Array]]:
    """Labels of the block for every problem: the points of type T, ranked by (block,
    index) across all blocks, go to the centers of T in position order, quotas[T][c] to
    center c; the rest of a type to its nearest center (the first of equally near).
    qtypes lists the types with a quota, ascending. Returns [(labels or None, loads)]."""
    rows = prefix_rows(block, csets)
    if rows is None:  # lists that do not share their rows: one call each
        return [assign(block, [c], [r], [qt], [q], [o], keep_labels)[0]
                for c, r, qt, q, o in zip(csets, radii, qtypes_all, quotas_all, offsets_all)]
    ms = [len(c) for c in csets]
    words_all, counts, offsets, sums_all = [], [], [], []
    for m, qtypes, quotas, (own_types, own_offsets) in zip(ms, qtypes_all, quotas_all, offsets_all):
        sums = np.zeros((own_types.size, m), dtype=np.int64)
        if qtypes.size and own_types.size:
            qi = np.minimum(np.searchsorted(qtypes, own_types), qtypes.size - 1)
            has = qtypes[qi] == own_types
            sums[has] = np.cumsum(quotas[qi[has]], axis=1)
        words_all.append(type_words(own_types, m).ravel())
        counts.append(own_types.size)
        offsets.append(np.asarray(own_offsets, dtype=np.int64))
        sums_all.append(sums.ravel())
    labels_bytes, loads_bytes = _native.assign_labels(
        rows, np.asarray(radii, dtype=np.float32), np.asarray(ms, dtype=np.int64),
        np.concatenate(words_all), np.asarray(counts, dtype=np.int64), np.concatenate(offsets),
        np.concatenate(sums_all), keep_labels)
    loads = np.frombuffer(loads_bytes, dtype=np.int64)
    labels = np.frombuffer(labels_bytes, dtype=np.int32).reshape(-1, rows.shape[1]) if keep_labels else None
    cuts = np.cumsum([0] + ms)
    return [(None if labels is None else labels[t], loads[cuts[t]:cuts[t + 1]]) for t in range(len(ms))]


# ---- neighborhoods ------------------------------------------------------------------


def near_points(block: Block, centers: Any, per_color_limits: list[int], other_limit: int,
                gamma: int) -> Near:
    """For every farthest-first center i and color c, the nearest points of that color:
    {(i, c): (dist, global index, coordinates)} with at most per_color_limits[c] (colors
    with an interval) or other_limit (the others) entries, the earlier of equally near
    points first."""
    colors = block["colors"]
    if colors.size == 0 or gamma <= 0:
        return {}
    rows = distance_rows(block, centers)
    limits = np.asarray([per_color_limits[c] if c < len(per_color_limits) else other_limit
                         for c in range(gamma)], dtype=np.int64).clip(min=0)
    count_bytes, pts, dists = _native.nearest_by_color(rows, np.asarray(colors, dtype=np.int64), limits)
    counts = np.frombuffer(count_bytes, dtype=np.int64).reshape(rows.shape[0], gamma)
    local = np.frombuffer(pts, dtype=np.int64)
    dist = np.frombuffer(dists, dtype=np.float32)
    starts = np.concatenate([[0], np.cumsum(counts.ravel())])
    out = {}
    for c in range(gamma):
        for i in range(rows.shape[0]):
            a, b = starts[i * gamma + c], starts[i * gamma + c + 1]
            if b > a:
                sel = local[a:b]
                out[(i, c)] = (dist[a:b].copy(), block["offset"] + sel, points(block, sel), int(limits[c]))
    return out


def merge_near(a: Near, b: Near) -> Near:
    out = dict(a)
    for key, (d, g, x, K) in b.items():
        if key not in out:
            out[key] = (d, g, x, K)
            continue
        d0, g0, x0, _ = out[key]
        dd = np.concatenate([d0, d])
        gg = np.concatenate([g0, g])
        xx = np.concatenate([x0, x])
        order = np.lexsort((gg, dd))[:K]
        out[key] = (dd[order], gg[order], xx[order], K)
    return out


def sample_rows(block: Block, stride: int) -> Array:
    """Coordinates of the block's points whose global index is a multiple of stride."""
    off = block["offset"]
    start = (-off) % stride
    x: Array = block["x"]
    return x[start::stride].copy()


def concat(*parts: Array) -> Array:
    return np.concatenate(parts) if parts else np.zeros((0, 0), dtype=np.float32)
