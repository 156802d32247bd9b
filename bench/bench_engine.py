"""The engine's figures in one run, side by side with a baseline build.

    python bench/bench_engine.py                        # this interpreter's lomvar only
    python bench/bench_engine.py --baseline-rev main    # and a build of `main` beside it
    python bench/bench_engine.py --baseline PYTHON      # and another interpreter's lomvar
    python bench/bench_engine.py --quick                # smaller sizes, no max-flow section

--baseline-rev builds the revision once (git archive into build/baseline-REV, its own
virtual environment) and reuses it later. The script needs numpy, scipy and ortools in the
interpreter that runs it (it offers the pip command when one is missing); the baseline
needs only numpy.

Sections (every figure comes from a child process of its own; timings run under
`taskset -c 0,1`, i.e. on two cores, unless --cores says otherwise; each timing row is the
fastest of --repeat children):
  1. fit, d = 5, k = 20, 30 Gaussian blobs, three colors 5:3:2 with intervals
     [5, 9], [4, 8], [3, 6], L = n / (4k), thread_count = 2: the total, every phase (from
     the brief log; phase 1 without the problem checks), the radius, the peak memory
     growth of the fit per point (high-water mark reset before the fit), and the fit
     divided by one n x k distance pass over the same points and the first k of them as
     centers, measured in the same child: scipy's cdist on float32 arrays and a float32
     numpy pass that sums the squares in coordinate order (best of three each). The
     growth in n is the exponent between the smallest and largest n.
  2. the same fit at the largest n with thread_count = 15 on every core: peak growth.
  3. private_assignment_by_centers at n = 1M, k = 20 (the first k points), two threads,
     against bisection over the sorted point-center distances with OR-Tools SimpleMaxFlow
     (source -> center capacity L, center -> point for distance <= r, point -> sink;
     feasible when the flow is k·L; the search starts at the largest nearest-center
     distance, which every radius must reach). Both radii are printed.
  4. growth in k: n = 100,000, no intervals, L = n / (4k), k = 50 .. 400, thread_count = 2;
     the exponent of the total between the smallest and the largest k.
"""
import argparse
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
D = 5
K = 20
REP_INTERVALS = [(5, 9), (4, 8), (3, 6)]
UNITS = {"s": 1.0, "ms": 1e-3, "\u00b5s": 1e-6, "ns": 1e-9}
PHASES = ("ph1", "ph2", "ph3", "ph4", "ph5", "rerun")


# ---------------------------------------------------------------------------------------
# Children


