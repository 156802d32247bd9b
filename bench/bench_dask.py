"""The distributed route on a LocalCluster of 4 workers against the in-memory engine.

Data: d = 5, points in 30 Gaussian blobs, three colors in proportions 5:3:2 with intervals
[5, 9], [4, 8], [3, 6]; k = 20 and one privacy bound for every size (L = 25,000). The
points are generated on the workers, block by block from the block's index (the points
and the colors by generators of their own, each in a task of its own, so each is made
once), so no process ever holds the whole data set; the in-memory rows generate the same
blocks locally. A second kind, uniform points in d = 20 (almost one point type per
point at the optimal radius), exercises the dense type tables.

Per distributed row: wall time, passes per phase, the peak resident memory of every
worker, the client's peak (its resident growth, and with --trace-client the Python
allocations traced during the fit, a run that tracing slows down), the state the workers
keep per point between passes (coordinates and group), and the radius. Per in-memory row
(a subprocess of its own, the engine on as many threads as the cluster has): time, peak
memory and radius. With --dask-ml, dask-ml's
KMeans (k clusters, the same points and cluster) where it is installed.

Below each distributed row, the seconds spent per phase (from the end of one pass to the
end of the next, so the client's work between passes counts to the pass after it). With
--baseline DIR, the same distributed row also runs on the route installed in DIR (for
example `pip install --no-deps --target DIR .` in a checkout of an older revision), in
the same run, each route in a fresh process.

After the table, a cost model fitted to the distributed rows,
time = a + b * passes + c * n / threads, is extrapolated to 1e9 points of d = 10 and
k = 50 on 32 nodes of 16 cores (the per-point cost scaled by k^2 * d, the passes by k).

    taskset -c 8-11 python bench/bench_dask.py                 # 1M, 5M, 20M side by side
    python bench/bench_dask.py --sizes 2000000 --dask-ml       # chosen sizes, with dask-ml
    python bench/bench_dask.py --kind uniform20 --sizes 1000000 --k 50
    python bench/bench_dask.py --sizes 1000000 --baseline /tmp/route-6c9e982
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
import tracemalloc

import numpy as np

K = 20
L = 25_000
REP_INTERVALS = [(5, 9), (4, 8), (3, 6)]
BLOCK = 1_000_000
TRACE = False


def block_points(index, rows, kind):
    """The points of one block, from the block's index alone."""
    rng = np.random.default_rng(1000 + index)
    if kind == "uniform20":
        x = rng.random((rows, 20))
    else:
        blob_centers = np.random.default_rng(0).uniform(-50.0, 50.0, size=(30, 5))
        x = blob_centers[rng.integers(0, 30, size=rows)] + rng.normal(size=(rows, 5)) * 3.0
    return x.astype(np.float32)


def block_colors(index, rows):
    """The colors of one block, from the block's index alone (a generator of their own,
    so the task that makes a block's colors does not make its points too)."""
    return np.random.default_rng([2000, index]).choice(3, size=rows, p=[0.5, 0.3, 0.2])


def block(index, rows, kind):
    """Points and colors of one block."""
    return block_points(index, rows, kind), block_colors(index, rows)


def dims(kind):
    return 20 if kind == "uniform20" else 5


def in_memory_row(n, kind, threads):
    import lomvar

    global K
    K = int(os.environ.get("BENCH_DASK_K", K))
    parts = [block(i, min(BLOCK, n - i * BLOCK), kind) for i in range(-(-n // BLOCK))]
    x = np.concatenate([p[0] for p in parts])
    colors = np.concatenate([p[1] for p in parts])
    del parts
    model = lomvar.Lomvar(K, L, REP_INTERVALS)
    start = time.perf_counter()
    model.fit(x, colors, verbose=0, thread_count=max(2, threads))
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"radius": model.radius, "time": elapsed, "peak_mb": peak}))


