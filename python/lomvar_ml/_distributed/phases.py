"""The pipeline's small phases on the client: they work on k centers, never on the points.

Phase 3 (opening lists) and phase 4 (representative centers) run in the engine's own code
(`_native.client_phases`): per prefix clustering C_j (the first j + 1 farthest-first
centers with the loads of its private assignment) a minimum spanning tree over its
centers and the opening lists at radius 0 and every tree edge length, then the bottleneck
color flow over the neighborhoods of centers 0..j for every opening list that survives
the pruning, keeping the best by forrest_radius + assignment_radius (single precision).
Equal inputs give the engine's results, with its orders and tie-breaks.

What this module does itself is the neighborhoods: they are cut, per center, from the
nearest points per (center, color) merged over the blocks, by the engine's rule (per
color with an interval its a nearest among its b nearest, plus the k - sum(a) nearest of
the rest). Cost: O(k · gamma) small sorts of at most k entries each.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import _native
from .kernels import Array, Near


@dataclass
class Hoods:
    """The neighborhood edges of the k centers, center after center (any order inside)."""

    counts: Array  # (k,) int64: edges per center
    points: Array  # global point index per edge, int64
    colors: Array  # color code per edge, int64
    dists: Array   # distance per edge, float32


def neighborhoods(near: Near, centers_count: int, k: int, intervals: list[tuple[int, int]],
                  gamma: int) -> tuple[Hoods, dict[int, Any]]:
    """The neighborhood of every center from the merged nearest points per (center,
    color), and the coordinates of every point met. Edges are ordered (distance, point),
    as the engine's (distance, center, point, color) order is inside one center."""
    lower_sum = sum(a for a, _ in intervals)
    m = min(gamma, len(intervals))
    empty = (np.zeros(0, np.float32), np.zeros(0, np.int64), None, 0)
    counts = np.zeros(centers_count, dtype=np.int64)
    parts: list[tuple[Array, Array, Array]] = []
    coords: dict[int, Any] = {}
    for i in range(centers_count):
        kept: list[tuple[Array, Array, Array]] = []
        pool: list[tuple[Array, Array, Array]] = []
        for c in range(gamma):
            d, g, x, _ = near.get((i, c), empty)
            d = np.asarray(d, dtype=np.float32)
            g = np.asarray(g, dtype=np.int64)
            if g.size:
                coords.update(zip(g.tolist(), x))
            order = np.lexsort((g, d))
            d, g = d[order], g[order]
            color = np.full(g.size, c, dtype=np.int64)
            if c < m:
                a, b = intervals[c]
                d, g, color = d[:b], g[:b], color[:b]
                if g.size < a:
                    raise AssertionError("a color has fewer points than its lower bound")
                kept.append((d[:a], g[:a], color[:a]))
                pool.append((d[a:], g[a:], color[a:]))
            else:
                pool.append((d, g, color))
        pd, pg, pc = (np.concatenate([p[t] for p in pool]) if pool else np.zeros(0) for t in range(3))
        order = np.lexsort((pc, pg, pd))[: max(0, k - lower_sum)]
        edges = kept + [(pd[order], pg[order], pc[order])]
        parts.append(tuple(np.concatenate([e[t] for e in edges]) for t in range(3)))  # type: ignore[arg-type]
        counts[i] = parts[-1][0].size
    cat = [np.concatenate([p[t] for p in parts]) if parts else np.zeros(0) for t in range(3)]
    return Hoods(counts=counts, points=cat[1].astype(np.int64), colors=cat[2].astype(np.int64),
                 dists=cat[0].astype(np.float32)), coords


def new_centers(coords: Array, loads: list[Any], L: int, intervals: list[tuple[int, int]],
                hoods: Hoods) -> tuple[list[tuple[int, tuple[Any, ...]]], int]:
    """Per prefix clustering C_j with new centers: (j, (point indices, positions opened
    for, forrest_radius, assignment_radius)), ascending in j; and the number of color
    flows solved. loads[j] holds the j + 1 loads of C_j. The engine's phases 3 and 4 run
    on the client's cores, results placed by clustering."""
    k = len(coords)
    flat = np.concatenate([np.asarray(loads[j], dtype=np.int64)[: j + 1] for j in range(k)])
    bounds = np.asarray([v for pair in intervals for v in pair], dtype=np.int64)
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    chosen, solved = _native.client_phases(
        np.ascontiguousarray(coords, dtype=np.float32), flat, int(L), bounds,
        hoods.counts, hoods.points, hoods.colors, hoods.dists, thread_count=threads)
    out = []
    for j, best in enumerate(chosen):
        if best is not None:
            points, opened, fr, ar = best
            out.append((j, (np.frombuffer(points, dtype=np.int64).tolist(),
                            np.frombuffer(opened, dtype=np.int64).tolist(), np.float32(fr), np.float32(ar))))
    return out, int(np.frombuffer(solved, dtype=np.int64).sum())