def blobs(n, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    blob_centers = rng.uniform(-50.0, 50.0, size=(30, D))
    data = blob_centers[rng.integers(0, 30, size=n)] + rng.normal(size=(n, D)) * 3.0
    colors = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    return data, colors


def status_kb(field):
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
        clear.write("5")


def distance_passes(data, k):
    """Best of three: scipy cdist on float32 input, and a float32 pass in coordinate order."""
    import numpy as np

    x = np.ascontiguousarray(data, dtype=np.float32)
    c = x[:k].copy()
    best = {"cdist": math.inf, "f32": math.inf}
    try:
        from scipy.spatial.distance import cdist
    except ImportError:
        cdist = None
    # Outputs are allocated and touched once, so that no pass pays for page faults.
    out64 = np.ones((len(x), k))
    out = np.ones((len(x), k), dtype=np.float32)
    for _ in range(3):
        if cdist is not None:
            start = time.perf_counter()
            cdist(x, c, out=out64)
            best["cdist"] = min(best["cdist"], time.perf_counter() - start)
        start = time.perf_counter()
        for lo in range(0, len(x), 1 << 16):
            block = x[lo:lo + (1 << 16)]
            acc = np.zeros((len(block), k), dtype=np.float32)
            for j in range(x.shape[1]):
                diff = block[:, j:j + 1] - c[None, :, j]
                acc += diff * diff
            np.sqrt(acc, out=out[lo:lo + len(block)])
        best["f32"] = min(best["f32"], time.perf_counter() - start)
    return best


def child_fit(n, k, threads, intervals, passes):
    import lomvar

    data, colors = blobs(n, n)
    model = lomvar.Lomvar(k, n // (4 * k), REP_INTERVALS if intervals else [])
    before = status_kb("VmRSS")
    reset_peak()
    model.fit(data, colors, verbose=1, thread_count=threads)
    growth = status_kb("VmHWM") - before
    result = {"radius": model.radius, "time": model.running_time, "growth_kb": growth}
    if passes:
        result["passes"] = distance_passes(data, k)
    sys.stdout.flush()
    print("\n" + json.dumps(result))


def child_assign(n, k, threads):
    import lomvar

    data, colors = blobs(n, n)
    model = lomvar.Lomvar(k, n // (4 * k), [])
    model.insert(data, colors)
    start = time.perf_counter()
    model.private_assignment_by_centers(list(range(k)), thread_count=threads)
    wall = time.perf_counter() - start
    print(json.dumps({"radius": model.radius, "time": model.running_time, "wall": wall}))


def child_maxflow(n, k):
    """Bisection over the sorted distances with a max-flow library."""
    import numpy as np
    from ortools.graph.python import max_flow

    data, _ = blobs(n, n)
    x = data.astype(np.float32)
    centers = x[:k]
    start = time.perf_counter()
    dist = np.empty((n, k), dtype=np.float32)
    for j in range(k):
        acc = np.zeros(n, dtype=np.float32)
        for a in range(D):
            diff = x[:, a] - centers[j, a]
            acc += diff * diff
        dist[:, j] = np.sqrt(acc)
    L = n // (4 * k)
    values = np.unique(dist)  # sorted
    lowest = np.searchsorted(values, dist.min(axis=1).max())
    source, sink = n + k, n + k + 1
    point_ids = np.arange(n, dtype=np.int64)

    def feasible(r):
        solver = max_flow.SimpleMaxFlow()
        solver.add_arcs_with_capacity(np.full(k, source, dtype=np.int64),
                                      np.arange(n, n + k, dtype=np.int64),
                                      np.full(k, L, dtype=np.int64))
        p, c = np.nonzero(dist <= r)
        solver.add_arcs_with_capacity((n + c).astype(np.int64), p.astype(np.int64),
                                      np.ones(len(p), dtype=np.int64))
        solver.add_arcs_with_capacity(point_ids, np.full(n, sink, dtype=np.int64),
                                      np.ones(n, dtype=np.int64))
        if solver.solve(source, sink) != solver.OPTIMAL:
            raise SystemExit("the max-flow solver failed")
        return solver.optimal_flow() == k * L

    lo, hi, solves = int(lowest), len(values) - 1, 0
    while lo < hi:
        mid = (lo + hi) // 2
        solves += 1
        if feasible(values[mid]):
            hi = mid
        else:
            lo = mid + 1
    print(json.dumps({"radius": float(values[lo]), "time": time.perf_counter() - start,
                      "solves": solves}))


# ---------------------------------------------------------------------------------------
# Parent


def duration_seconds(text):
    if text == "-":
        return 0.0
    number, unit = re.fullmatch(r"([0-9.]+)(s|ms|\u00b5s|ns)", text).groups()
    return float(number) * UNITS[unit]


def run_child(python, cores, *args):
    command = [python, str(pathlib.Path(__file__).resolve()), "--child", *map(str, args)]
    if cores:
        command = ["taskset", "-c", cores, *command]
    child = subprocess.run(command, capture_output=True, text=True, encoding="utf-8",
                           check=False)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{child.stdout[-3000:]}\n{child.stderr}")
    log, _, last = child.stdout.rstrip("\n").rpartition("\n")
    result = json.loads(last)
    # The brief log (verbose = 1) has one line per phase; the verbose one would print every
    # opening list, which costs more than the phases themselves at large k.
    done = r"  - (Phase \d|Rerun of phase 2) done \(time: ([0-9.]+(?:s|ms|\u00b5s|ns))"
    phases = dict(re.findall(done, log))
    if phases:
        result["phases"] = [duration_seconds(phases.get(name, "-")) for name in
                            ("Phase 1", "Phase 2", "Phase 3", "Phase 4", "Phase 5",
                             "Rerun of phase 2")]
    return result


def best_of(repeat, python, cores, *args):
    """The run with the shortest fit among `repeat` children (timings on a shared machine)."""
    runs = [run_child(python, cores, *args) for _ in range(repeat)]
    return min(runs, key=lambda r: r["time"])


def table(header, rows):
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(header, widths))]
    lines += ["  ".join(v.rjust(w) for v, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def exponent(x0, y0, x1, y1):
    return math.log(y1 / y0) / math.log(x1 / x0)


def baseline_from_rev(rev):
    folder = ROOT / "build" / f"baseline-{re.sub(r'[^A-Za-z0-9._-]', '_', rev)}"
    python = folder / "venv" / "bin" / "python"
    if python.exists():
        return str(python)
    source = folder / "source"
    source.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "archive", rev], cwd=ROOT, check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    subprocess.run([sys.executable, "-m", "venv", str(folder / "venv")], check=True)
    print(f"building {rev} into {folder} ...", file=sys.stderr)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    str(source), "numpy"], check=True)
    return str(python)