def distributed_row(n, kind, memory_limit, threads, dask_ml=False):
    import dask

    global K
    K = int(os.environ.get("BENCH_DASK_K", K))
    import dask.array as da
    from distributed import Client, LocalCluster

    from lomvar_ml._distributed import fit_arrays

    d = dims(kind)
    sizes = [min(BLOCK, n - i * BLOCK) for i in range(-(-n // BLOCK))]

    def points():
        # Fresh keys at every call: a second computation on the fitted collections
        # collides in the scheduler with the keys the fit left there (KeyError). Points
        # and colors come from tasks of their own: each is made once.
        xs = [da.from_delayed(dask.delayed(block_points)(i, s, kind), shape=(s, d), dtype=np.float32)
              for i, s in enumerate(sizes)]
        cs = [da.from_delayed(dask.delayed(block_colors)(i, s), shape=(s,), dtype=np.int64)
              for i, s in enumerate(sizes)]
        return da.concatenate(xs), da.concatenate(cs)

    X, C = points()
    with LocalCluster(n_workers=4, threads_per_worker=threads, memory_limit=memory_limit,
                      processes=True, dashboard_address=":0") as cluster, Client(cluster) as client:
        # Fresh workers import the package on their first task (a few seconds, scikit-learn
        # included); that is left out of the fit's time, for every route alike.
        client.run(lambda: __import__("lomvar_ml._distributed"))
        rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        traced_run = os.environ.get("BENCH_DASK_TRACE") == "1"
        if traced_run:  # tracing every allocation slows the client down: only when asked
            tracemalloc.start()
        phases = {}
        start = time.perf_counter()
        last = [start]

        def passed(phase, count):
            now = time.perf_counter()
            phases[phase] = phases.get(phase, 0.0) + now - last[0]
            last[0] = now

        result = fit_arrays(X, C, k=K, privacy_bound=L, rep_intervals=REP_INTERVALS, client=client,
                            on_pass=passed)
        elapsed = time.perf_counter() - start
        traced = tracemalloc.get_traced_memory()[1] / 2**20 if traced_run else None
        if traced_run:
            tracemalloc.stop()
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - rss0
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        kmeans = None
        if dask_ml:
            kmeans = dask_ml_row(points()[0], client)
    kept = d * 4 + 4  # float32 coordinates and an int32 group code; distances live per task
    # The result meets the problem: every center serves L points, the groups of the centers
    # lie in their intervals (the labels' radius is the search's, checked by the tests).
    groups = [int(block_colors(g // BLOCK, sizes[g // BLOCK])[g % BLOCK]) for g in result["center_indices"]]
    per_group = np.bincount(groups, minlength=len(REP_INTERVALS))
    valid = bool(result["loads"].min() >= L) and all(
        a <= c <= b for c, (a, b) in zip(per_group, REP_INTERVALS))
    return {"radius": float(result["radius"]), "time": elapsed, "peaks_mb": sorted(peaks.values()),
            "bytes_per_point": kept, "passes": result["passes"], "valid": valid,
            "client_traced_mb": traced, "client_rss_growth_mb": rss, "kmeans": kmeans,
            "phase_seconds": phases, "after_last_pass": elapsed - (last[0] - start)}


def dask_ml_row(X, client):
    """Seconds of dask-ml's KMeans on the same points (None where it is not installed)."""
    try:
        from dask_ml.cluster import KMeans
    except ImportError:
        return None
    start = time.perf_counter()
    try:
        KMeans(n_clusters=K, random_state=0).fit(X)
    except Exception as error:  # its failure is reported, the row of this route kept
        print(f"dask-ml's KMeans failed: {type(error).__name__}: {error}", file=sys.stderr)
        return None
    return time.perf_counter() - start


def cost_model(rows, threads):
    """Least-squares fit of time = a + b * passes + c * n / threads, and its
    extrapolation to 1e9 points (d = 10, k = 50, 32 nodes of 16 cores)."""
    if len(rows) < 2:
        return None
    A = np.array([[1.0, sum(r["passes"].values()), n / threads] for n, r in rows])
    t = np.array([r["time"] for _, r in rows])
    (a, b, c), *_ = np.linalg.lstsq(A, t, rcond=None)
    a, b, c = max(a, 0.0), max(b, 0.0), max(c, 0.0)
    passes = sum(rows[-1][1]["passes"].values()) - rows[-1][1]["passes"].get("farthest-first", K) + 50
    # The prefix passes' work per point grows with the sum of the prefix lengths (~k^2 / 2)
    # times d, so the per-point cost is scaled by k^2 * d (conservative for the other passes).
    scale = (50 * 50 * 10) / (K * K * 5)
    big = a + b * passes + c * scale * 1e9 / (32 * 16)
    return a, b, c, passes, big


def _child(flag, n, kind, threads, extra=(), site=None):
    env = dict(os.environ, BENCH_DASK_K=str(K), BENCH_DASK_TRACE="1" if TRACE else "0")
    if site:
        env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    child = subprocess.run([sys.executable, os.path.abspath(__file__), flag, str(n), "--kind", kind,
                            "--threads", str(threads), *extra],
                           capture_output=True, text=True, check=False, env=env, cwd="/" if site else None)
    if child.returncode != 0:
        raise SystemExit(f"{flag} n = {n} failed:\n{child.stdout}\n{child.stderr[-4000:]}")
    return json.loads(child.stdout.strip().splitlines()[-1])


def measure_in_memory(n, kind, threads):
    return _child("--in-memory-row", n, kind, threads)


def measure_distributed(n, args, site=None):
    extra = ["--memory-limit", args.memory_limit] + (["--dask-ml"] if args.dask_ml and not site else [])
    return _child("--distributed-row", n, args.kind, args.threads, extra, site)


def main():
    global K, TRACE
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[1_000_000, 5_000_000, 20_000_000])
    parser.add_argument("--kind", default="blobs", choices=["blobs", "uniform20"])
    parser.add_argument("--memory-limit", default="4GiB")
    parser.add_argument("--threads", type=int, default=1, help="threads per worker")
    parser.add_argument("--in-memory-up-to", type=int, default=20_000_000)
    parser.add_argument("--dask-ml", action="store_true", help="time dask-ml's KMeans too")
    parser.add_argument("--k", type=int, default=K, help="number of centers")
    parser.add_argument("--trace-client", action="store_true",
                        help="trace the client's Python allocations (slows the distributed rows)")
    parser.add_argument("--baseline", help="a folder with an older lomvar_ml installed, run in the same run")
    parser.add_argument("--in-memory-row", type=int)
    parser.add_argument("--distributed-row", type=int)
    args = parser.parse_args()
    K = int(os.environ.get("BENCH_DASK_K", args.k))
    TRACE = args.trace_client
    if args.in_memory_row:
        in_memory_row(args.in_memory_row, args.kind, args.threads)
        return
    if args.distributed_row:
        row = distributed_row(args.distributed_row, args.kind, args.memory_limit, args.threads, args.dask_ml)
        print(json.dumps(row))
        return
    print(f"kind {args.kind}, d = {dims(args.kind)}, k = {K}, L = {L}, intervals {REP_INTERVALS}, "
          f"4 workers x {args.threads} threads, memory limit {args.memory_limit} per worker")
    total_threads = 4 * args.threads
    print(f"{'n':>12} | {'route':<11} | {'time s':>8} | {'ratio':>5} | {'radius':>10} | "
          f"{'peak MB per worker':<24} | {'client MB':<15} | valid | passes")
    rows = []
    for n in args.sizes:
        mem = None
        if n <= args.in_memory_up_to:
            mem = measure_in_memory(n, args.kind, total_threads)
            print(f"{n:>12,} | {'in memory':<11} | {mem['time']:>8.1f} | {'':>5} | {mem['radius']:>10.6g} | "
                  f"{mem['peak_mb']:>7.0f} (one process){'':<4} | {'':<15} |       |", flush=True)
        routes = [("baseline", measure_distributed(n, args, args.baseline))] if args.baseline else []
        row = measure_distributed(n, args)
        rows.append((n, row))
        for name, r in routes + [("distributed", row)]:
            peaks = ", ".join(f"{p:.0f}" for p in r["peaks_mb"])
            passes = ", ".join(f"{k} {v}" for k, v in r["passes"].items())
            ratio = f"{r['time'] / mem['time']:.1f}x" if mem else ""
            traced = "" if r["client_traced_mb"] is None else f"{r['client_traced_mb']:.0f} tr, "
            client = f"{traced}{r['client_rss_growth_mb']:.0f} rss"
            print(f"{n:>12,} | {name:<11} | {r['time']:>8.1f} | {ratio:>5} | {r['radius']:>10.6g} | "
                  f"{peaks:<24} | {client:<15} | {str(r['valid']):<5} | {passes}", flush=True)
            spent = ", ".join(f"{k} {v:.2f}" for k, v in r.get("phase_seconds", {}).items())
            if spent:
                print(f"{'':>12} | {'':<11} | seconds per phase: {spent}, after the last pass "
                      f"{r['after_last_pass']:.2f}", flush=True)
        if row["kmeans"] is not None:
            print(f"{n:>12,} | {'dask-ml KM':<11} | {row['kmeans']:>8.1f} | {'':>5} | {'':>10} | {'':<24} | "
                  f"{'':<15} |       | KMeans(n_clusters={K})", flush=True)
    model = cost_model(rows, total_threads)
    if model is not None:
        a, b, c, passes, big = model
        print(f"cost model: time = {a:.2f} s + {b * 1e3:.1f} ms per pass + {c * 1e9:.1f} s per 1e9 "
              f"points per thread (k = {K}, d = {dims(args.kind)})")
        print(f"extrapolated: 1e9 points, d = 10, k = 50, 32 nodes x 16 cores, {passes} passes: "
              f"{big:.0f} s ({big / 60:.1f} min)")


if __name__ == "__main__":
    main()
