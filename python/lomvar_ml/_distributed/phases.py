"""The pipeline's small phases on the client: they work on k centers, never on the points.

Phase 3 (opening lists): a minimum spanning tree (dense Prim from center 0, ties to the
lower node) over each prefix clustering's centers, and per forest radius (0 and every
tree edge length, ascending) the opening list obtained by pushing each center's load
modulo L to its parent, leaves first. Phase 4 (representative centers): per prefix
clustering j, the bottleneck color flow over the neighborhoods of centers 0..j for every
opening list that survives the pruning, keeping the best by forrest_radius +
assignment_radius (single precision). These follow the engine's phases step by step,
with the same orders and tie-breaks, so equal inputs give equal results.
"""
from __future__ import annotations

from collections import deque
from typing import Any

import numpy as np

from .kernels import Near, distance_matrix

Edge = tuple[Any, int, int, int]  # (distance as float32, center position, point, color)
Node = tuple[int, int]  # (kind, number)
UpEdge = tuple[int, int, Any]  # (parent, child, distance as float32)
Tree = tuple[list[UpEdge | None], list[list[UpEdge]]]

F32_MAX = float(np.finfo(np.float32).max)


# ---- phase 3 -------------------------------------------------------------------------


def spanning_tree(points: Any, pairwise: Any = None) -> Tree:
    """(up edges [None or (parent, child, dist)], down edges per node) of the centers;
    pairwise, if given, holds the distances of at least these points to each other
    (pairwise[a][b] = dist(b, a), equal to dist(a, b) bit for bit)."""
    n = len(points)
    if pairwise is None:
        pairwise = distance_matrix(np.asarray(points, dtype=np.float32), points)
    dist = np.asarray(pairwise, dtype=np.float32)[:n, :n].tolist()
    key: list[Any] = [None] + [dist[0][v] for v in range(1, n)]
    parent = [0] * n
    down: list[list[UpEdge]] = [[] for _ in range(n)]
    flat: list[UpEdge] = []
    for _ in range(n - 1):
        j = -1
        for v in range(n):
            if key[v] is not None and (j < 0 or key[j] > key[v]):
                j = v
        edge = (parent[j], j, np.float32(key[j]))
        down[parent[j]].append(edge)
        flat.append(edge)
        key[j] = None
        for v in range(1, n):
            if key[v] is not None:
                d = dist[j][v]
                if key[v] > d:
                    key[v], parent[v] = d, j
    up: list[UpEdge | None] = [None] * n
    for e in sorted(flat, key=lambda e: e[1]):
        up[e[1]] = e
    return up, down


def bfs_stack(tree: Tree, radius: Any) -> list[int]:
    up, down = tree
    n = len(up)
    root = [True] * n
    for e in up:
        if e is not None and radius >= e[2]:
            root[e[1]] = False
    seen = [False] * n
    queue: deque[int] = deque()
    for v in range(n):
        if root[v]:
            queue.append(v)
            seen[v] = True
    order = []
    while queue:
        u = queue.popleft()
        order.append(u)
        for e in down[u]:
            if e[2] <= radius and not seen[e[1]]:
                seen[e[1]] = True
                queue.append(e[1])
    return order


def get_parent(tree: Tree, v: int, radius: Any) -> int | None:
    e = tree[0][v]
    return e[0] if e is not None and e[2] <= radius else None


def opening_lists(sizes: Any, tree: Tree, L: int) -> list[tuple[list[int], Any]]:
    """The opening lists of one clustering: radius 0 and every tree edge length."""
    radii = [np.float32(0.0)] + sorted(e[2] for e in tree[0] if e is not None)
    out = []
    for r in radii:
        load = list(int(s) for s in sizes)
        openings = [0] * len(load)
        for v in reversed(bfs_stack(tree, r)):
            p = get_parent(tree, v, r)
            openings[v] = load[v] if L == 0 else load[v] // L
            excess = load[v] - L * openings[v]
            if excess and p is not None:
                load[p] += excess
                load[v] -= excess
        out.append((openings, np.float32(r)))
    return out


# ---- phase 4 -------------------------------------------------------------------------


