"""Solution quality of several starts and refinement, printed as tables.

Three parts:

* ``tiny``: random instances with n <= 25, d = 2, 2-3 colors, k = 2..5 and L from 1 to n/k,
  solved exactly by a 0-1 model (bench/exact_optimum.py, HiGHS through highspy); the
  distribution of the ratio to the optimum for the default (one start, no refinement),
  ``n_init=10`` alone, ``refine`` alone and both.
* ``datasets``: the shared real data sets, k in {10, 20, 30}, L = 1 and L = n/(4k), intervals
  floor(0.8 k p_c)..ceil(1.2 k p_c) ("range") and exact counts ("exact", k p_c rounded by
  largest remainders); the radius and time of ``n_init=10, refine=True`` beside the default.
* ``large``: 1,000,000 uniform points; refinement's own time beside its time budget.

Usage:
    python bench/bench_quality.py                       # all parts
    python bench/bench_quality.py --part tiny --instances 300
    python bench/bench_quality.py --part datasets --threads 8

Every run goes through lomvar_ml.refine.run_starts_and_refine, the estimator's in-memory
solve, on the native module's space; results are checked against the problem as they come.
"""

import argparse
import math
import pathlib
import statistics
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from exact_optimum import exact_optimum  # noqa: E402
from lomvar_ml import _native as native  # noqa: E402
from lomvar_ml.refine import run_starts_and_refine  # noqa: E402

CONFIGS = [
    ("default", {}),
    ("n_init=10", {"n_init": 10}),
    ("refine", {"refine": True}),
    ("n_init=10+refine", {"n_init": 10, "refine": True}),
]


def datasets_folder():
    for candidate in (HERE.parent / "datasets", pathlib.Path("/work/shared/datasets")):
        if candidate.is_dir():
            return candidate
    raise SystemExit("no data sets folder found")


def check(result, colors, k, L, intervals):
    """Fail loudly when a result does not meet the problem."""
    centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.int64)
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.int64)
    assert 1 <= len(centers) <= k and len(set(centers.tolist())) == len(centers)
    assert set(np.unique(center_of).tolist()) <= set(centers.tolist())
    sizes = {int(c): 0 for c in centers}
    for c, count in zip(*np.unique(center_of, return_counts=True)):
        sizes[int(c)] = int(count)
    assert min(sizes.values()) >= L, "a center serves fewer than L points"
    per_color = np.bincount(colors[centers], minlength=len(intervals))
    for c, (a, b) in enumerate(intervals):
        assert a <= per_color[c] <= b, "a color count leaves its interval"


def run(space, data, colors, k, L, intervals, threads, repeat=1, **options):
    """(result, seconds): the fastest of ``repeat`` calls (results are deterministic)."""
    seconds = math.inf
    for _ in range(repeat):
        began = time.perf_counter()
        result = run_starts_and_refine(space, data=data, colors=colors, n_clusters=k,
                                       privacy_bound=L, intervals=intervals,
                                       thread_count=threads, random_state=0, **options)
        seconds = min(seconds, time.perf_counter() - began)
    check(result, colors, k, L, intervals)
    return result, seconds