def require_modules():
    missing = []
    for name in ("numpy", "scipy", "ortools"):
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise SystemExit(f"missing {', '.join(missing)}: {sys.executable} -m pip install "
                         + " ".join(missing))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="PYTHON", help="an interpreter with another lomvar")
    parser.add_argument("--baseline-rev", metavar="REV", help="build this revision as baseline")
    parser.add_argument("--sizes", type=int, nargs="+", default=[500_000, 1_000_000, 2_000_000])
    parser.add_argument("--ks", type=int, nargs="+", default=[50, 100, 200, 400])
    parser.add_argument("--cores", default="0,1", help="taskset list for the timings ('' = all)")
    parser.add_argument("--quick", action="store_true", help="small sizes, no max-flow section")
    parser.add_argument("--repeat", type=int, default=2,
                        help="children per timing row; the fastest is shown (default 2)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *values = args.child
        if kind == "fit":
            n, k, threads, intervals, passes = map(int, values)
            child_fit(n, k, threads, bool(intervals), bool(passes))
        elif kind == "assign":
            child_assign(*map(int, values))
        elif kind == "maxflow":
            child_maxflow(*map(int, values))
        return

    require_modules()
    if args.quick:
        args.sizes, args.ks = [100_000, 200_000], [25, 50]
    builds = [("this", sys.executable)]
    if args.baseline_rev:
        builds.insert(0, (f"base {args.baseline_rev}", baseline_from_rev(args.baseline_rev)))
    elif args.baseline:
        builds.insert(0, ("baseline", args.baseline))
    cores = args.cores or None
    print(f"cores {args.cores or 'all'} for the timings; {os.cpu_count()} CPUs; "
          + "; ".join(f"{name}: {python}" for name, python in builds), flush=True)

    # 1. fit per size, 2 threads.
    rows, fits = [], {}
    for n in args.sizes:
        for name, python in builds:
            r = best_of(args.repeat, python, cores, "fit", n, K, 2, 1, int(name == "this"))
            fits[name, n] = r
            rows.append([f"{n:,}", name, f"{r['time']:.2f}", *(f"{t:.2f}" for t in r["phases"]),
                         f"{r['radius']:.4f}", f"{r['growth_kb'] * 1024 / n:.0f}"])
        passes = fits["this", n]["passes"]
        for row in rows[-len(builds):]:
            fit = float(row[2])
            row += [f"{fit / passes['cdist']:.1f}x ({passes['cdist']:.2f}s)",
                    f"{fit / passes['f32']:.1f}x ({passes['f32']:.2f}s)"]
        print(f"done fit n = {n:,}", file=sys.stderr, flush=True)
    print(f"\n1. fit, d = {D}, k = {K}, intervals {REP_INTERVALS}, L = n/(4k), thread_count = 2; "
          "seconds; growth = peak memory growth of the fit")
    print(table(("n", "build", "fit", *PHASES, "radius", "B/point", "fit/cdist f32",
                 "fit/f32 pass"), rows))
    lo, hi = args.sizes[0], args.sizes[-1]
    if lo != hi:
        print("growth in n (exponent of the fit, n = {:,} to {:,}): ".format(lo, hi) + ", ".join(
            f"{name} {exponent(lo, fits[name, lo]['time'], hi, fits[name, hi]['time']):.2f}"
            for name, _ in builds))

    # 2. thread_count = 15 at the largest size.
    rows = []
    for name, python in builds:
        r = run_child(python, None, "fit", hi, K, 15, 1, 0)
        two = fits[name, hi]["growth_kb"]
        rows.append([f"{hi:,}", name, f"{r['time']:.2f}", f"{two * 1024 / hi:.0f}",
                     f"{r['growth_kb'] * 1024 / hi:.0f}", f"{100 * (r['growth_kb'] / two - 1):+.0f}%"])
    print(f"\n2. peak growth with thread_count = 15 on all cores (fit time on all cores)")
    print(table(("n", "build", "fit 15 thr", "B/pt 2 thr", "B/pt 15 thr", "change"), rows))

    # 3. the private assignment against a max-flow library.
    if not args.quick:
        n = 1_000_000
        rows = []
        for name, python in builds:
            r = best_of(args.repeat, python, cores, "assign", n, K, 2)
            rows.append([name, f"{r['time']:.3f}", f"{r['radius']:.6f}"])
        flow = run_child(sys.executable, cores, "maxflow", n, K)
        for row in rows:
            row.append(f"{flow['time'] / float(row[1]):.0f}x")
        rows.append([f"OR-Tools bisection ({flow['solves']} flows)", f"{flow['time']:.1f}",
                     f"{flow['radius']:.6f}", "1x"])
        print(f"\n3. private_assignment_by_centers, n = {n:,}, k = {K} (first k points), "
              f"L = n/(4k), two threads; seconds")
        print(table(("solver", "time", "radius", "speed-up"), rows))

    # 4. growth in k.
    n = 100_000
    rows, by_k = [], {}
    for k in args.ks:
        for name, python in builds:
            r = best_of(args.repeat, python, cores, "fit", n, k, 2, 0, 0)
            by_k[name, k] = r
            rows.append([str(k), name, f"{r['time']:.2f}", *(f"{t:.2f}" for t in r["phases"]),
                         f"{r['radius']:.4f}", f"{r['growth_kb'] * 1024 / n:.0f}"])
        print(f"done k = {k}", file=sys.stderr, flush=True)
    print(f"\n4. fit, n = {n:,}, no intervals, L = n/(4k), thread_count = 2; seconds")
    print(table(("k", "build", "fit", *PHASES, "radius", "B/point"), rows))
    k0, k1 = args.ks[0], args.ks[-1]
    print("growth in k (exponent of the fit, k = {} to {}): ".format(k0, k1) + ", ".join(
        f"{name} {exponent(k0, by_k[name, k0]['time'], k1, by_k[name, k1]['time']):.2f}"
        for name, _ in builds))


if __name__ == "__main__":
    main()