def neighborhoods(near: Near, centers_count: int, k: int, intervals: list[tuple[int, int]],
                  gamma: int) -> tuple[list[list[Edge]], dict[int, Any]]:
    """Neighborhood of every center from the merged nearest points per (center, color):
    per color with an interval its a nearest among its b nearest, plus the k - sum(a)
    nearest of the rest. Edges (dist, center, point, color), ascending; coordinates of
    every point met are returned alongside."""
    lower_sum = sum(a for a, _ in intervals)
    out, coords = [], {}
    m = min(gamma, len(intervals))
    for i in range(centers_count):
        kept, pool = [], []
        for c in range(gamma):
            d, g, x, _ = near.get((i, c), (np.zeros(0, np.float32), np.zeros(0, np.int64), None, 0))
            edges = [(np.float32(d[t]), i, int(g[t]), c) for t in range(d.size)]
            for t in range(d.size):
                coords[int(g[t])] = x[t]
            edges.sort()
            if c < m:
                a, b = intervals[c]
                edges = edges[:b]
                if len(edges) < a:
                    raise AssertionError("a color has fewer points than its lower bound")
                kept += edges[:a]
                pool += edges[a:]
            else:
                pool += edges
        pool.sort()
        out.append(sorted(kept + pool[: k - lower_sum]))
    return out, coords


_SRC, _HUB, _CEN, _CAND, _COL, _COLL, _SINK = range(7)


class _Input:
    """The color flow's inputs: edges, local numbering, per-center/color/point lists."""

    edges: list[Edge]
    k: int
    j: int
    lower_sum: int
    lowers: list[int]
    uppers: list[int | None]
    point_map: dict[int, int]
    point_indices: list[int]
    point_colors: list[int]
    center_lists: list[list[int]]
    color_lists: list[list[int]]
    point_lists: list[list[int]]


def _flow_input(k: int, intervals: list[tuple[int, int]], lower_sum: int, j: int,
                hoods: list[list[Edge]]) -> _Input:
    inp = _Input()
    edges = sorted(e for i in range(j + 1) for e in hoods[i])
    inp.edges, inp.k, inp.j, inp.lower_sum = edges, k, j, lower_sum
    color_map: dict[int, int] = {}
    inp.lowers, inp.uppers = [], []
    inp.point_map, inp.point_indices, inp.point_colors = {}, [], []
    for e in edges:
        if e[3] not in color_map:
            color_map[e[3]] = len(color_map)
            a, b = intervals[e[3]] if e[3] < len(intervals) else (0, None)
            inp.lowers.append(a)
            inp.uppers.append(b)
        if e[2] not in inp.point_map:
            inp.point_map[e[2]] = len(inp.point_indices)
            inp.point_indices.append(e[2])
            inp.point_colors.append(color_map[e[3]])
    inp.center_lists = [[] for _ in range(j + 1)]
    inp.color_lists = [[] for _ in range(len(color_map))]
    inp.point_lists = [[] for _ in range(len(inp.point_indices))]
    for t, e in enumerate(edges):
        inp.center_lists[e[1]].append(t)
        inp.color_lists[inp.point_colors[inp.point_map[e[2]]]].append(t)
        inp.point_lists[inp.point_map[e[2]]].append(t)
    return inp