def tiny_instance(rng):
    while True:
        n = int(rng.integers(8, 26))
        k = int(rng.integers(2, 6))
        L = int(rng.integers(1, n // k + 1))
        gamma = int(rng.integers(2, 4))
        data = (rng.random((n, 2)) * 10).astype(np.float32)
        colors = rng.integers(0, gamma, n).astype(np.int64)
        colors[:gamma] = np.arange(gamma)
        count = np.bincount(colors, minlength=gamma)
        intervals = []
        for c in range(gamma):
            a = int(rng.integers(0, min(count[c], k) + 1)) if rng.random() < 0.5 else 0
            b = int(rng.integers(a, k + 1))
            intervals.append((a, max(a, b)))
        if sum(a for a, _ in intervals) > k:
            continue
        if sum(min(b, int(count[c])) for c, (_, b) in enumerate(intervals)) < k:
            continue
        if sum(a for a, _ in intervals) * L > n:
            continue
        return data, colors, k, L, intervals


def distribution(ratios):
    ordered = sorted(ratios)
    return (statistics.median(ordered), ordered[int(0.9 * (len(ordered) - 1))], ordered[-1],
            sum(r <= 1 + 1e-9 for r in ordered) / len(ordered))


def part_tiny(instances, threads, seed):
    rng = np.random.default_rng(seed)
    ratios = {name: [] for name, _ in CONFIGS}
    seconds = {name: 0.0 for name, _ in CONFIGS}
    used_fewer = {name: 0 for name, _ in CONFIGS}
    done = 0
    while done < instances:
        data, colors, k, L, intervals = tiny_instance(rng)
        if native.check_problem(native.Space(data, colors), k, L, intervals) is not None:
            continue
        space = native.Space(data, colors)
        results = {}
        for name, options in CONFIGS:
            results[name], t = run(space, data, colors, k, L, intervals, threads,
                                   **options)
            seconds[name] += t
        best = min(r["radius"] for r in results.values())
        optimum = exact_optimum(data, colors, k, L, intervals, upper_bound=best)
        for name, _ in CONFIGS:
            ratio = results[name]["radius"] / optimum if optimum > 0 else 1.0
            assert ratio >= 1 - 1e-6, (name, ratio)
            ratios[name].append(ratio)
            if len(results[name]["centers"]) // 8 < k:
                used_fewer[name] += 1
        done += 1
    print(f"\nTiny instances: {instances} (n 8..25, d 2, 2-3 colors, k 2..5, L 1..n/k), "
          f"ratio of the radius to the exact optimum, {threads} threads")
    print(f"{'configuration':<18} {'median':>7} {'p90':>7} {'worst':>7} {'optimal':>8} "
          f"{'< k ctrs':>8} {'ms/inst':>8}")
    for name, _ in CONFIGS:
        median, p90, worst, optimal = distribution(ratios[name])
        print(f"{name:<18} {median:7.3f} {p90:7.3f} {worst:7.3f} {optimal:8.1%} "
              f"{used_fewer[name]:8d} {1000 * seconds[name] / instances:8.1f}")


def exact_counts(k, shares):
    raw = [k * p for p in shares]
    counts = [math.floor(r) for r in raw]
    for c in sorted(range(len(raw)), key=lambda c: (counts[c] - raw[c], c))[:k - sum(counts)]:
        counts[c] += 1
    return [(c, c) for c in counts]


def part_datasets(threads, names, repeat):
    folder = datasets_folder()
    print(f"\nShared data sets: default beside n_init=10 + refine (random_state 0, "
          f"{threads} threads, times the fastest of {repeat} calls)")
    header = (f"{'set':<17} {'n':>7} {'k':>3} {'L':>5} {'ivals':>5} | {'radius':>9} "
              f"{'ctrs':>4} {'time':>6} | {'radius':>9} {'ctrs':>4} {'time':>6} | "
              f"{'ratio':>6} {'t/t0':>5} {'evals':>5} {'stop':>6}")
    print(f"{'':<41} | {'default':^21} | {'n_init=10 + refine':^21} |")
    print(header)
    ratios, time_ratios = [], []
    for name in names:
        with np.load(folder / f"{name}.npz") as archive:
            data = np.ascontiguousarray(archive["x"], dtype=np.float32)
            colors = archive["y"].astype(np.int64)
        n = len(colors)
        shares = np.bincount(colors) / n
        space = native.Space(data, colors)
        for k in (10, 20, 30):
            for L in (1, n // (4 * k)):
                kinds = {
                    "range": [(math.floor(0.8 * k * p), math.ceil(1.2 * k * p)) for p in shares],
                    "exact": exact_counts(k, shares),
                }
                for kind, intervals in kinds.items():
                    if native.check_problem(space, k, L, intervals) is not None:
                        print(f"{name:<17} {n:7d} {k:3d} {L:5d} {kind:>5} | not solvable")
                        continue
                    base, t0 = run(space, data, colors, k, L, intervals, threads, repeat)
                    best, t1 = run(space, data, colors, k, L, intervals, threads, repeat,
                                   n_init=10, refine=True)
                    ratio = best["radius"] / base["radius"]
                    ratios.append(ratio)
                    if n <= 50_000:
                        time_ratios.append(t1 / t0)
                    report = best["refine_report"]
                    print(f"{name:<17} {n:7d} {k:3d} {L:5d} {kind:>5} | "
                          f"{base['radius']:9.4f} {len(base['centers']) // 8:4d} {t0:6.2f} | "
                          f"{best['radius']:9.4f} {len(best['centers']) // 8:4d} {t1:6.2f} | "
                          f"{ratio:6.3f} {t1 / t0:5.1f} {report.evaluations:5d} "
                          f"{report.stopped_by.split()[-1]:>6}", flush=True)
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"radius ratio (n_init=10 + refine / default): geometric mean {geo:.3f}, "
          f"best {min(ratios):.3f}, worst {max(ratios):.3f} over {len(ratios)} problems; "
          f"time ratio at n <= 50,000: median {statistics.median(time_ratios):.1f}, "
          f"worst {max(time_ratios):.1f}")


def part_large(threads, n, budgets):
    rng = np.random.default_rng(7)
    data = rng.random((n, 5), dtype=np.float32)
    colors = rng.integers(0, 3, n).astype(np.int64)
    k = 20
    L = n // (4 * k)
    intervals = [(5, 8)] * 3
    space = native.Space(data, colors)
    base, t0 = run(space, data, colors, k, L, intervals, threads)
    print(f"\nLarge: n = {n:,}, d = 5, k = {k}, L = {L}, three colors in [5, 8]; "
          f"the default takes {t0:.2f} s, radius {base['radius']:.4f}")
    print(f"{'budget s':>8} {'refine s':>8} {'within':>6} {'evals':>5} {'moves':>5} "
          f"{'stop':>15} {'radius':>9}")
    for budget in budgets:
        result, _ = run(space, data, colors, k, L, intervals, threads, refine=True,
                        max_refine_time=budget, max_refine_candidates=10_000)
        report = result["refine_report"]
        print(f"{budget:8.1f} {report.seconds:8.2f} {str(report.seconds <= budget):>6} "
              f"{report.evaluations:5d} {report.adds + report.swaps:5d} "
              f"{report.stopped_by:>15} {result['radius']:9.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", choices=["tiny", "datasets", "large", "all"], default="all")
    parser.add_argument("--instances", type=int, default=300)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3,
                        help="calls per configuration on the data sets; the fastest is shown")
    parser.add_argument("--sets", nargs="*", default=[
        "regionWholesale", "german", "compas", "genderAdult", "raceAdult", "bank",
        "groupSize4"])
    parser.add_argument("--large-n", type=int, default=1_000_000)
    parser.add_argument("--budgets", type=float, nargs="*", default=[2.0, 10.0])
    args = parser.parse_args()
    if args.part in ("tiny", "all"):
        part_tiny(args.instances, args.threads, args.seed)
    if args.part in ("datasets", "all"):
        part_datasets(args.threads, args.sets, args.repeat)
    if args.part in ("large", "all"):
        part_large(args.threads, args.large_n, args.budgets)


if __name__ == "__main__":
    main()
