"""The engine at large k, side by side with a baseline build, on several data seeds.

    python bench/bench_large_k.py                          # this interpreter's lomvar only
    python bench/bench_large_k.py --baseline-rev 024aaa9   # and a build of 024aaa9 beside it
    python bench/bench_large_k.py --ks 100 1000 --seeds 1 2 3 --cores 12,13

The data are those of bench_engine.py (d = 5, 30 Gaussian blobs, three colors 5:3:2) at
n = 100,000 by default, drawn with each seed of --seeds; no intervals, L = n / (4k),
thread_count = 2, every child pinned with `taskset -c --cores`. Per k and build the table
shows the median of the seeds and their range (min-max) for the fit, every phase (from the
brief log) and the peak memory growth of the fit (high-water mark reset before the fit,
in MB); the radius column is that of the first seed, and a mark shows whether every seed's
radius equals the baseline's. The growth in k is the exponent of the median fit between
the smallest and the largest k up to --exponent-to (1000 by default). The baseline runs
only up to --baseline-max-k (1000 by default): before opening lists were held as steps,
k = 2000 needed about 21 GB for them alone.

A second table (--gaussian, on by default) is one Gaussian of n = 200,000 points at
k = 400, where the clusters overlap and the sweep and the flows work hardest.
"""
import argparse
import json
import math
import os
import pathlib
import re
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_engine import (PHASES, baseline_from_rev, blobs, duration_seconds,  # noqa: E402
                          reset_peak, status_kb, table)


def child(n, k, seed, gaussian):
    import numpy as np

    import lomvar

    if gaussian:
        rng = np.random.default_rng(seed)
        data = rng.normal(size=(n, 5))
        colors = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    else:
        data, colors = blobs(n, seed)
    model = lomvar.Lomvar(k, n // (4 * k), [])
    before = status_kb("VmRSS")
    reset_peak()
    model.fit(data, colors, verbose=1, thread_count=2)
    growth = status_kb("VmHWM") - before
    sys.stdout.flush()
    print("\n" + json.dumps({"radius": model.radius, "time": model.running_time,
                             "growth_kb": growth}))


def run_child(python, cores, n, k, seed, gaussian):
    command = [python, str(pathlib.Path(__file__).resolve()), "--child",
               str(n), str(k), str(seed), str(int(gaussian))]
    if cores:
        command = ["taskset", "-c", cores, *command]
    done = subprocess.run(command, capture_output=True, text=True, encoding="utf-8", check=False)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{done.stdout[-3000:]}\n{done.stderr}")
    log, _, last = done.stdout.rstrip("\n").rpartition("\n")
    result = json.loads(last)
    pattern = r"  - (Phase \d|Rerun of phase 2) done \(time: ([0-9.]+(?:s|ms|\u00b5s|ns))"
    phases = dict(re.findall(pattern, log))
    result["phases"] = [duration_seconds(phases.get(name, "-")) for name in
                        ("Phase 1", "Phase 2", "Phase 3", "Phase 4", "Phase 5",
                         "Rerun of phase 2")]
    return result


def spread(values, digits=2):
    """'median (min-max)'."""
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def rows_of(builds, runs, label):
    rows = []
    base_radii = [r["radius"] for r in runs[builds[0][0]]] if builds[0][0] in runs else []
    for name, _ in builds:
        if name not in runs:
            continue
        seeds = runs[name]
        same = all(a["radius"] == b for a, b in zip(seeds, base_radii))
        mark = "" if same else " (differs)"
        if not base_radii or name == builds[0][0]:
            mark = ""
        rows.append([label, name, spread([r["time"] for r in seeds]),
                     *(spread([r["phases"][p] for r in seeds]) for p in range(len(PHASES))),
                     f"{seeds[0]['radius']:.4f}" + mark,
                     spread([r["growth_kb"] / 1024 for r in seeds], 0)])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="PYTHON", help="an interpreter with another lomvar")
    parser.add_argument("--baseline-rev", metavar="REV", help="build this revision as baseline")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--ks", type=int, nargs="+", default=[100, 200, 400, 1000, 2000])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--exponent-to", type=int, default=1000)
    parser.add_argument("--baseline-max-k", type=int, default=1000)
    parser.add_argument("--cores", default="12,13", help="taskset list ('' = all)")
    parser.add_argument("--no-gaussian", action="store_true", help="skip the Gaussian row")
    parser.add_argument("--child", nargs=4, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        n, k, seed, gaussian = args.child
        child(n, k, seed, bool(gaussian))
        return

    builds = [("this", sys.executable)]
    if args.baseline_rev:
        builds.insert(0, (f"base {args.baseline_rev}", baseline_from_rev(args.baseline_rev)))
    elif args.baseline:
        builds.insert(0, ("baseline", args.baseline))
    cores = args.cores or None
    print(f"cores {args.cores or 'all'}; {os.cpu_count()} CPUs; seeds {args.seeds}; "
          + "; ".join(f"{name}: {python}" for name, python in builds), flush=True)
    header = ("k", "build", "fit", *PHASES, "radius", "peak MB")

    rows, medians = [], {}
    for k in args.ks:
        runs = {name: [run_child(python, cores, args.n, k, seed, False) for seed in args.seeds]
                for name, python in builds
                if name == "this" or k <= args.baseline_max_k}
        for name in runs:
            medians[name, k] = statistics.median(r["time"] for r in runs[name])
        rows += rows_of(builds, runs, str(k))
        print(f"done k = {k}", file=sys.stderr, flush=True)
    print(f"\nfit, n = {args.n:,}, d = 5, blobs, no intervals, L = n/(4k), thread_count = 2; "
          "seconds and MB, median (range) over the seeds")
    print(table(header, rows))
    counted = [k for k in args.ks if k <= args.exponent_to]
    if len(counted) >= 2:
        k0, k1 = counted[0], counted[-1]
        print(f"growth in k (exponent of the median fit, k = {k0} to {k1}): " + ", ".join(
            f"{name} {math.log(medians[name, k1] / medians[name, k0]) / math.log(k1 / k0):.2f}"
            for name, _ in builds))

    if not args.no_gaussian:
        runs = {name: [run_child(python, cores, 200_000, 400, seed, True) for seed in args.seeds]
                for name, python in builds}
        print("\none Gaussian, n = 200,000, d = 5, k = 400, L = n/(4k), thread_count = 2")
        print(table(header, rows_of(builds, runs, "400")))


if __name__ == "__main__":
    main()
