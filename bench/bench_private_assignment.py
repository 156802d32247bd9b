"""Times the private assignment for given centers and prints a table.

Each row runs in a child process of its own, so that its peak resident set
(``resource.getrusage(...).ru_maxrss``) belongs to that one call; the C++ engine's
memory is invisible to tracemalloc. Points are uniform in the unit cube (float32),
all of color 0; the centers are the first k points or k distinct random ones; the
privacy bound is L = n / (4k).

Usage:
    python bench/bench_private_assignment.py                  # through the lomvar module
    python bench/bench_private_assignment.py --threads 1 8 --centers random
    python bench/bench_private_assignment.py --cpp build/private_assignment_timing
        # through the C++ timing program (see bench/private_assignment_timing.cpp), for a
        # checkout without the Python module

Columns: n, d, k, L, threads T, running_time (the model's own figure, seconds),
wall (the whole call as Python sees it, seconds), radius, peak RSS of the child
(MiB) and, for the module, the RSS the child had reached before the call (data and
interpreter, MiB).
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import lomvar

n, d, k, threads, seed = (int(a) for a in sys.argv[1:6])
centers_kind = sys.argv[6]
L = n // (4 * k)
rng = np.random.default_rng(seed)
data = rng.random((n, d), dtype=np.float32)
colors = np.zeros(n, dtype=np.uint64)
if centers_kind == "first":
    centers = list(range(k))
else:
    centers = [int(c) for c in rng.choice(n, size=k, replace=False)]
model = lomvar.Lomvar(k, privacy_bound=L, rep_intervals=[(0, k)])
model.insert(data, colors)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
model.private_assignment_by_centers(centers, thread_count=threads)
wall = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"L": L, "running_time": model.running_time, "wall": wall,
                  "radius": model.radius, "peak_kib": peak, "before_kib": before}))
"""


def run_module_row(n, d, k, threads, seed, centers):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(n), str(d), str(k), str(threads), str(seed), centers],
        check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_cpp_row(binary, n, d, k, threads):
    line = subprocess.run(
        [binary, "entry", str(n), str(k), str(d), str(threads)],
        check=True, capture_output=True, text=True,
    ).stdout.strip().splitlines()[-1]
    fields = dict(item.split("=", 1) for item in line.split())
    seconds = float(fields["make_private"])
    return {"L": int(fields["L"]), "running_time": seconds, "wall": seconds,
            "radius": float(fields["radius"]), "peak_kib": float(fields["peak_mib"]) * 1024,
            "before_kib": None}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--k", type=int, default=20)
    parser.add_argument("--d", type=int, default=5)
    parser.add_argument("--centers", choices=["first", "random"], default="first")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cpp", metavar="BINARY",
                        help="time through the C++ timing program instead of the module "
                             "(its centers are always the first k points)")
    args = parser.parse_args()

    header = (f"{'n':>9} {'d':>2} {'k':>3} {'L':>6} {'T':>2} {'running_time s':>14} "
              f"{'wall s':>8} {'radius':>9} {'peak MiB':>9} {'before MiB':>10}")
    print(header)
    print("-" * len(header))
    for n in args.sizes:
        for threads in args.threads:
            if args.cpp:
                row = run_cpp_row(args.cpp, n, args.d, args.k, threads)
            else:
                row = run_module_row(n, args.d, args.k, threads, args.seed, args.centers)
            before = "-" if row["before_kib"] is None else f"{row['before_kib'] / 1024:.1f}"
            print(f"{n:>9} {args.d:>2} {args.k:>3} {row['L']:>6} {threads:>2} "
                  f"{row['running_time']:>14.3f} {row['wall']:>8.3f} {row['radius']:>9.5f} "
                  f"{row['peak_kib'] / 1024:>9.1f} {before:>10}", flush=True)


if __name__ == "__main__":
    main()
