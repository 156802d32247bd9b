"""Solution quality of several starts and refinement, printed as tables beside a baseline.

The baseline is the search of an earlier revision (``--baseline``, a git revision whose
python/lomvar_ml/_starts.py, refine.py, _search.py and _fill.py are loaded into the installed
package under other names), run in the same process on the same instances. The native module (its
search kernels included) is the installed one, so a baseline needs only kernels that are
still there. To compare whole revisions, run the same part back to back under an
environment that has the baseline installed and under this one, pinned to the same cores.
Parts:

* ``tiny``: instances of this script's own generator (n 8-30, d 1-3; uniform points, blobs,
  integer grids, outliers; 35% with duplicate points; 2-4 colors; k 2-6; L from 1 to n/k;
  loose, tight, proportional and rare-color intervals), each solved exactly by the 0-1
  model of bench/exact_optimum.py (HiGHS through highspy); the distribution of the ratio to
  the optimum per configuration.
* ``medium``: the same generator with n 100-400 and k 3-6; instances the exact model does
  not decide within ``--exact-seconds`` are left out (and counted).
* ``datasets``: the shared real data sets, k in {10, 20, 30}, L = 1, intervals
  floor(0.8 k p_c)..ceil(1.2 k p_c): radius and time of the default, of refine alone and of
  n_init=10 with refine (baseline and now), and time ratios to the default.
* ``settings``: the same 21 problems under cheaper settings (more starts, refinement,
  both), each radius over n10+r's and each time over the default's, and the share of n10+r's
  time spent in its refinement: what a default could be.
* ``peers``: the same 21 problems against the fair-range peer of bench/fair_range_peer.py
  (farthest-first, a bipartite-matching repair of the color counts, then swaps; our own
  heuristic, described there): radius and time of the peer and of n10+r (baseline and
  now), their ratio, and wins / ties / losses.
* ``largek``: one Gaussian, n = 200,000, k = 400, L = n/(4k): centers and radius before
  and after refinement.
* ``large``: 1,000,000 uniform points; refinement's own time beside its time budget.

Usage:
    python bench/bench_quality.py                                  # all parts
    python bench/bench_quality.py --part tiny --instances 300 --seed 5
    python bench/bench_quality.py --part datasets --threads 3

Every run goes through run_starts_and_refine (the estimator's in-memory solve) on the native
module's space; results are checked against the problem as they come.
"""

import argparse
import hashlib
import importlib.util
import json
import math
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import lomvar_ml  # noqa: E402
from exact_optimum import exact_optimum  # noqa: E402
from lomvar_ml import _native as native  # noqa: E402
from lomvar_ml.refine import run_starts_and_refine  # noqa: E402

N10R = {"n_init": 10, "refine": True}
CONFIGS = [
    ("default", {}, "now"),
    ("refine", {"refine": True}, "now"),
    ("n_init=10", {"n_init": 10}, "now"),
    ("n10+r before", N10R, "before"),
    ("n10+r", N10R, "now"),
]


# The search's modules, in import order; the baseline loads all of them from its revision.
SEARCH_MODULES = ["_starts", "_search_records", "_search_state", "_search", "_fill", "refine"]


def load_baseline(revision):
    """run_starts_and_refine of the search at a git revision (_starts.py, refine.py,
    _search.py and _fill.py, where the revision has them), loaded into the installed package under other
    names; the native kernels are the installed ones."""
    assert lomvar_ml.__name__ == "lomvar_ml"
    module = None
    for name in SEARCH_MODULES:
        shown = subprocess.run(["git", "show", f"{revision}:python/lomvar_ml/{name}.py"],
                               cwd=HERE.parent, capture_output=True, text=True)
        if shown.returncode != 0:
            continue
        source = shown.stdout
        for other in SEARCH_MODULES:
            source = source.replace(f"from .{other} import", f"from .{other}_baseline import")
        full = f"lomvar_ml.{name}_baseline"
        spec = importlib.util.spec_from_loader(full, loader=None)
        module = importlib.util.module_from_spec(spec)
        module.__package__ = "lomvar_ml"
        sys.modules[full] = module
        exec(compile(source, f"{revision}:{name}.py", "exec"), module.__dict__)
    return module.run_starts_and_refine


SOLVERS = {"now": run_starts_and_refine}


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