def _color_flow(inp: _Input, openings: list[int]) -> tuple[bool, list[int | None], Any]:
    """One opening list: (complete, covered_by per local point, assignment radius)."""
    j, k, ls = inp.j, inp.k, inp.lower_sum
    P, C = len(inp.point_indices), len(inp.lowers)
    cap_hc = [o - 1 if o > 0 else float("inf") for o in openings]
    room = [float("inf") if b is None else b - a for a, b in zip(inp.lowers, inp.uppers)]
    m0 = min(ls, j + 1)
    st = {"cur": -1, "flow": m0, "s2h": m0, "h2s": m0, "c2h": 0}
    s2c = [False] * (j + 1)
    h2c = [0] * (j + 1)
    cov: list[int | None] = [None] * P
    c2coll = [0] * C
    c2sink = [0] * C
    tree = {}

    def visit(node: Node, parent: Node, queue: deque[Node]) -> None:
        if node not in tree:
            tree[node] = parent
            queue.append(node)

    def bfs(start: Node) -> None:
        queue = deque([start])
        cur = st["cur"]
        while queue:
            node = queue.popleft()
            kind = node[0]
            if kind == _SRC:
                if st["s2h"] < ls:
                    tree[(_HUB, 0)] = node
                    queue.append((_HUB, 0))
                for i in range(j + 1):
                    if not s2c[i]:
                        tree[(_CEN, i)] = node
                        queue.append((_CEN, i))
            elif kind == _HUB:
                if st["h2s"] < j + 1 and (_SINK, 0) not in tree:
                    tree[(_SINK, 0)] = node
                    return
                if st["c2h"] > 0:
                    visit((_COLL, 0), node, queue)
                for i in range(j + 1):
                    if h2c[i] < cap_hc[i]:
                        visit((_CEN, i), node, queue)
            elif kind == _CEN:
                i = node[1]
                if h2c[i] > 0:
                    visit((_HUB, 0), node, queue)
                for t in inp.center_lists[i]:
                    if t > cur:
                        break
                    p = inp.point_map[inp.edges[t][2]]
                    if cov[p] != i:
                        visit((_CAND, p), node, queue)
            elif kind == _CAND:
                p = node[1]
                if cov[p] is None:
                    visit((_COL, inp.point_colors[p]), node, queue)
                for t in inp.point_lists[p]:
                    if t > cur:
                        break
                    if cov[p] == inp.edges[t][1]:
                        visit((_CEN, inp.edges[t][1]), node, queue)
            elif kind == _COL:
                c = node[1]
                if c2sink[c] < inp.lowers[c] and (_SINK, 0) not in tree:
                    tree[(_SINK, 0)] = node
                    return
                if c2coll[c] < room[c]:
                    visit((_COLL, 0), node, queue)
                for t in inp.color_lists[c]:
                    if t > cur:
                        break
                    p = inp.point_map[inp.edges[t][2]]
                    if cov[p] == inp.edges[t][1]:
                        visit((_CAND, p), node, queue)
            elif kind == _COLL:
                if st["c2h"] < k - ls:
                    visit((_HUB, 0), node, queue)
                for c in range(C):
                    if c2coll[c] > 0:
                        visit((_COL, c), node, queue)
            else:
                raise AssertionError("The sink should never enter the queue.")

    def augment() -> None:
        node = (_SINK, 0)
        while True:
            par = tree[node]
            a, b = par[0], node[0]
            if a == _SRC and b == _HUB:
                st["s2h"] += 1
            elif a == _SRC and b == _CEN:
                s2c[node[1]] = True
            elif a == _HUB and b == _CEN:
                h2c[node[1]] += 1
            elif a == _HUB and b == _COLL:
                st["c2h"] -= 1
            elif a == _HUB and b == _SINK:
                st["h2s"] += 1
            elif a == _CEN and b == _HUB:
                h2c[par[1]] -= 1
            elif a == _CEN and b == _CAND:
                cov[node[1]] = par[1]
            elif a == _CAND and b == _CEN:
                cov[par[1]] = None
            elif (a == _CAND and b == _COL) or (a == _COL and b == _CAND):
                pass
            elif a == _COL and b == _COLL:
                c2coll[par[1]] += 1
            elif a == _COL and b == _SINK:
                c2sink[par[1]] += 1
            elif a == _COLL and b == _HUB:
                st["c2h"] += 1
            elif a == _COLL and b == _COL:
                c2coll[node[1]] -= 1
            else:
                raise AssertionError("This should never happen")
            if a == _SRC:
                return
            node = par

    target = j + 1 + ls
    bfs((_SRC, 0))
    for t, e in enumerate(inp.edges):
        st["cur"] = t
        p = inp.point_map[e[2]]
        if (_CEN, e[1]) in tree and (_CAND, p) not in tree:
            tree[(_CAND, p)] = (_CEN, e[1])
            bfs((_CAND, p))
        if (_SINK, 0) not in tree:
            continue
        st["flow"] += 1
        augment()
        if st["flow"] == target:
            break
        tree.clear()
        bfs((_SRC, 0))
    radius = inp.edges[st["cur"]][0] if st["cur"] >= 0 else np.float32(-F32_MAX)
    return st["flow"] == target, cov, np.float32(radius)


def new_centers(k: int, intervals: list[tuple[int, int]], j: int, hoods: list[list[Edge]],
                lists: list[tuple[list[int], Any]]) -> tuple[tuple[Any, ...] | None, int]:
    """Best new centers of clustering j: (point indices, opened-for positions,
    forrest_radius, assignment_radius, flow problems), or None when no list gives any."""
    lower_sum = sum(a for a, _ in intervals)
    inp = _flow_input(k, intervals, lower_sum, j, hoods)
    best, best_score, solved = None, np.float32(F32_MAX), 0
    for t, (openings, fr) in enumerate(lists):
        if fr >= best_score or sum(openings) < lower_sum:
            continue
        if any(all(lists[u][0][x] >= openings[x] for x in range(len(lists[u][0]))) for u in range(t)):
            continue
        complete, cov, ar = _color_flow(inp, openings)
        solved += 1
        if not complete:
            continue
        score = np.float32(fr + ar)
        if score < best_score:
            chosen = [p for p in range(len(cov)) if cov[p] is not None]
            best = ([inp.point_indices[p] for p in chosen], [cov[p] for p in chosen], fr, ar)
            best_score = score
    return best, solved
