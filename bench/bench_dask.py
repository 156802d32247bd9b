"""The distributed route on a LocalCluster of 4 workers against the in-memory engine.

Data: d = 5, points in 30 Gaussian blobs, three colors in proportions 5:3:2 with intervals
[5, 9], [4, 8], [3, 6]; k = 20 and one privacy bound for every size (L = 25,000). The
points are generated on the workers, block by block from the block's index, so no
process ever holds the whole data set; the in-memory rows generate the same first
blocks locally. A second kind, uniform points in d = 20 (almost one point type per
point at the optimal radius), exercises the dense type tables.

Per distributed row: wall time, passes per phase, the peak resident memory of every
worker, the state the workers keep per point between passes (coordinates and group),
and the radius. Per in-memory row (a subprocess of its own): time, peak
memory and radius.

    python bench/bench_dask.py                      # 2M and 10M side by side, then 50M
    python bench/bench_dask.py --sizes 2000000      # chosen sizes
    python bench/bench_dask.py --kind uniform20 --sizes 1000000
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

K = 20
L = 25_000
REP_INTERVALS = [(5, 9), (4, 8), (3, 6)]
BLOCK = 1_000_000


def block(index, rows, kind):
    """Points and colors of one block, from the block's index alone."""
    rng = np.random.default_rng(1000 + index)
    if kind == "uniform20":
        x = rng.random((rows, 20))
    else:
        blob_centers = np.random.default_rng(0).uniform(-50.0, 50.0, size=(30, 5))
        x = blob_centers[rng.integers(0, 30, size=rows)] + rng.normal(size=(rows, 5)) * 3.0
    colors = rng.choice(3, size=rows, p=[0.5, 0.3, 0.2])
    return x.astype(np.float32), colors


def dims(kind):
    return 20 if kind == "uniform20" else 5


def in_memory_row(n, kind):
    import lomvar

    parts = [block(i, min(BLOCK, n - i * BLOCK), kind) for i in range(-(-n // BLOCK))]
    x = np.concatenate([p[0] for p in parts])
    colors = np.concatenate([p[1] for p in parts])
    del parts
    model = lomvar.Lomvar(K, L, REP_INTERVALS)
    start = time.perf_counter()
    model.fit(x, colors, verbose=0)
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"radius": model.radius, "time": elapsed, "peak_mb": peak}))


def distributed_row(n, kind, memory_limit, threads):
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster

    from lomvar_ml._distributed import fit_arrays

    d = dims(kind)
    sizes = [min(BLOCK, n - i * BLOCK) for i in range(-(-n // BLOCK))]
    xs = [da.from_delayed(dask.delayed(block)(i, s, kind)[0], shape=(s, d), dtype=np.float32)
          for i, s in enumerate(sizes)]
    cs = [da.from_delayed(dask.delayed(block)(i, s, kind)[1], shape=(s,), dtype=np.int64)
          for i, s in enumerate(sizes)]
    X, C = da.concatenate(xs), da.concatenate(cs)
    with LocalCluster(n_workers=4, threads_per_worker=threads, memory_limit=memory_limit,
                      processes=True, dashboard_address=":0") as cluster, Client(cluster) as client:
        start = time.perf_counter()
        result = fit_arrays(X, C, k=K, privacy_bound=L, rep_intervals=REP_INTERVALS, client=client)
        elapsed = time.perf_counter() - start
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    kept = d * 4 + 4  # float32 coordinates and an int32 group code; distances live per task
    # The result meets the problem: every center serves L points, the groups of the centers
    # lie in their intervals (the labels' radius is the search's, checked by the tests).
    groups = [int(block(g // BLOCK, sizes[g // BLOCK], kind)[1][g % BLOCK]) for g in result["center_indices"]]
    per_group = np.bincount(groups, minlength=len(REP_INTERVALS))
    valid = bool(result["loads"].min() >= L) and all(
        a <= c <= b for c, (a, b) in zip(per_group, REP_INTERVALS))
    return {"radius": float(result["radius"]), "time": elapsed, "peaks_mb": sorted(peaks.values()),
            "bytes_per_point": kept, "passes": result["passes"], "valid": valid}


def measure_in_memory(n, kind):
    child = subprocess.run([sys.executable, __file__, "--in-memory-row", str(n), "--kind", kind],
                           capture_output=True, text=True, check=False)
    if child.returncode != 0:
        raise SystemExit(f"in-memory n = {n} failed:\n{child.stdout}\n{child.stderr}")
    return json.loads(child.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[2_000_000, 10_000_000, 50_000_000])
    parser.add_argument("--kind", default="blobs", choices=["blobs", "uniform20"])
    parser.add_argument("--memory-limit", default="4GiB")
    parser.add_argument("--threads", type=int, default=3, help="threads per worker")
    parser.add_argument("--in-memory-up-to", type=int, default=10_000_000)
    parser.add_argument("--in-memory-row", type=int)
    args = parser.parse_args()
    if args.in_memory_row:
        in_memory_row(args.in_memory_row, args.kind)
        return
    print(f"kind {args.kind}, d = {dims(args.kind)}, k = {K}, L = {L}, intervals {REP_INTERVALS}, "
          f"4 workers x {args.threads} threads, memory limit {args.memory_limit} per worker")
    print(f"{'n':>12} | {'route':<11} | {'time s':>8} | {'radius':>10} | {'peak MB per worker':<26} | "
          f"{'B/point kept':>12} | valid | passes")
    for n in args.sizes:
        if n <= args.in_memory_up_to:
            mem = measure_in_memory(n, args.kind)
            print(f"{n:>12,} | {'in memory':<11} | {mem['time']:>8.1f} | {mem['radius']:>10.6g} | "
                  f"{mem['peak_mb']:>8.0f} (one process){'':<9} | {'':>12} |       |", flush=True)
        row = distributed_row(n, args.kind, args.memory_limit, args.threads)
        peaks = ", ".join(f"{p:.0f}" for p in row["peaks_mb"])
        passes = ", ".join(f"{k} {v}" for k, v in row["passes"].items())
        print(f"{n:>12,} | {'distributed':<11} | {row['time']:>8.1f} | {row['radius']:>10.6g} | "
              f"{peaks:<26} | {row['bytes_per_point']:>12} | {str(row['valid']):<5} | {passes}", flush=True)


if __name__ == "__main__":
    main()
