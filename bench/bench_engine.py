"""The engine's figures in one run, side by side with a baseline build.

    python bench/bench_engine.py                          # this interpreter's lomvar only
    python bench/bench_engine.py --baseline-rev 024aaa9   # and a build of that revision beside it
    python bench/bench_engine.py --baseline PYTHON        # and another interpreter's lomvar
    python bench/bench_engine.py --quick                  # smaller sizes, fewer sections

--baseline-rev builds the revision once (git archive into build/baseline-REV, its own
virtual environment) and reuses it later. The script needs numpy and ortools in the
interpreter that runs it (it offers the pip command when one is missing); the baseline
needs only numpy.

Every row runs on several data sets of the same generator (--seeds; "own" is the seed the
benchmark has always used, n itself, on which the final centers happen to be a farthest-first
prefix so that the rerun of phase 2 is skipped; on seeds 1-3 it runs): each figure is the
median over the seeds with the range (min-max) beside it. Every figure comes from a child
process of its own; timings run under `taskset -c 0,1`, i.e. on two cores, unless --cores
says otherwise.

Sections:
  1. fit, d = 5, k = 20, 30 Gaussian blobs, three colors 5:3:2 with intervals
     [5, 9], [4, 8], [3, 6], L = n / (4k), thread_count = 2: the total, every phase (from
     the brief log; phase 1 without the problem checks), the radius, the peak memory
     growth of the fit per point (high-water mark reset before the fit), and "÷ pass": the
     fit divided by one n x k float32 distance pass in matrix form over the same points and
     the first k of them as centers (numpy: squared norms, one matmul, sqrt), measured in
     the same child (best of three). The growth in n is the exponent between the smallest
     and largest n.
  2. parallel speed-up at the largest n: taskset on 2, 4 and 8 cores (0-1, 0-3, 0-7) with
     thread_count equal; the speed-up of the whole fit against two cores, and the memory
     per point; then thread_count = 15 on every core, whose memory should not grow.
  3. private_assignment_by_centers at n = 100k and 1M, k = 20 (the first k points), two
     threads, at L = n/(4k) and L = n/k (every center exactly full), against bisection over
     the sorted point-center distances with OR-Tools SimpleMaxFlow (source -> center
     capacity L, center -> point for distance <= r, point -> sink; feasible when the flow is
     k·L; the search starts at the largest nearest-center distance, which every radius must
     reach). Both radii are printed; they must agree.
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


def matmul_pass(data, k):
    """Best of three: one n x k float32 distance pass in matrix form (norms + one matmul)."""
    import numpy as np

    x = np.ascontiguousarray(data, dtype=np.float32)
    c = x[:k].copy()
    # The output is allocated and touched once, so that no pass pays for page faults.
    out = np.ones((len(x), k), dtype=np.float32)
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        x2 = np.einsum("ij,ij->i", x, x)
        c2 = np.einsum("ij,ij->i", c, c)
        np.matmul(x, c.T, out=out)
        out *= -2.0
        out += x2[:, None]
        out += c2[None, :]
        np.maximum(out, 0.0, out=out)
        np.sqrt(out, out=out)
        best = min(best, time.perf_counter() - start)
    return best


def child_fit(n, k, threads, intervals, passes, seed):
    import lomvar

    data, colors = blobs(n, seed)
    model = lomvar.Lomvar(k, n // (4 * k), REP_INTERVALS if intervals else [])
    before = status_kb("VmRSS")
    reset_peak()
    model.fit(data, colors, verbose=1, thread_count=threads)
    growth = status_kb("VmHWM") - before
    result = {"radius": model.radius, "time": model.running_time, "growth_kb": growth}
    if passes:
        result["pass"] = matmul_pass(data, k)
    sys.stdout.flush()
    print("\n" + json.dumps(result))


def child_assign(n, k, threads, per_center, seed):
    import lomvar

    data, colors = blobs(n, seed)
    model = lomvar.Lomvar(k, n // (per_center * k), [])
    model.insert(data, colors)
    start = time.perf_counter()
    model.private_assignment_by_centers(list(range(k)), thread_count=threads)
    wall = time.perf_counter() - start
    print(json.dumps({"radius": model.radius, "time": model.running_time, "wall": wall}))


def child_maxflow(n, k, per_center, seed):
    """Bisection over the sorted distances with a max-flow library."""
    import numpy as np
    from ortools.graph.python import max_flow

    data, _ = blobs(n, seed)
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
    L = n // (per_center * k)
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


def seed_of(name, n):
    return n if name == "own" else int(name)


def over_seeds(python, cores, seeds, kind, n, *args):
    """One child per data seed; the seed is the last argument of every child."""
    return [run_child(python, cores, kind, n, *args, seed_of(seed, n)) for seed in seeds]


def interleaved(builds, cores, seeds, kind, n, *args):
    """Per build, one child per data seed; the builds take turns on every seed, so that a
    change of the machine's load during the run falls on all of them alike."""
    runs = {name: [] for name, _ in builds}
    for seed in seeds:
        for name, python in builds:
            runs[name].append(run_child(python, cores, kind, n, *args, seed_of(seed, n)))
    return runs


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def spread(values, digits=2, unit=""):
    """The median with the range: '1.23 (1.10-1.40)'."""
    return (f"{median(values):.{digits}f}{unit} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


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
    for name in ("numpy", "ortools"):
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
    parser.add_argument("--seeds", nargs="+", default=["own", "1", "2", "3"],
                        help="data seeds of every row ('own' = the seed n; default own 1 2 3)")
    parser.add_argument("--cores", default="0,1", help="taskset list for the timings ('' = all)")
    parser.add_argument("--scaling-cores", nargs="+", default=["0-1", "0-3", "0-7"],
                        help="taskset lists of section 2, thread_count = their CPU count")
    parser.add_argument("--sections", type=int, nargs="+", default=[1, 2, 3, 4])
    parser.add_argument("--quick", action="store_true", help="small sizes, no max-flow section")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        # numpy's BLAS on as many threads as the child has cores (before numpy is imported):
        # more threads than cores make the matrix pass many times slower.
        cores_here = str(len(os.sched_getaffinity(0)))
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ.setdefault(name, cores_here)
        kind, *values = args.child
        if kind == "fit":
            n, k, threads, intervals, passes, seed = map(int, values)
            child_fit(n, k, threads, bool(intervals), bool(passes), seed)
        elif kind == "assign":
            child_assign(*map(int, values))
        elif kind == "maxflow":
            child_maxflow(*map(int, values))
        return

    require_modules()
    if args.quick:
        args.sizes, args.ks = [100_000, 200_000], [25, 50]
        args.sections = [s for s in args.sections if s != 3]
    builds = [("this", sys.executable)]
    if args.baseline_rev:
        builds.insert(0, (f"base {args.baseline_rev}", baseline_from_rev(args.baseline_rev)))
    elif args.baseline:
        builds.insert(0, ("baseline", args.baseline))
    cores = args.cores or None
    seeds = args.seeds
    print(f"cores {args.cores or 'all'} for the timings; {os.cpu_count()} CPUs; seeds "
          f"{' '.join(seeds)}; " + "; ".join(f"{name}: {python}" for name, python in builds),
          flush=True)
    hi = args.sizes[-1]

    # 1. fit per size, 2 threads.
    fits = {}
    if 1 in args.sections:
        rows = []
        for n in args.sizes:
            for name, runs in interleaved(builds, cores, seeds, "fit", n, K, 2, 1, 1).items():
                fits[name, n] = runs
            # The pass of every child, the same numpy in every build's child: the median of
            # all of them.
            one_pass = median([r["pass"] for name, _ in builds for r in fits[name, n]])
            for name, _ in builds:
                runs = fits[name, n]
                times = [r["time"] for r in runs]
                rows.append([f"{n:,}", name, spread(times),
                             *(f"{median([r['phases'][p] for r in runs]):.2f}"
                               for p in range(len(PHASES))),
                             f"{median([r['radius'] for r in runs]):.4f}",
                             spread([r["growth_kb"] * 1024 / n for r in runs], 0),
                             spread([t / one_pass for t in times], 1, "x"), f"{one_pass:.3f}"])
            print(f"done fit n = {n:,}", file=sys.stderr, flush=True)
        print(f"\n1. fit, d = {D}, k = {K}, intervals {REP_INTERVALS}, L = n/(4k), "
              "thread_count = 2; seconds, median (range) over the seeds, phases median; "
              "B/point = peak memory growth of the fit; pass = one norms + matmul pass")
        print(table(("n", "build", "fit", *PHASES, "radius", "B/point", "÷ pass", "pass s"),
                    rows))
        lo = args.sizes[0]
        if lo != hi:
            print("growth in n (exponent of the median fit, n = {:,} to {:,}): ".format(lo, hi)
                  + ", ".join(f"{name} {exponent(lo, median([r['time'] for r in fits[name, lo]]), hi, median([r['time'] for r in fits[name, hi]])):.2f}"
                              for name, _ in builds))
        print("rerun per seed at n = {:,}: ".format(hi) + "; ".join(
            f"{name} " + " ".join(f"{r['phases'][-1]:.2f}" for r in fits[name, hi])
            for name, _ in builds))

    # 2. parallel speed-up and memory against the thread count at the largest size.
    if 2 in args.sections:
        configs = []
        for cpu_list in args.scaling_cores:
            first, _, last = cpu_list.partition("-")
            configs.append((cpu_list, int(last or first) - int(first) + 1))
        configs.append((None, 15))
        # The builds and core counts take turns on every seed.
        runs = {(name, cpu_list): [] for name, _ in builds for cpu_list, _ in configs}
        for seed in seeds:
            for name, python in builds:
                for cpu_list, threads in configs:
                    runs[name, cpu_list].append(
                        run_child(python, cpu_list, "fit", hi, K, threads, 1, 0, seed_of(seed, hi)))
        rows = []
        for name, _ in builds:
            base = [r["time"] for r in runs[name, configs[0][0]]]
            for cpu_list, threads in configs:
                times = [r["time"] for r in runs[name, cpu_list]]
                rows.append([name, cpu_list or "all", str(threads), spread(times),
                             spread([b / t for b, t in zip(base, times)], 2, "x")
                             if cpu_list else "",
                             spread([r["growth_kb"] * 1024 / hi for r in runs[name, cpu_list]], 0)])
        print(f"\n2. fit at n = {hi:,} against the cores (taskset) with thread_count equal; "
              "speed-up per seed against two cores; 15 threads on every core last")
        print(table(("build", "cores", "threads", "fit s", "speed-up", "B/point"), rows))

    # 3. the private assignment against a max-flow library.
    if 3 in args.sections:
        rows = []
        for n in (100_000, 1_000_000):
            for per_center, label in ((4, "n/(4k)"), (1, "n/k")):
                flows = over_seeds(sys.executable, cores, seeds, "maxflow", n, K, per_center)
                assigned = interleaved(builds, cores, seeds, "assign", n, K, 2, per_center)
                for name, _ in builds:
                    runs = assigned[name]
                    same = all(r["radius"] == f["radius"] for r, f in zip(runs, flows))
                    rows.append([f"{n:,}", label, name, spread([r["time"] for r in runs], 3),
                                 spread([f["time"] / r["time"] for r, f in zip(runs, flows)], 0,
                                        "x"), "yes" if same else "NO"])
                rows.append([f"{n:,}", label, "OR-Tools bisection",
                             spread([f["time"] for f in flows], 1), "1x",
                             f"{median([f['solves'] for f in flows]):.0f} flows"])
                print(f"done assignment n = {n:,}, L = {label}", file=sys.stderr, flush=True)
        print(f"\n3. private_assignment_by_centers, k = {K} (first k points), two threads; "
              "seconds; speed-up against the bisection per seed; same radius as the bisection")
        print(table(("n", "L", "solver", "time", "speed-up", "same radius"), rows))

    # 4. growth in k.
    if 4 in args.sections:
        n = 100_000
        rows, by_k = [], {}
        for k in args.ks:
            by_build = interleaved(builds, cores, seeds, "fit", n, k, 2, 0, 0)
            for name, _ in builds:
                runs = by_build[name]
                by_k[name, k] = median([r["time"] for r in runs])
                rows.append([str(k), name, spread([r["time"] for r in runs]),
                             *(f"{median([r['phases'][p] for r in runs]):.2f}"
                               for p in range(len(PHASES))),
                             f"{median([r['radius'] for r in runs]):.4f}",
                             spread([r["growth_kb"] * 1024 / n for r in runs], 0)])
            print(f"done k = {k}", file=sys.stderr, flush=True)
        print(f"\n4. fit, n = {n:,}, no intervals, L = n/(4k), thread_count = 2; seconds")
        print(table(("k", "build", "fit", *PHASES, "radius", "B/point"), rows))
        k0, k1 = args.ks[0], args.ks[-1]
        print("growth in k (exponent of the median fit, k = {} to {}): ".format(k0, k1)
              + ", ".join(f"{name} {exponent(k0, by_k[name, k0], k1, by_k[name, k1]):.2f}"
                          for name, _ in builds))


if __name__ == "__main__":
    main()
