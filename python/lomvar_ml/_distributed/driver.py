"""The pipeline on a Dask cluster: points stay on the workers, the client sees summaries.

Data path. The rows of the input become blocks of engine coordinates (float32, stored by
coordinate) and group codes kept on the workers: the only state per point between
passes. A task computes the distances of its block to the centers it needs (equal
centers once), k rows of the block at most. A pass is one call per worker to a
long-lived actor over the blocks it holds (or, once an actor is lost, one task per
worker and a tree of merge tasks), whose answer is a summary of bounded size; the client
folds at most FAN_IN of them at a time. Passes:

- farthest-first: one pass per center (k in all);
- the private radius of every prefix: a few probe passes for all prefixes together
  (`search`), then one pass for the loads of every prefix at its radius;
- neighborhoods: one pass;
- the final choice: one pass for the covering radii of the candidates, a few probe
  passes for all candidates together, then one pass that writes the labels.

Every call and task is a pure function of its blocks and arguments, so Dask can
recompute whatever a lost worker held (the task form taking over from the actors) and
the result does not change.
"""
from __future__ import annotations

import gc
import math
import os
import uuid
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import reduce
from importlib import import_module
from typing import Any, NoReturn

import numpy as np

from .. import _native
from . import flow, kernels, lineage, phases, rows, search
from .kernels import Array, Sparse
from .search import Problem

FAN_IN = 8
# Blocks per worker thread the chunks are cut into (chunks are cut, never joined), and
# the fewest rows a cut block has.
BLOCKS_PER_THREAD = 4
MIN_BLOCK_ROWS = 1 << 15


class NoNewCentersError(ValueError):
    """No clustering C_0 to C_{k-1} admits new centers that meet the intervals."""


class PassTimeoutError(RuntimeError):
    """A pass over the blocks did not end within PASS_TIMEOUT seconds."""


CLIENT_TYPE_LIMIT = 1 << 22
# Up to this many (block, type) entries of an assignment's tables the client places the
# blocks' rank offsets itself; above, a tree of split tasks does, holding one node a task.
CLIENT_OFFSET_ENTRIES = 1 << 20
# A pass that has not ended after this many seconds ends the fit with PassTimeoutError
# rather than waiting for ever (workers that keep dying of memory pressure reschedule
# their tasks without end).
PASS_TIMEOUT = 1800.0
# An actor call (a pass over one worker's blocks) not answered within this many seconds
# is taken for a lost worker: that pass and the later ones run as tasks. A pass over a
# worker's blocks that takes longer is done twice (the task form computes the same).
ACTOR_TIMEOUT = 120.0


def _fold(fn: Callable[..., Any], args: tuple[Any, ...], *items: Any) -> Any:
    return reduce(lambda a, b: fn(a, b, *args), items)


def _near(worker: str | None) -> dict[str, Any]:
    """Placement hint for a task: on the worker if it lives, anywhere otherwise."""
    return {} if worker is None else {"workers": [worker], "allow_other_workers": True}


def tree_reduce(client: Any, futures: Sequence[Any], fn: Callable[..., Any], *args: Any,
                top: int = 1) -> list[Any]:
    """At most top futures (at least one) whose values, folded in order, are fn folded
    over the futures: a tree of merge tasks of FAN_IN, stopped once top are left."""
    level = list(futures)
    while len(level) > max(1, top):
        level = [g[0] if len(g) == 1 else client.submit(_fold, fn, args, *g)
                 for g in (level[i:i + FAN_IN] for i in range(0, len(level), FAN_IN))]
    return level


def tree_levels(client: Any, futures: Sequence[Any], fn: Callable[..., Any],
                *args: Any) -> list[tuple[list[Any], list[list[int]] | None]]:
    """The whole merge tree: levels[0] the leaves, each later level with its groups."""
    levels: list[tuple[list[Any], list[list[int]] | None]] = [(list(futures), None)]
    while len(levels[-1][0]) > 1:
        cur = levels[-1][0]
        groups = [list(range(i, min(i + FAN_IN, len(cur)))) for i in range(0, len(cur), FAN_IN)]
        nodes = [cur[g[0]] if len(g) == 1 else client.submit(_fold, fn, args, *[cur[i] for i in g])
                 for g in groups]
        levels.append((nodes, groups))
    return levels


