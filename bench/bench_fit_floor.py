"""One `fit` per size on a fixed thread count: total, phase 2, rerun and the peak memory
growth per point, optionally side by side with another installation of lomvar.

Data as in bench_fit.py (d = 5, 30 Gaussian blobs, three colors 5:3:2 with intervals
[5, 9], [4, 8], [3, 6], k = 20, L = n / (4k)). Every row runs in a subprocess of its own;
its peak is the growth of the resident set during the fit alone (the high-water mark is
reset right before it), divided by n.

    python bench/bench_fit_floor.py 1000000 2000000
    python bench/bench_fit_floor.py --threads 2 --baseline /path/to/other/python 1000000
    taskset -c 0,1 python bench/bench_fit_floor.py ...     # two cores
"""
import argparse
import json
import re
import subprocess
import sys

from bench_fit import D, K, REP_INTERVALS, duration_seconds


def status_kb(field):
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def run_row(n, threads):
    """Runs in the child: fits one data set and prints one JSON line after the log."""
    import numpy as np

    import lomvar

    rng = np.random.default_rng(n)
    blob_centers = rng.uniform(-50.0, 50.0, size=(30, D))
    data = blob_centers[rng.integers(0, 30, size=n)] + rng.normal(size=(n, D)) * 3.0
    colors = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    model = lomvar.Lomvar(K, n // (4 * K), REP_INTERVALS)
    before = status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
        clear.write("5")
    model.fit(data, colors, verbose=2, thread_count=threads)
    peak = status_kb("VmHWM")
    sys.stdout.flush()
    print(json.dumps({"radius": model.radius, "time": model.running_time,
                      "growth_kb": peak - before}))


def measure(python, n, threads):
    child = subprocess.run([python, __file__, "--row", str(n), "--threads", str(threads)],
                           capture_output=True, text=True, encoding="utf-8", check=False)
    if child.returncode != 0:
        raise SystemExit(f"n = {n} failed:\n{child.stdout}\n{child.stderr}")
    log, _, result_line = child.stdout.rstrip("\n").rpartition("\n")
    result = json.loads(result_line)
    times = re.search(r"\tTimes: phase 1: (\S+); phase 2: (\S+); phase 3: (\S+); phase 4: (\S+); "
                      r"phase 5: (\S+); phase 2 rerun: (\S+);", log)
    result["phases"] = [duration_seconds(t) if t != "-" else 0.0 for t in times.groups()]
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[1_000_000, 2_000_000])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--baseline", help="a Python interpreter with another lomvar")
    parser.add_argument("--row", type=int)
    args = parser.parse_args()
    if args.row:
        run_row(args.row, args.threads)
        return

    runs = [("this", sys.executable)]
    if args.baseline:
        runs.insert(0, ("baseline", args.baseline))
    header = ("n", "build", "total s", "ph1", "ph2", "ph3", "ph4", "ph5", "rerun", "radius",
              "B/point")
    rows = []
    for n in args.sizes:
        for name, python in runs:
            r = measure(python, n, args.threads)
            rows.append((f"{n:,}", name, f"{r['time']:.3f}", *(f"{t:.3f}" for t in r["phases"]),
                         f"{r['radius']:.6g}", f"{r['growth_kb'] * 1024 / n:.0f}"))
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(header)]
    print(f"d = {D}, k = {K}, L = n/(4k), intervals {REP_INTERVALS}, {args.threads} threads; "
          "peak = growth of the resident set during the fit")
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    for row in rows:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))


if __name__ == "__main__":
    main()
