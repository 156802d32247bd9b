"""The distributed route's cost per chunk of the input: submitting the blocks, and a fit.

Data: chunks of ROWS points (d = 3, two colors) generated on the workers, the points and
the colors of a chunk from one task. Per number of chunks and route, in a fresh process
each: the seconds until every block exists on the workers (the submission of one task
per chunk and the wait), and the seconds of a whole `fit_arrays` (k = 5). Several data
seeds; the table shows the median and the range. With --baseline DIR, the same rows run
on the route installed in DIR (`pip install --no-deps --target DIR .` in a checkout of
an older revision), in the same run.

    taskset -c 14 python bench/bench_dask_chunks.py --baseline /work/wt/route-cb162e5
    python bench/bench_dask_chunks.py --chunks 100 400 --seeds 0 1 2
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROWS = 1000
K, L = 5, 50


def _chunk(i, seed):
    rng = np.random.default_rng([seed, i])
    return rng.normal(size=(ROWS, 3)) + (i % 7), rng.integers(0, 2, size=ROWS)


def one_row(chunks, seed, workers):
    import dask
    import dask.array as da
    import distributed

    from lomvar_ml._distributed import driver

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        def data():
            parts = [dask.delayed(_chunk, nout=2)(i, seed) for i in range(chunks)]
            X = da.concatenate([da.from_delayed(p[0], shape=(ROWS, 3), dtype=np.float64) for p in parts])
            C = da.concatenate([da.from_delayed(p[1], shape=(ROWS,), dtype=np.int64) for p in parts])
            return X, C

        client.run(__import__, "lomvar_ml._distributed.kernels")  # the workers' imports first
        X, C = data()
        start = time.perf_counter()
        run = driver.Run(client, X, C, np.zeros(3))
        distributed.wait(run.blocks)
        blocks = time.perf_counter() - start
        run.close()
        del run
        X, C = data()
        start = time.perf_counter()
        result = driver.fit_arrays(X, C, k=K, privacy_bound=L, rep_intervals=[(1, 4), (1, 4)], client=client)
        fit = time.perf_counter() - start
    return {"blocks": blocks, "fit": fit, "radius": float(result["radius"])}


def measure(chunks, seed, workers, route_dir):
    env = dict(os.environ)
    if route_dir:
        env["PYTHONPATH"] = os.pathsep.join([route_dir] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, __file__, "--row", str(chunks), str(seed), "--workers", str(workers)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def _fmt(values):
    v = sorted(values)
    return f"{np.median(v):7.2f} ({v[0]:.2f}-{v[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, nargs="*", default=[50, 100, 200, 400])
    parser.add_argument("--seeds", type=int, nargs="*", default=[0, 1, 2])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--baseline", help="a folder with an older lomvar_ml installed, run in the same run")
    parser.add_argument("--row", type=int, nargs=2)
    args = parser.parse_args()
    if args.row:
        print(json.dumps(one_row(args.row[0], args.row[1], args.workers)))
        return
    routes = [("this", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"{ROWS} rows a chunk, d = 3, k = {K}, L = {L}, {args.workers} workers x 1 thread, "
          f"seeds {args.seeds}: median (range) in seconds")
    print(f"{'chunks':>6} | {'route':<8} | {'blocks made':<20} | {'whole fit':<20} | radius equal")
    for chunks in args.chunks:
        got = {name: [measure(chunks, s, args.workers, d) for s in args.seeds] for name, d in routes}
        for name, rows in got.items():
            same = "" if name == "this" else str(all(a["radius"] == b["radius"] for a, b in zip(rows, got["this"])))
            print(f"{chunks:>6} | {name:<8} | {_fmt([r['blocks'] for r in rows]):<20} | "
                  f"{_fmt([r['fit'] for r in rows]):<20} | {same}", flush=True)


if __name__ == "__main__":
    main()