def _split(node_tables: list[Sparse], node_offsets: list[Any],
           *children: list[Sparse]) -> list[list[Sparse]]:
    """Per child, per problem: (the child's types, their rank offsets)."""
    per_problem = []
    for t, (table, offsets) in enumerate(zip(node_tables, node_offsets)):
        if isinstance(offsets, tuple):
            offsets = offsets[1]
        per_problem.append(kernels.split_offsets(table[0], offsets, *[ch[t] for ch in children]))
    return [[split[i] for split in per_problem] for i in range(len(children))]


def _merge_tables(a: list[Sparse], b: list[Sparse]) -> list[Sparse]:
    return [kernels.merge_types_sparse(x, y) for x, y in zip(a, b)]


def _loads(results: list[tuple[Array | None, Array]]) -> list[Array]:
    return [r[1] for r in results]


def _add_loads(a: list[Array], b: list[Array]) -> list[Array]:
    return [x + y for x, y in zip(a, b)]


class Run:
    """One distributed fit: the blocks on the workers and the passes over them."""

    def __init__(self, client: Any, X: Any, colors: Any, shift: Array,
                 on_pass: Callable[[str, int], object] | None = None) -> None:
        dask: Any = import_module("dask")

        self.distributed: Any = import_module("distributed")
        self.client = client
        self.on_pass = on_pass
        self.passes: dict[str, int] = {}
        self.token = uuid.uuid4().hex
        X = X.rechunk({1: -1})
        if any(math.isnan(c) for c in X.chunks[0]):
            X = X.compute_chunk_sizes()
        colors = colors.rechunk((X.chunks[0],))
        self.chunks = tuple(int(s) for s in X.chunks[0])
        chunk_offsets = np.concatenate([[0], np.cumsum(self.chunks)[:-1]]).astype(np.int64)
        self.n = int(sum(self.chunks))
        # Blocks: the chunks, those above `target` rows cut into equal parts, so that every
        # worker thread holds several blocks. Whole chunks are placed round-robin over the
        # worker threads (a hint: a lost worker's blocks are recomputed anywhere); the parts
        # of a cut chunk are cut where the chunk is (a hint elsewhere would copy the whole
        # chunk to every part's worker) and spread by the first pass (`by_worker`), which
        # moves the parts alone.
        slots = [w for w, t in sorted(client.nthreads().items()) for _ in range(max(1, int(t)))] or [None]
        target = max(MIN_BLOCK_ROWS, -(-self.n // (BLOCKS_PER_THREAD * len(slots))))
        # Under keys of this fit's own: the labels keep this lineage on the scheduler, and
        # the caller's later computations of X or the colors must not meet it.
        xs, cs = lineage.own_chunks(self.token, X, colors)
        self.blocks: list[Any] = []
        self.sizes: list[int] = []
        offsets: list[int] = []
        for x, c, o, size in zip(xs, cs, chunk_offsets, self.chunks):
            parts = max(1, -(-size // target))
            cuts = [size * i // parts for i in range(parts + 1)]
            for a, b in zip(cuts[:-1], cuts[1:]):
                rows = None if parts == 1 else (a, b)
                made = dask.delayed(kernels.make_block)(x, c, int(o), shift, self.token, rows)
                worker = slots[len(self.blocks) % len(slots)] if parts == 1 else None
                self.blocks.append(client.compute(made, **_near(worker)))
                self.sizes.append(b - a)
                offsets.append(int(o) + a)
        self.offsets = np.asarray(offsets, dtype=np.int64)
        self.home: dict[int, str] = {}  # block -> the worker whose group it joined last
        self.actor_passes = 0  # farthest-first passes served by the actors
        self.actor_summaries = 0  # other passes served by the actors
        # One `kernels.BlockGroup` per worker with the block indices it holds, in worker
        # order, or None: no actors (yet, or any more once one failed).
        self.actors: list[tuple[Any, list[int]]] | None = None

    def close(self) -> None:
        """Drop the actors and the distance rows this fit left on the workers (best
        effort)."""
        actors, self.actors = self.actors, None
        # Each actor's proxy holds a reference to the actor's key, and the proxies sit in
        # reference cycles (the closures of their finished calls) that only the collector
        # breaks: released here, so no worker keeps its actor (and with it its blocks of
        # the points) after the fit, however long the collector waits.
        # The key sits on a private attribute of distributed's proxy; where a version has
        # none, the collector breaks the cycles instead (slower, the same end state).
        collect = False
        for actor, _ in actors or ():
            future = getattr(actor, "_future", None)
            if future is not None and callable(getattr(future, "release", None)):
                future.release()
            else:
                collect = True
        if collect:
            gc.collect()
        try:
            self.client.run(rows.drop, self.token)
        except Exception:  # a worker gone or the cluster closing: its rows went with it
            pass

    def count(self, phase: str) -> None:
        self.passes[phase] = self.passes.get(phase, 0) + 1
        if self.on_pass is not None:
            self.on_pass(phase, self.passes[phase])

    def summary(self, fn: Callable[..., Any], args: tuple[Any, ...], merge: Callable[..., Any],
                *merge_args: Any) -> Any:
        """merge folded over fn(block, *args) of every block (merges are order-free: they
        sum, take extremes, or keep sets)."""
        return self.finish(self.start_summary(fn, args, merge, *merge_args))

    def start_summary(self, fn: Callable[..., Any], args: tuple[Any, ...], merge: Callable[..., Any],
                      *merge_args: Any) -> tuple[Any, ...]:
        """A summary pass started, for `finish` to collect: one actor call per worker (the
        first FAN_IN workers; the next ones as the client folds), or where there are no
        actors one task per worker over the blocks it holds."""
        spec = (fn, args, merge, merge_args)
        calls = self._call("summary", [spec] * FAN_IN)
        if calls is not None:
            return ("actors", spec, calls)
        return ("tasks", spec, self._summary_tasks(*spec))

    def finish(self, pending: tuple[Any, ...]) -> Any:
        """The folded value of a started summary pass. An actor that fails or does not
        answer in time (its worker lost) hands the whole pass to the task form."""
        kind, spec, calls = pending
        fn, args, merge, merge_args = spec
        if kind == "actors":
            out: list[Any] = []
            done = 0
            while calls is not None:
                got = self._answers(calls)
                if got is None:
                    break
                out = [_fold(merge, merge_args, *out, *got)]  # at most FAN_IN held at once
                done += len(got)
                if self.actors is not None and done >= len(self.actors):
                    self.actor_summaries += 1
                    return out[0]
                calls = self._call("summary", [spec] * FAN_IN, first=done)
            calls = self._summary_tasks(*spec)
        return self.gather(calls, merge, *merge_args)

    def _summary_tasks(self, fn: Callable[..., Any], args: tuple[Any, ...], merge: Callable[..., Any],
                       merge_args: tuple[Any, ...]) -> list[Any]:
        return [self.client.submit(kernels.over_blocks, fn, args, merge, merge_args, group,
                                   pure=False, **_near(worker))
                for worker, group in self.by_worker()]

    # ---- the per-worker actors ---------------------------------------------------------

    def start_actors(self) -> None:
        """One `kernels.BlockGroup` actor per worker over the blocks it holds (none where a
        block is held nowhere, or the cluster refuses them: the task form serves)."""
        try:
            # A task over all the blocks would copy them to one worker: wait instead.
            self.distributed.wait(self.blocks, timeout=PASS_TIMEOUT)
            groups = self.by_worker()
            if any(worker is None for worker, _ in groups):
                return
            index = {f.key: b for b, f in enumerate(self.blocks)}
            made = [self.client.submit(kernels.BlockGroup, *group, actor=True, pure=False,
                                       workers=[worker], allow_other_workers=False)
                    for worker, group in groups]
            self.actors = [(f.result(timeout=ACTOR_TIMEOUT), [index[g.key] for g in group])
                           for f, (_, group) in zip(made, groups)]
        except Exception:  # a worker lost while they start, a slow start
            self.actors = None

    def _call(self, method: str, argsets: Sequence[tuple[Any, ...]], first: int = 0,
              **options: Any) -> list[Any] | None:
        """Calls of method(*argsets[i]) on the actors first, first + 1, ... (as many as
        there are argument sets and actors), or None without actors; options go to the
        actor's worker (separate_thread=False: run in its event loop, not a thread)."""
        if self.actors is None:
            return None
        try:
            return [getattr(actor, method)(*args, **options)
                    for (actor, _), args in zip(self.actors[first:], argsets)]
        except Exception:
            self.actors = None
            return None

    def _answers(self, calls: list[Any] | None) -> list[Any] | None:
        """The answers of some actor calls, or None when one failed or did not answer
        within ACTOR_TIMEOUT (its worker lost): from then on the task form serves. The
        kernels' own errors (ValueError, as too many point types) end the fit as in the
        task form."""
        if calls is None:
            return None
        try:
            return [call.result(timeout=ACTOR_TIMEOUT) for call in calls]
        except ValueError:
            raise
        except Exception:
            self.actors = None
            return None

    def start_each(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> tuple[Any, ...]:
        """fn(block, *args) of every block started (a small value per block)."""
        calls = self._call("each", [(fn, args)] * len(self.actors or ()))
        if calls is not None:
            return ("actors", (fn, args), calls)
        return ("tasks", (fn, args), [self.client.submit(fn, blk, *args, pure=False, **self.near_block(b))
                                      for b, blk in enumerate(self.blocks)])

    def finish_each(self, pending: tuple[Any, ...]) -> list[Any]:
        """The values of a started `start_each`, in block order."""
        kind, (fn, args), calls = pending
        if kind == "actors":
            got = self._answers(calls)
            if got is not None and self.actors is not None:
                out: list[Any] = [None] * len(self.blocks)
                for (_, members), values in zip(self.actors, got):
                    for b, value in zip(members, values):
                        out[b] = value
                return out
            calls = [self.client.submit(fn, blk, *args, pure=False, **self.near_block(b))
                     for b, blk in enumerate(self.blocks)]
        return self.result_all(calls)

    def gather(self, futures: Sequence[Any], fn: Callable[..., Any], *args: Any) -> Any:
        """fn folded over the futures' values: merge tasks down to FAN_IN futures, whose
        values the client folds itself (the last merge would hold as many: the client's
        state stays bounded, and a pass waits for one scheduled stage fewer)."""
        return _fold(fn, args, *self.result_all(tree_reduce(self.client, futures, fn, *args, top=FAN_IN)))

    def by_worker(self) -> list[tuple[str | None, list[Any]]]:
        """The blocks grouped by worker, in block order within a group, at most
        ceil(blocks / workers) a group: a block stays with the worker it was given to
        while that worker holds it (so the rows kept there serve again), else goes to the
        least loaded of its holders with room, else to the least loaded worker (which
        fetches it once: the scheduler may have placed blocks unevenly). A block held
        nowhere yet forms a group of its own."""
        who = self.client.who_has(self.blocks)
        workers = sorted(self.client.nthreads())
        room = -(-len(self.blocks) // max(1, len(workers)))
        load = {w: 0 for w in workers}
        home: list[str | None] = [None] * len(self.blocks)
        for b, f in enumerate(self.blocks):
            keep = self.home.get(b)
            if keep in who.get(f.key, ()) and keep in load and load[keep] < room:
                home[b] = keep
                load[keep] += 1
        for b, f in enumerate(self.blocks):
            holders = [w for w in sorted(who.get(f.key, ())) if w in load]
            if home[b] is not None or not holders:
                continue
            free = [w for w in holders if load[w] < room]
            pick = min(free or workers, key=lambda w: (load[w], w))
            home[b] = pick
            load[pick] += 1
        self.home = {b: w for b, w in enumerate(home) if w is not None}
        groups: dict[str, list[Any]] = {}
        alone: list[tuple[str | None, list[Any]]] = []
        for b, f in enumerate(self.blocks):
            w = home[b]
            if w is None:
                alone.append((None, [f]))
            else:
                groups.setdefault(w, []).append(f)
        return sorted(groups.items()) + alone

    def near_block(self, b: int) -> dict[str, Any]:
        """Placement hint for a task on block b: the worker whose group it joined."""
        return _near(self.home.get(b))

    def result_all(self, futures: Sequence[Any]) -> list[Any]:
        """The values of some futures (small ones), or PassTimeoutError: one wait and one
        gather for all (not a round trip each)."""
        if not futures:
            return []
        try:
            self.distributed.wait(list(futures), timeout=PASS_TIMEOUT)
        except TimeoutError:
            self._timed_out()
        got: list[Any] = self.client.gather(list(futures))
        return got

    def result(self, future: Any) -> Any:
        """The value of a future, or PassTimeoutError after PASS_TIMEOUT seconds."""
        try:
            return future.result(timeout=PASS_TIMEOUT)
        except TimeoutError:
            self._timed_out()

    def _timed_out(self) -> NoReturn:
        done = ", ".join(f"{phase} {count}" for phase, count in self.passes.items()) or "none"
        raise PassTimeoutError(
            f"a pass over the {len(self.blocks)} blocks did not end within {PASS_TIMEOUT:g} s "
            f"(passes done: {done}); workers short of memory keep losing their tasks: use "
            "smaller blocks, fewer centers or more memory per worker") from None

    # ---- farthest-first --------------------------------------------------------------

    def start_point(self, start: int) -> Any:
        """The task that fetches the start point (submitted before the actors start, so
        the first pass does not wait for one more round trip)."""
        b = int(np.searchsorted(self.offsets, start, side="right") - 1)
        return self.client.submit(kernels.row, self.blocks[b], int(start - self.offsets[b]))

    def farthest_first(self, k: int, start: int, first: Any) -> tuple[list[int], Array, list[float], list[float]]:
        """k passes from the start point (`first`: its `start_point` task)."""
        c = self.client
        point, _ = self.result(first)
        centers, coords = [int(start)], [point]
        cover: list[float] = []
        top: list[float] = []
        for j in range(k):
            ask = np.asarray(coords, dtype=np.float32)
            merged = self._answers(self._call("step", [(ask, k)] * len(self.actors or ()), separate_thread=False))
            if merged is not None:
                self.actor_passes += 1
                merged = reduce(kernels.merge_farthest, merged)
            else:
                # One task per worker and pass over the blocks it holds; the running
                # distances stay on the worker (recomputed from the centers where a
                # block moved). Also the fallback once an actor is lost: from then on.
                parts = [c.submit(kernels.farthest_group, group, ask, k, pure=False, **_near(worker))
                         for worker, group in self.by_worker()]
                merged = reduce(kernels.merge_farthest, self.result_all(parts))
            value, index, xyz, _, colmax = merged
            self.count("farthest-first")
            cover.append(float(value))
            top.append(max(top[-1], colmax) if top else float(colmax))
            if j + 1 < k:
                centers.append(int(index))
                coords.append(xyz)
        return centers, np.asarray(coords, dtype=np.float32), cover, top

    def start_sample(self) -> tuple[tuple[Any, ...], int]:
        """The sample pass started (it needs the blocks alone, so it runs while the
        client waits for farthest-first): every block's rows whose global index is a
        multiple of the stride, and its `kernels.block_info`."""
        stride = max(1, -(-self.n // search.SAMPLE_SIZE))
        return self.start_each(kernels.sample_info, (stride,)), stride

    def finish_sample(self, pending: tuple[tuple[Any, ...], int]) -> tuple[Array, int, tuple[int, int, int]]:
        """(the sample rows in block order, at most SAMPLE_SIZE in all; the stride; the
        blocks' `kernels.block_info` merged)."""
        values = self.finish_each(pending[0])
        rows = kernels.concat(*[v[0] for v in values])
        return rows, pending[1], reduce(kernels.merge_info, [v[1] for v in values])

    # ---- exact private radii ----------------------------------------------------------

    def search(self, problems: list[Problem], phase: str, smallest_only: bool = False) -> None:
        """The exact radius of every problem; with smallest_only, of those that can still
        be the smallest (by radius, then position): a problem whose covering radius (a
        lower bound of its radius) exceeds a settled radius is left unsettled, pruned."""
        S = problems[0].sample_rows.shape[1] if problems else 0
        for p in problems:
            if p.cov is not None and p.cov >= p.hi:  # every candidate is the covering radius
                p.answer = p.hi
        first = True
        for _ in range(search.MAX_PASSES):
            if smallest_only:
                _prune(problems)
            open_ = [p for p in problems if p.answer is None and not p.pruned]
            if not open_:
                return
            if smallest_only and first and all(p.cov is not None for p in open_):
                # The smallest lower bound first: once its radius is its covering radius
                # (as it mostly is), every other problem is pruned without a pass.
                at = {id(p): t for t, p in enumerate(problems)}
                open_ = [min(open_, key=lambda p: (np.float32(p.cov), at[id(p)]))]
            first = False
            reqs = _plans(open_, self.n, S)
            merged = self.summary(kernels.probe, (reqs,), kernels.merge_probe, reqs, CLIENT_TYPE_LIMIT)
            self.count(phase)
            for p, req, res in zip(open_, reqs, merged):
                search.absorb(p, req, res)
        raise RuntimeError("the radius search did not settle")

    def assignment(self, problems: list[Problem],
                   keep_labels: bool) -> list[tuple[Array, list[Any] | None]]:
        """Per problem at its radius: the loads of its centers and, if asked, the labels.
        All problems share the passes: one for the type tables, one for the labels, each
        one task per worker over the blocks it holds."""
        c = self.client
        csets = [p.cset for p in problems]
        radii = [np.float32(p.answer) for p in problems]
        # Per worker: the tables of its blocks and their sum (by the actors, with the
        # block tables where they are few; else as tasks, kept on the workers).
        limit = CLIENT_OFFSET_ENTRIES // max(1, len(self.actors or ()))
        got = self._answers(self._call("apply", [(_tables_group, (csets, radii, limit))] * len(self.actors or ())))
        leaves: list[Any] = [None] * len(self.blocks)
        tabled: list[Any] | None = None
        groups: list[tuple[str | None, list[Any]]] = []
        members: list[list[int]] = []
        if got is not None and self.actors is not None:
            self.actor_summaries += 1
            roots = reduce(_merge_tables, [sums for sums, _ in got])
            for (_, at), (_, tables) in zip(self.actors, got):
                for b, t in zip(at, tables or [None] * len(at)):
                    leaves[b] = t
        else:
            tabled, groups, members = self._tables_tasks(csets, radii)
            roots = self.gather([c.submit(kernels.getitem, f, 0) for f in tabled], _merge_tables)
        qtypes_all, qrows_all = [], []
        for p, (types, counts) in zip(problems, roots):
            q = flow.quotas(types, counts, p.m, p.L)
            used = np.flatnonzero(q.sum(axis=1))
            # Not scattered: data placed by the client has no lineage to recompute it from.
            qtypes_all.append(types[used])
            qrows_all.append(q[used])
        if len(self.blocks) * sum(types.size for types, _ in roots) <= CLIENT_OFFSET_ENTRIES:
            # Few types: the client places every block's rank offsets itself from the
            # block tables (computed already: the root was folded from them), which
            # saves the tree of split tasks, a pass of scheduling per level.
            if any(leaf is None for leaf in leaves):
                if tabled is None:
                    tabled, groups, members = self._tables_tasks(csets, radii)
                for at, tables in zip(members, c.gather([c.submit(kernels.getitem, f, 1) for f in tabled])):
                    for b, t in zip(at, tables):
                        leaves[b] = t
            per_problem = [kernels.split_offsets(types, np.zeros(types.size, dtype=np.int64),
                                                 *[leaf[t] for leaf in leaves])
                           for t, (types, _) in enumerate(roots)]
            offsets: list[Any] = [[split[b] for split in per_problem] for b in range(len(leaves))]
        else:
            if tabled is None:
                tabled, groups, members = self._tables_tasks(csets, radii)
            leaves = [None] * len(self.blocks)
            for at, f in zip(members, tabled):
                for i, b in enumerate(at):
                    leaves[b] = c.submit(_block_tables, f, i)
            offsets = self._split_offsets(roots, leaves)
        loads: list[Array] | None = None
        if not keep_labels:  # loads only: by the actors where they serve
            spec = (csets, radii, qtypes_all, qrows_all)
            answers = self._answers(self._call("apply", [(_assign_group, (*spec, [offsets[b] for b in at], False))
                                                         for _, at in self.actors or ()]))
            if answers is not None:
                self.actor_summaries += 1
                loads = reduce(_add_loads, [lo for lo, _ in answers])
        labels = None
        if loads is None:
            if not groups:
                groups = self.by_worker()
                index = {f.key: b for b, f in enumerate(self.blocks)}
                members = [[index[f.key] for f in group] for _, group in groups]
            results = [c.submit(_assign_group, csets, radii, qtypes_all, qrows_all, [offsets[b] for b in at],
                                keep_labels, *group, pure=False, **_near(worker))
                       for (worker, group), at in zip(groups, members)]
            # The loads of every worker (workers times centers integers) straight to the
            # client (a task over all results would copy the labels to one worker).
            loads = reduce(_add_loads, self.result_all([c.submit(kernels.getitem, res, 0) for res in results]))
            if keep_labels:
                labels = [[None] * len(self.blocks) for _ in problems]
                for res, at in zip(results, members):
                    for i, b in enumerate(at):
                        for t in range(len(problems)):
                            labels[t][b] = c.submit(_group_labels, res, i, t)
        self.count("assignment")
        return [(lo, None if labels is None else labels[t]) for t, lo in enumerate(loads)]

    def _tables_tasks(self, csets: list[Array],
                      radii: list[Any]) -> tuple[list[Any], list[tuple[str | None, list[Any]]], list[list[int]]]:
        """The assignment's tables as one task per worker (kept on the workers): (the
        tasks, the groups, their block indices)."""
        groups = self.by_worker()
        index = {f.key: b for b, f in enumerate(self.blocks)}
        members = [[index[f.key] for f in group] for _, group in groups]
        tabled = [self.client.submit(_tables_group, csets, radii, None, *group, pure=False, **_near(worker))
                  for worker, group in groups]
        return tabled, groups, members

    def _split_offsets(self, roots: list[Sparse], leaves: list[Any]) -> list[Any]:
        """Every block's rank offsets through a tree of split tasks over the block tables
        (many types: a task holds one node of the tree, the client the root only)."""
        c = self.client
        levels = tree_levels(c, leaves, _merge_tables)
        offsets: list[Any] = [[(types, np.zeros(types.size, dtype=np.int64)) for types, _ in roots]]
        for depth in range(len(levels) - 1, 0, -1):
            nodes, groups = levels[depth]
            below = levels[depth - 1][0]
            nxt: list[Any] = [None] * len(below)
            for node, off, g in zip(nodes, offsets, groups or []):
                if len(g) == 1:
                    nxt[g[0]] = off
                    continue
                split = c.submit(_split, node, off, *[below[i] for i in g])
                for t, i in enumerate(g):
                    nxt[i] = c.submit(kernels.getitem, split, t)
            offsets = nxt
        return offsets

    def cover(self, csets: list[Array]) -> list[tuple[float, float]]:
        res: list[tuple[float, float]] = self.summary(_cover, (csets,), _merge_cover)
        self.count("final choice")
        return res


def _plans(problems: list[Problem], n: int, S: int) -> list[dict[str, Any]]:
    """The requests of the problems, planned side by side on the client's cores (the
    sample's tables and flows release the interpreter lock while the workers wait);
    each problem's request is its own, placed by index."""
    threads = min(len(problems), len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 1)
    if threads <= 1:
        return [search.plan(p, n, S) for p in problems]
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(lambda p: search.plan(p, n, S), problems))


def _prune(problems: list[Problem]) -> None:
    settled = [(np.float32(p.answer), t) for t, p in enumerate(problems) if p.answer is not None]
    if not settled:
        return
    best = min(settled)
    for t, p in enumerate(problems):
        if p.answer is None and p.cov is not None and (np.float32(p.cov), t) > best:
            p.pruned = True


def _tables_group(csets: list[Array], radii: list[Any], limit: int | None,
                  *blocks: kernels.Block) -> tuple[list[Sparse], list[list[Sparse]] | None]:
    """The assignment's type tables of some blocks (one worker's): (their sum, per
    block), the per-block tables None where they hold more than limit entries."""
    per_block = [kernels.types_at(block, csets, radii) for block in blocks]
    total = reduce(_merge_tables, per_block)
    if limit is not None and sum(types.size for tables in per_block for types, _ in tables) > limit:
        return total, None
    return total, per_block


def _block_tables(group: tuple[list[Sparse], list[list[Sparse]] | None], i: int) -> list[Sparse]:
    assert group[1] is not None  # the task form keeps every block's tables
    return group[1][i]


def _assign_group(csets: list[Array], radii: list[Any], qtypes_all: list[Array], quotas_all: list[Array],
                  offsets: list[list[Sparse]], keep_labels: bool,
                  *blocks: kernels.Block) -> tuple[list[Array], list[list[Array | None]]]:
    """The assignment of some blocks (one worker's, offsets per block): (loads summed over
    the blocks, per block its labels per problem)."""
    results = [kernels.assign(block, csets, radii, qtypes_all, quotas_all, off, keep_labels)
               for block, off in zip(blocks, offsets)]
    return reduce(_add_loads, [_loads(r) for r in results]), [[r[0] for r in res] for res in results]


def _group_labels(group: tuple[list[Array], list[list[Array | None]]], i: int, t: int) -> Array | None:
    return group[1][i][t]


def _cover(block: kernels.Block, csets: list[Array]) -> list[tuple[float, float]]:
    """Per center list (covering radius, largest distance) of the block's points. The
    lists share most of their centers: the distances to the distinct centers are
    computed once, chunk by chunk, and every list's radius folded from them in one native
    pass that keeps no rows (only the few searched lists need theirs later). The final
    choice starts here: the block's farthest-first rows become the memory its fresh rows
    are written into (`rows.retire_prefix`)."""
    rows.retire_prefix(block)
    if block["x"].shape[0] == 0 or not csets:
        return [(-np.inf, -np.inf)] * len(csets)
    distinct, inverse = np.unique(np.concatenate(csets), axis=0, return_inverse=True)
    out = np.frombuffer(_native.cover_radii(block["x"], np.ascontiguousarray(distinct, dtype=np.float32),
                                            inverse.ravel().astype(np.int64),
                                            np.asarray([len(c) for c in csets], dtype=np.int64)),
                        dtype=np.float32).reshape(-1, 2)
    return [(float(cv), float(tp)) for cv, tp in out]


def _merge_cover(a: list[tuple[float, float]], b: list[tuple[float, float]]) -> list[tuple[float, float]]:
    return [(max(x[0], y[0]), max(x[1], y[1])) for x, y in zip(a, b)]


def _sample_rows(sample: Array, coords: Any) -> Array:
    return kernels.distance_matrix(sample, coords)


def fit_arrays(X: Any, colors: Any, *, k: int, privacy_bound: int,
               rep_intervals: Sequence[tuple[int, int]], client: Any, shift: Any = None,
               start: int = 0, on_pass: Callable[[str, int], object] | None = None) -> dict[str, Any]:
    """Solve the problem for a dask array X (n, d) and color labels (n,) on a cluster.

    Returns a dict: center indices, center coordinates (engine float32), labels (a dask
    array of positions in the center list), radius (float32, the exact private radius of
    the chosen centers), the farthest-first centers and the prefix radii, pass counts
    (and how many farthest-first passes, and how many other passes, the actors served).
    """
    d = X.shape[1]
    shift = np.zeros(d) if shift is None else np.asarray(shift, dtype=np.float64)
    run = Run(client, X, colors, shift, on_pass)
    try:
        return _solve(run, k, int(privacy_bound), rep_intervals, start)
    finally:
        run.close()


def _solve(run: Run, k: int, L: int, rep_intervals: Sequence[tuple[int, int]],
           start: int) -> dict[str, Any]:
    intervals = [(int(a), int(b)) for a, b in rep_intervals]

    first = run.start_point(start)
    run.start_actors()
    early = run.start_sample()
    centers, coords, cover, top = run.farthest_first(k, start, first)
    sample, _, info = run.finish_sample(early)
    # The neighborhoods need farthest-first's centers alone: their pass runs on the
    # workers while the client plans the radius search.
    gamma = info[1] + 1
    lower_sum = sum(a for a, _ in intervals)
    m_int = min(gamma, len(intervals))
    limits = [min(b, a + k - lower_sum) for a, b in intervals[:m_int]]
    near_pass = run.start_summary(kernels.near_points, (coords, limits, k - lower_sum, gamma), kernels.merge_near)
    sample_D = _sample_rows(sample, coords)
    prefixes = [search.Problem(cset=coords[:m], m=m, L=L, sample_rows=sample_D[:m],
                               cov=cover[m - 1], top=top[m - 1], hi=top[m - 1])
                for m in range(1, k + 1)]
    run.search(prefixes, "prefix radii")
    loads = [lo for lo, _ in run.assignment(prefixes, keep_labels=False)]


    near = run.finish(near_pass)
    run.count("neighborhoods")
    hoods, hood_coords = phases.neighborhoods(near, k, k, intervals, gamma)

    candidates, flow_problems = phases.new_centers(coords, loads, L, intervals, hoods)
    if not candidates:
        raise NoNewCentersError(f"no clustering C_0 to C_{k - 1} admits new centers for the intervals")

    csets = [np.asarray([hood_coords[g] for g in best[0]], dtype=np.float32)
             for _, best in candidates]
    covers = run.cover(csets)
    finals = [search.Problem(cset=cset, m=len(cset), L=L, sample_rows=_sample_rows(sample, cset),
                             cov=cv, top=tp, hi=tp)
              for cset, (cv, tp) in zip(csets, covers)]
    run.search(finals, "final choice", smallest_only=True)
    settled = [t for t in range(len(finals)) if finals[t].answer is not None]
    choice = min(settled, key=lambda t: (np.float32(finals[t].answer), t))
    chosen = finals[choice]
    (final_loads, label_parts), = run.assignment([chosen], keep_labels=True)

    dask: Any = import_module("dask")
    da: Any = import_module("dask.array")

    # delayed(future) keeps the future (and so the labels on the workers) alive for as
    # long as the array exists.
    labels = da.concatenate([da.from_delayed(dask.delayed(f), shape=(s,), dtype=np.int32)
                             for f, s in zip(label_parts, run.sizes)]) if label_parts else None
    if labels is not None and len(run.sizes) != len(run.chunks):
        labels = labels.rechunk((run.chunks,))
    j, best = candidates[choice]
    return {
        "center_indices": np.asarray(best[0], dtype=np.int64),
        "center_coordinates": chosen.cset,
        "labels": labels,
        "loads": final_loads,
        "radius": np.float32(chosen.answer),
        "based_on": j,
        "farthest_first": np.asarray(centers, dtype=np.int64),
        "prefix_radii": np.asarray([p.answer for p in prefixes], dtype=np.float32),
        "candidate_radii": {candidates[t][0]: np.float32(finals[t].answer) for t in settled},
        "flow_problems": flow_problems,
        "passes": dict(run.passes),
        "actor_passes": run.actor_passes,
        "actor_summaries": run.actor_summaries,
        "n": run.n,
        "label_futures": label_parts,
    }
