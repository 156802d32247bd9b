"""The distributed route's phases 3 and 4 against the in-memory fit on the same prefix
clusterings: what the route's own loads change.

Per generated instance (a 2-worker LocalCluster; the engine `lomvar.Lomvar` on the same
float32 coordinates): the route's fit, recording the loads and the new centers its client
computes for every prefix clustering; the engine's fit (its verbose log gives phase 4's new
centers per clustering and the final radius); the engine's private assignment of every
prefix (its loads) and of every candidate set that differs (its exact private radius).
Printed per instance as one JSON line, then the counts:

- clusterings whose loads differ, whose new centers differ, and of those whose candidate
  has a worse / better exact private radius on the route;
- final radius of the route against the in-memory fit's (worse / equal / better), and
  against the route's own choice (smallest exact radius) over the engine's candidates,
  which isolates what the loads change.

    taskset -c 4-7 python bench/bench_dask_phases.py            # k = 10, 30, loose intervals
    taskset -c 4-7 python bench/bench_dask_phases.py --wide     # k = 20, 50, 80, tight intervals
"""
from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import sys
import tempfile

import numpy as np

PHASE4 = re.compile(r"\tC_(\d+):\t(?:\(([0-9, ]*)\) \tassignment_radius: (\S+);\tforrest_radius: (\S+);"
                    r"|no new centers meet the representative intervals;) number of flow problems solved: (\d+)")


def make_data(kind, n, d, gamma, seed):
    rng = np.random.default_rng(seed)
    if kind == "blobs":
        x = rng.normal(size=(n, d))
        x[: n // 3] += 5
        x[n // 3: n // 2, 0] -= 6
    else:
        x = rng.random((n, d))
    return x.astype(np.float32), rng.integers(0, gamma, size=n)


def engine_fit(lomvar, x, colors, k, L, intervals):
    """(farthest-first centers, phase 4's new centers per clustering, final radius); the
    engine's log goes to a file (a pipe would fill up and block the engine)."""
    model = lomvar.Lomvar(k=k, privacy_bound=L, rep_intervals=intervals)
    with tempfile.TemporaryFile() as f:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(f.fileno(), 1)
        try:
            model.fit(x, colors, verbose=2, thread_count=2)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        f.seek(0)
        log = f.read().decode()
    centers = [int(v) for v in re.search(r"Gonzalez heuristic: \(([0-9, ]+)\)", log).group(1).split(",")]
    phase4 = log[log.index("Phase 4 done"):log.index("Phase 5 done")]
    chosen = {int(j): [int(v) for v in pts.split(",")] for j, pts, _, _, _ in PHASE4.findall(phase4) if pts}
    return centers, chosen, np.float32(model.radius)


class Engine:
    """The engine's private assignment of center lists (radius, loads), each once."""

    def __init__(self, lomvar, x, colors, L):
        self.model = lomvar.Lomvar(k=1, privacy_bound=L)
        self.model.insert(x, colors)
        self.done = {}

    def run(self, centers):
        key = tuple(int(c) for c in centers)
        if key not in self.done:
            self.model.private_assignment_by_centers(list(key), thread_count=2)
            labels = np.asarray(self.model.cluster_labels, dtype=np.int64)
            self.done[key] = (np.float32(self.model.radius), np.bincount(labels, minlength=len(key)))
        return self.done[key]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wide", action="store_true", help="k = 20, 50, 80 with tight intervals")
    args = parser.parse_args()
    import dask.array as da
    import distributed
    import lomvar
    from lomvar_ml._distributed import driver, fit_arrays, phases

    if args.wide:
        table = itertools.product(["blobs", "uniform"], [3000], [20, 50, 80], ["n/2k", "n/4k"], [2, 4], [2, 3, 4])
    else:
        table = itertools.product(["blobs", "uniform"], [2000, 6000], [10, 30], ["20", "n/2k"], [2, 3], [0, 1])
    seen = {}
    client_phases = phases.new_centers

    def recorded(coords, loads, *rest):
        out = client_phases(coords, loads, *rest)
        seen["loads"] = [np.asarray(lo) for lo in loads]
        seen["chosen"] = {j: best[0] for j, best in out[0]}
        return out

    driver.phases.new_centers = recorded
    rows = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        for kind, n, k, L_rule, gamma, seed in table:
            L = {"20": 20, "n/2k": n // (2 * k), "n/4k": n // (4 * k)}[L_rule]
            if args.wide:
                intervals = [(max(0, k // gamma - 1), k // gamma + 2)] * gamma
            else:
                intervals = [(max(1, k // (2 * gamma)), k)] * gamma
            x, colors = make_data(kind, n, 3, gamma, 100 * seed + k + gamma)
            rows_per_chunk = n // 3 + 1
            result = fit_arrays(da.from_array(x, chunks=(rows_per_chunk, 3)), da.from_array(colors, chunks=rows_per_chunk),
                                k=k, privacy_bound=L, rep_intervals=intervals, client=client)
            centers, chosen, in_memory = engine_fit(lomvar, x, colors, k, L, intervals)
            if list(result["farthest_first"]) != centers:
                raise AssertionError("the farthest-first centers differ from the engine's")
            engine = Engine(lomvar, x, colors, L)
            row = dict(kind=kind, n=n, k=k, L=L, gamma=gamma, seed=seed, loads_differ=0, centers_differ=0,
                       worse=0, better=0, only_route=0, only_in_memory=0)
            for j in range(k):
                row["loads_differ"] += not np.array_equal(seen["loads"][j], engine.run(centers[: j + 1])[1])
                a, b = seen["chosen"].get(j), chosen.get(j)
                if a == b:
                    continue
                row["centers_differ"] += 1
                if a is None or b is None:
                    row["only_in_memory" if a is None else "only_route"] += 1
                    continue
                ra, rb = engine.run(a)[0], engine.run(b)[0]
                row["worse"] += int(ra > rb)
                row["better"] += int(ra < rb)
            row["route"] = float(result["radius"])
            row["in_memory"] = float(in_memory)
            row["route_on_engine_loads"] = float(min(engine.run(c)[0] for c in chosen.values())) if chosen else float("inf")
            rows.append(row)
            print(json.dumps(row), flush=True)

    def count(key, other):
        return " / ".join(str(sum(op(r[key], r[other]) for r in rows))
                          for op in (lambda a, b: a > b, lambda a, b: a == b, lambda a, b: a < b))

    total = {key: sum(r[key] for r in rows) for key in
             ["k", "loads_differ", "centers_differ", "worse", "better", "only_route", "only_in_memory"]}
    print(f"instances {len(rows)}; clusterings {total['k']}: loads differ {total['loads_differ']}, "
          f"new centers differ {total['centers_differ']} (exact radius worse {total['worse']}, better "
          f"{total['better']}; only on the route {total['only_route']}, only in memory {total['only_in_memory']})")
    print(f"final radius, route against in memory, worse / equal / better: {count('route', 'in_memory')}")
    print(f"final radius, route against its choice over the engine's candidates: {count('route', 'route_on_engine_loads')}")


if __name__ == "__main__":
    main()
