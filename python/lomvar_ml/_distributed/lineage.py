"""The input's chunks under keys of the fit's own.

Problem. The fit submits one task per chunk of X and of the colors, and the labels it
returns depend on them: the scheduler keeps that lineage (the tasks, released but known,
so that a lost block can be recomputed) for as long as the labels live. Under the
collection's own key names, a later computation of the same collection, whose graph is
optimized (fused) otherwise, sends the same keys with other tasks behind them; the
scheduler keeps its first version of each, warns "Detected different `run_spec`", and
the later computation can fail on a key its own graph never produced.

Invariant. Every task this module hands to the scheduler has a key that names the fit
(its token): no key of the caller's collections is ever submitted by the fit with a task
behind it, so nothing the caller computes before, during or after the fit can collide
with the fit's lineage. Keys the optimized graph does not hold (chunks already in memory
on the cluster, as of a persisted collection) are used as they are: the fit only reads
them. On a dask older than its task nodes (`dask._task_spec`) the chunks keep the
collections' own keys (`to_delayed`): the invariant does not hold there.

Cost. One graph optimization of the collections together (shared sources, such as one
task making both the points and the colors of a block, stay shared), one pass over its
tasks to rename them, and per chunk the tasks behind it alone: linear in the graph where
chunks share no tasks, no data touched.
"""
from __future__ import annotations

from importlib import import_module
from typing import Any


def _renamed(key: Any, token: str) -> Any:
    if isinstance(key, tuple):
        return (f"{key[0]}-fit-{token}", *key[1:])
    return f"{key}-fit-{token}"


def own_chunks(token: str, *arrays: Any) -> list[list[Any]]:
    """Per dask array (1-D or 2-D with one column chunk), its chunks along the rows as
    `dask.delayed` values whose graph holds keys renamed by token only."""
    base: Any = import_module("dask.base")
    delayed: Any = import_module("dask.delayed")
    try:
        spec: Any = import_module("dask._task_spec")
        base.collections_to_expr  # noqa: B018
    except (ImportError, AttributeError):  # a dask older than its task nodes: its own keys
        return [list(a.to_delayed().ravel()) for a in arrays]

    graph = dict(base.collections_to_expr(list(arrays), optimize_graph=True).optimize().__dask_graph__())
    nodes = spec.convert_legacy_graph(graph)
    names = {key: _renamed(key, token) for key in nodes}
    own = {names[key]: node.substitute(names, key=names[key]) for key, node in nodes.items()}
    out = []
    for a in arrays:
        keys = a.__dask_keys__()
        if a.ndim == 2:
            keys = [row[0] for row in keys]
        out.append([delayed.Delayed(names.get(key, key), _behind(own, names.get(key, key))) for key in keys])
    return out


def _behind(graph: dict[Any, Any], key: Any) -> dict[Any, Any]:
    """The tasks of graph that key depends on, itself included. Each chunk is submitted
    on its own (with its own placement): with the whole graph behind every chunk, the
    client would optimize and send all of it once per chunk, quadratic in the chunks."""
    out: dict[Any, Any] = {}
    stack = [key]
    while stack:
        k = stack.pop()
        if k in out or k not in graph:
            continue
        out[k] = graph[k]
        stack.extend(graph[k].dependencies)
    return out