def run(space, data, colors, k, L, intervals, threads, repeat=1, version="now", **options):
    """(result, seconds): the fastest of ``repeat`` calls (results are deterministic)."""
    seconds = math.inf
    for _ in range(repeat):
        began = time.perf_counter()
        result = SOLVERS[version](space, data=data, colors=colors, n_clusters=k,
                                  privacy_bound=L, intervals=intervals, thread_count=threads,
                                  random_state=0, **options)
        seconds = min(seconds, time.perf_counter() - began)
    check(result, colors, k, L, intervals)
    return result, seconds


def points(rng, n, d, layout):
    if layout == "uniform":
        return rng.random((n, d)) * 10
    if layout == "blobs":
        centers = rng.random((int(rng.integers(2, 6)), d)) * 10
        return centers[rng.integers(0, len(centers), n)] + rng.normal(size=(n, d)) * 0.6
    if layout == "grid":
        return rng.integers(0, max(2, round(n ** (1 / d)) + 1), (n, d)).astype(float)
    # Outliers: a dense core and a few far points.
    data = rng.normal(size=(n, d))
    far = rng.random(n) < 0.1
    data[far] = rng.normal(size=(int(far.sum()), d)) * 8
    return data


def instance(rng, sizes, ks):
    """(data, colors, k, L, intervals) of the given shape, meeting the engine's check."""
    while True:
        n = int(rng.integers(*sizes))
        d = int(rng.integers(1, 4))
        data = points(rng, n, d, rng.choice(["uniform", "blobs", "grid", "outliers"]))
        if rng.random() < 0.35:  # duplicate points
            copies = rng.random(n) < 0.25
            data[copies] = data[rng.integers(0, n, int(copies.sum()))]
        data = data.astype(np.float32)
        gamma = int(rng.integers(2, 5))
        kind = rng.choice(["loose", "tight", "proportional", "rare"])
        weights = np.ones(gamma)
        if kind == "rare":
            weights[0] = 0.05 * gamma
        colors = rng.choice(gamma, n, p=weights / weights.sum()).astype(np.int64)
        colors[:gamma] = np.arange(gamma)
        k = int(rng.integers(*ks))
        L = int(rng.integers(1, n // k + 1)) if rng.random() < 0.7 else 1
        share = np.bincount(colors, minlength=gamma) / n
        if kind == "loose":
            intervals = [(0, k)] * gamma
        elif kind == "tight":
            counts = np.floor(share * k).astype(int)
            counts[np.argsort(-share)[:k - counts.sum()]] += 1
            intervals = [(int(c), int(c)) for c in counts]
        elif kind == "proportional":
            intervals = [(math.floor(0.8 * k * p), math.ceil(1.2 * k * p)) for p in share]
        else:
            intervals = [(1, k)] + [(0, k)] * (gamma - 1)
        space = native.Space(data, colors)
        if native.check_problem(space, k, L, intervals) is None:
            return space, data, colors, k, L, intervals


def distribution(ratios):
    ordered = sorted(ratios)
    return (statistics.median(ordered), ordered[int(0.9 * (len(ordered) - 1))], ordered[-1],
            sum(r <= 1 + 1e-6 for r in ordered) / len(ordered))


class ExactCache:
    """Exact optima kept in a JSON file between runs, keyed by a digest of the instance and
    the time limit (an instance left undecided is kept as null). The optimum does not
    depend on the upper bound handed to the model, so a cached value serves any solver."""

    def __init__(self, path):
        self.path = pathlib.Path(path) if path else None
        self.values = {}
        if self.path is not None and self.path.exists():
            self.values = json.loads(self.path.read_text())

    @staticmethod
    def key(data, colors, k, L, intervals, time_limit):
        digest = hashlib.sha1(np.ascontiguousarray(data, dtype=np.float32).tobytes())
        digest.update(np.ascontiguousarray(colors, dtype=np.int64).tobytes())
        digest.update(repr((k, L, list(map(tuple, intervals)), time_limit)).encode())
        return digest.hexdigest()

    def optimum(self, data, colors, k, L, intervals, upper_bound, time_limit):
        key = self.key(data, colors, k, L, intervals, time_limit)
        if key not in self.values:
            self.values[key] = exact_optimum(data, colors, k, L, intervals,
                                             upper_bound=upper_bound, time_limit=time_limit)
            if self.path is not None:
                self.path.write_text(json.dumps(self.values))
        return self.values[key]


def part_exact(title, instances, threads, seed, sizes, ks, exact_seconds, cache=None,
               above=math.inf):
    """Ratios to the exact optimum on the generator's instances; instances where n10+r is
    above ``above`` times the optimum are listed by their position in the sequence."""
    cache = cache or ExactCache(None)
    rng = np.random.default_rng(seed)
    ratios = {name: [] for name, _, _ in CONFIGS}
    seconds = {name: 0.0 for name, _, _ in CONFIGS}
    undecided = 0
    position = -1
    while len(ratios["default"]) < instances:
        space, data, colors, k, L, intervals = instance(rng, sizes, ks)
        position += 1
        results = {}
        for name, options, version in CONFIGS:
            results[name], t = run(space, data, colors, k, L, intervals, threads,
                                   version=version, **options)
            seconds[name] += t
        best = min(r["radius"] for r in results.values())
        optimum = cache.optimum(data, colors, k, L, intervals, best, exact_seconds)
        if optimum is None:
            undecided += 1
            continue
        n10r = results["n10+r"]["radius"] / optimum if optimum > 0 else 1.0
        if n10r > above:
            print(f"  instance {position}: n = {len(colors)}, d = {data.shape[1]}, k = {k}, "
                  f"L = {L}, intervals {intervals}: n10+r {n10r:.3f} (before "
                  f"{results['n10+r before']['radius'] / optimum:.3f}), optimum {optimum:.6g}",
                  file=sys.stderr, flush=True)
        if len(ratios["default"]) % 10 == 9:
            print(f"  ... {len(ratios['default']) + 1} instances", file=sys.stderr, flush=True)
        for name, _, _ in CONFIGS:
            ratio = results[name]["radius"] / optimum if optimum > 0 else 1.0
            assert ratio >= 1 - 1e-6, (name, ratio)
            ratios[name].append(ratio)
    count = len(ratios["default"])
    print(f"\n{title}: {count} instances (seed {seed}; {undecided} more left undecided by "
          f"the exact model in {exact_seconds} s), ratio of the radius to the exact optimum, "
          f"{threads} threads")
    print(f"{'configuration':<14} {'median':>7} {'p90':>7} {'worst':>7} {'optimal':>8} "
          f"{'ms/inst':>8}")
    for name, _, _ in CONFIGS:
        median, p90, worst, optimal = distribution(ratios[name])
        print(f"{name:<14} {median:7.3f} {p90:7.3f} {worst:7.3f} {optimal:8.1%} "
              f"{1000 * seconds[name] / count:8.1f}", flush=True)


DATASET_CONFIGS = [("default", {}, "now"), ("refine", {"refine": True}, "now"),
                   ("n10+r before", N10R, "before"), ("n10+r", N10R, "now")]


def dataset_problems(names):
    """(name, space, data, colors, k, intervals) of the shared data sets at k = 10, 20, 30,
    L = 1, intervals floor(0.8 k p_c)..ceil(1.2 k p_c)."""
    folder = datasets_folder()
    for name in names:
        with np.load(folder / f"{name}.npz") as archive:
            data = np.ascontiguousarray(archive["x"], dtype=np.float32)
            colors = archive["y"].astype(np.int64)
        shares = np.bincount(colors) / len(colors)
        space = native.Space(data, colors)
        for k in (10, 20, 30):
            intervals = [(math.floor(0.8 * k * p), math.ceil(1.2 * k * p)) for p in shares]
            yield name, space, data, colors, k, intervals


def part_datasets(threads, names, repeat):
    print(f"\nShared data sets, L = 1, intervals 0.8-1.2 of proportional (random_state 0, "
          f"{threads} threads, times the fastest of {repeat} calls; t/t0 = time over the "
          f"default's)")
    print(f"{'set':<16} {'n':>6} {'k':>3} | " + " | ".join(
        f"{name:^22}" for name, _, _ in DATASET_CONFIGS))
    print(f"{'':<16} {'':>6} {'':>3} | " + " | ".join(
        f"{'radius':>9} {'s':>6} {'t/t0':>5}" for _ in DATASET_CONFIGS))
    table = {name: [] for name, _, _ in DATASET_CONFIGS}
    for name, space, data, colors, k, intervals in dataset_problems(names):
        n = len(colors)
        cells, base = [], None
        for config, options, version in DATASET_CONFIGS:
            result, t = run(space, data, colors, k, 1, intervals, threads, repeat,
                            version=version, **options)
            base = base or (result["radius"], t)
            table[config].append((result["radius"] / base[0], t / base[1], n))
            cells.append(f"{result['radius']:9.4f} {t:6.2f} {t / base[1]:5.1f}")
        print(f"{name:<16} {n:6d} {k:3d} | " + " | ".join(cells), flush=True)
    for config, rows in table.items():
        geo = math.exp(statistics.mean(math.log(r) for r, _, _ in rows))
        times = [t for _, t, n in rows if n <= 100_000]
        print(f"{config:<14} radius / default: geometric mean {geo:.3f}, worst "
              f"{max(r for r, _, _ in rows):.3f}; time / default: median "
              f"{statistics.median(times):.1f}, worst {max(times):.1f}")


# Cheaper settings against n10+r on the data sets (the settings a default could take).
SETTINGS = [("default", {}), ("n_init=2", {"n_init": 2}), ("n_init=3", {"n_init": 3}),
            ("n_init=10", {"n_init": 10}), ("refine", {"refine": True}),
            ("n_init=3+r", {"n_init": 3, "refine": True}), ("n10+r", N10R)]


def part_settings(threads, names, repeat):
    print(f"\nSettings against n10+r on the shared data sets (as --part datasets, {threads} "
          f"threads, the fastest of {repeat} calls): radius over n10+r's, time over the "
          f"default's, and the share of n10+r's time in its refinement")
    print(f"{'set':<16} {'k':>3} | " + " | ".join(f"{name:^12}" for name, _ in SETTINGS)
          + " | refine share")
    table = {name: [] for name, _ in SETTINGS}
    shares = []
    for name, space, data, colors, k, intervals in dataset_problems(names):
        measured = {}
        for setting, options in SETTINGS:
            result, t = run(space, data, colors, k, 1, intervals, threads, repeat, **options)
            measured[setting] = (result, t)
        best, t0 = measured["n10+r"][0]["radius"], measured["default"][1]
        report = measured["n10+r"][0]["refine_report"]
        shares.append(report.seconds / measured["n10+r"][0]["running_time"])  # one call
        cells = []
        for setting, _ in SETTINGS:
            result, t = measured[setting]
            table[setting].append((result["radius"] / best, t / t0))
            cells.append(f"{result['radius'] / best:6.3f} {t / t0:5.1f}")
        print(f"{name:<16} {k:3d} | " + " | ".join(cells) + f" | {shares[-1]:.2f}", flush=True)
    for setting, rows in table.items():
        ratios, times = [r for r, _ in rows], [t for _, t in rows]
        print(f"{setting:<11} radius / n10+r: median {statistics.median(ratios):.3f}, worst "
              f"{max(ratios):.3f}, within 5% on {sum(r <= 1.05 for r in ratios)} of "
              f"{len(rows)}; time / default: median {statistics.median(times):.1f} "
              f"({min(times):.1f}-{max(times):.1f})")
    print(f"n10+r's time in its refinement: median {statistics.median(shares):.2f} "
          f"({min(shares):.2f}-{max(shares):.2f})")


def part_peers(threads, names):
    import fair_range_peer

    print(f"\nAgainst the fair-range peer (bench/fair_range_peer.py), L = 1, intervals 0.8-1.2 "
          f"of proportional, full size, {threads} threads (the peer is single-threaded numpy)")
    print(f"{'set':<16} {'n':>6} {'k':>3} | {'peer':>9} {'s':>6} | {'n10+r before':>12} "
          f"{'/peer':>6} | {'n10+r':>9} {'s':>6} {'/peer':>6}")
    ratios = {"before": [], "now": []}
    for name, space, data, colors, k, intervals in dataset_problems(names):
        n = len(colors)
        began = time.perf_counter()
        centers, peer = fair_range_peer.solve(data, colors, k, intervals)
        t_peer = time.perf_counter() - began
        counts = np.bincount(colors[centers], minlength=len(intervals))
        assert len(set(centers)) == len(centers) <= k and all(
            a <= c <= b for c, (a, b) in zip(counts, intervals)), "the peer broke a range"
        before, _ = run(space, data, colors, k, 1, intervals, threads, version="before",
                        **N10R)
        now, t_now = run(space, data, colors, k, 1, intervals, threads, **N10R)
        ratios["before"].append(before["radius"] / peer)
        ratios["now"].append(now["radius"] / peer)
        print(f"{name:<16} {n:6d} {k:3d} | {peer:9.4f} {t_peer:6.2f} | "
              f"{before['radius']:12.4f} {before['radius'] / peer:6.3f} | "
              f"{now['radius']:9.4f} {t_now:6.2f} {now['radius'] / peer:6.3f}", flush=True)
    for version, rows in ratios.items():
        geo = math.exp(statistics.mean(math.log(r) for r in rows))
        wins = sum(r < 1 - 1e-6 for r in rows)
        losses = sum(r > 1 + 1e-6 for r in rows)
        print(f"n10+r {version:<6} / peer: geometric mean {geo:.3f}, worst {max(rows):.3f}; "
              f"{wins} better, {len(rows) - wins - losses} equal, {losses} worse")


def part_largek(threads, n, k):
    rng = np.random.default_rng(0)
    data = rng.normal(size=(n, 2)).astype(np.float32)
    colors = np.zeros(n, dtype=np.int64)
    L = n // (4 * k)
    space = native.Space(data, colors)
    print(f"\nLarge k: one Gaussian, n = {n:,}, d = 2, k = {k}, L = {L}, one color")
    print(f"{'configuration':<14} {'centers':>7} {'radius':>9} {'seconds':>8}")
    for name, options, version in [("default", {}, "now"),
                                   ("refine before", {"refine": True}, "before"),
                                   ("refine", {"refine": True}, "now")]:
        result, t = run(space, data, colors, k, L, [(0, k)], threads, version=version,
                        **options)
        print(f"{name:<14} {len(result['centers']) // 8:7d} {result['radius']:9.4f} "
              f"{t:8.2f}", flush=True)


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
        result, _ = run(space, data, colors, k, L, intervals, threads, n_init=10,
                        refine=True, max_refine_time=budget, max_refine_candidates=10_000)
        report = result["refine_report"]
        print(f"{budget:8.1f} {report.seconds:8.2f} {str(report.seconds <= budget):>6} "
              f"{report.evaluations:5d} {report.adds + report.swaps:5d} "
              f"{report.stopped_by:>15} {result['radius']:9.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", default="all",
                        choices=["tiny", "medium", "datasets", "settings", "peers", "largek",
                                 "large", "all"])
    parser.add_argument("--instances", type=int, default=300)
    parser.add_argument("--medium-instances", type=int, default=60)
    parser.add_argument("--exact-seconds", type=float, default=30.0)
    parser.add_argument("--seed", type=int, default=2027)
    parser.add_argument("--exact-cache", default=None,
                        help="JSON file keeping the exact optima between runs")
    parser.add_argument("--list-above", type=float, default=math.inf,
                        help="list the instances where n10+r is above this ratio")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3,
                        help="calls per configuration on the data sets; the fastest is shown")
    parser.add_argument("--baseline", default="024aaa9",
                        help="git revision whose search is the baseline")
    parser.add_argument("--sets", nargs="*", default=[
        "regionWholesale", "german", "compas", "genderAdult", "raceAdult", "bank",
        "groupSize4"])
    parser.add_argument("--large-n", type=int, default=1_000_000)
    parser.add_argument("--budgets", type=float, nargs="*", default=[2.0, 10.0])
    args = parser.parse_args()
    SOLVERS["before"] = load_baseline(args.baseline)
    cache = ExactCache(args.exact_cache)
    if args.part in ("tiny", "all"):
        part_exact("Tiny instances", args.instances, args.threads, args.seed, (8, 31), (2, 7),
                   args.exact_seconds, cache, args.list_above)
    if args.part in ("medium", "all"):
        part_exact("Medium instances", args.medium_instances, args.threads, args.seed,
                   (100, 401), (3, 7), args.exact_seconds, cache, args.list_above)
    if args.part in ("datasets", "all"):
        part_datasets(args.threads, args.sets, args.repeat)
    if args.part in ("settings", "all"):
        part_settings(args.threads, args.sets, args.repeat)
    if args.part in ("peers", "all"):
        part_peers(args.threads, args.sets)
    if args.part in ("largek", "all"):
        part_largek(args.threads, 200_000, 400)
    if args.part in ("large", "all"):
        part_large(args.threads, args.large_n, args.budgets)


if __name__ == "__main__":
    main()
