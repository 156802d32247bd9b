"""Full `fit` at n = 10,000, 100,000 and 1,000,000 points: per-phase times and peak memory.

Every row runs in a subprocess of its own, so that its peak resident memory (ru_maxrss) is
its own. Data: d = 5, points in 30 Gaussian blobs, three colors in proportions 5:3:2 with
intervals [5, 9], [4, 8], [3, 6]; k = 20, privacy bound L = n / (4k). The per-phase times
come from the verbose log's times line (phase 1 includes the problem checks).

    python bench/bench_fit.py                 # all rows
    python bench/bench_fit.py 10000 100000    # chosen sizes
    python bench/bench_fit.py --threads 4     # a fixed thread count (default: all CPUs)
"""
import argparse
import json
import re
import resource
import subprocess
import sys

D = 5
K = 20
REP_INTERVALS = [(5, 9), (4, 8), (3, 6)]
UNITS = {"s": 1.0, "ms": 1e-3, "\u00b5s": 1e-6, "ns": 1e-9}


def duration_seconds(text):
    number, unit = re.fullmatch(r"([0-9.]+)(s|ms|\u00b5s|ns)", text).groups()
    return float(number) * UNITS[unit]


def run_row(n, threads):
    """Runs in the child: fits one data set and prints one JSON line after the log."""
    import numpy as np

    import lomvar

    rng = np.random.default_rng(n)
    blob_centers = rng.uniform(-50.0, 50.0, size=(30, D))
    data = blob_centers[rng.integers(0, 30, size=n)] + rng.normal(size=(n, D)) * 3.0
    colors = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    model = lomvar.Lomvar(K, n // (4 * K), REP_INTERVALS)
    model.fit(data, colors, verbose=2, thread_count=threads)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    per_color = [sum(1 for c in model.centers if colors[c] == color) for color in range(3)]
    sys.stdout.flush()
    print(json.dumps({"radius": model.radius, "time": model.running_time, "centers": per_color,
                      "rss_before_kb": before, "rss_peak_kb": peak}))


def measure(n, threads):
    child = subprocess.run([sys.executable, __file__, "--row", str(n), "--threads", str(threads)],
                           capture_output=True, text=True, encoding="utf-8", check=False)
    if child.returncode != 0:
        raise SystemExit(f"n = {n} failed:\n{child.stdout}\n{child.stderr}")
    log, _, result_line = child.stdout.rstrip("\n").rpartition("\n")
    result = json.loads(result_line)
    times = re.search(r"\tTimes: phase 1: (\S+); phase 2: (\S+); phase 3: (\S+); phase 4: (\S+); "
                      r"phase 5: (\S+); phase 2 rerun: (\S+);", log)
    cores = re.search(r"threads on (\d+) cores", log)
    used = re.search(r"with (\d+) threads", log)
    result["phases"] = [duration_seconds(t) if t != "-" else 0.0 for t in times.groups()]
    result["threads"] = int(used.group(1))
    result["cores"] = int(cores.group(1))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--row", type=int)
    args = parser.parse_args()
    if args.row:
        run_row(args.row, args.threads)
        return

    header = ("n", "L", "total s", "ph1", "ph2", "ph3", "ph4", "ph5", "rerun", "radius",
              "colors", "data MB", "peak MB")
    rows = []
    for n in args.sizes:
        r = measure(n, args.threads)
        rows.append((f"{n:,}", f"{n // (4 * K):,}", f"{r['time']:.3f}",
                     *(f"{t:.3f}" for t in r["phases"]), f"{r['radius']:.4f}",
                     "/".join(map(str, r["centers"])), f"{r['rss_before_kb'] / 1024:.0f}",
                     f"{r['rss_peak_kb'] / 1024:.0f}"))
        print(f"done n = {n:,} ({r['threads']} threads on {r['cores']} cores)", file=sys.stderr)
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(header)]
    print(f"d = {D}, k = {K}, L = n/(4k), intervals {REP_INTERVALS}, "
          f"{r['threads']} threads on {r['cores']} cores; times in seconds")
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    for row in rows:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))


if __name__ == "__main__":
    main()
