"""The proven gap and the exact mode, side by side on instances of our own.

Two tables:

* cost: what the lower bound adds to a default fit (blobs in 5-D, k = 20, L = 1 and
  L = n / (4k)), at 10k, 100k and 1M points over several data seeds: the fit's time, the
  bound's time and its fraction (median and range), and the gap.
* gap: on small and medium instances (blobs, uniform, an integer grid, outliers; a rare
  second group with an interval), the pipeline's radius, its lower bound and gap, the exact
  optimum (solver="exact") and whether it was proved, the exact mode's time, and how far
  the bound and the pipeline are from the optimum.

Run pinned, for example:  taskset -c 12-14 .venv/bin/python bench/bench_gap.py
(--quick: fewer sizes and instances; --max-exact-time S: the exact mode's limit;
--tables cost or --tables gap: one of the two.)
"""

import argparse
import statistics
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning

import lomvar_ml.estimator as estimator
from lomvar_ml import RepresentativeKCenter

_certify = estimator.certify
_spent = {}


def _timed_certify(*args, **kwargs):
    began = time.perf_counter()
    out = _certify(*args, **kwargs)
    _spent["bound"] = time.perf_counter() - began
    return out


estimator.certify = _timed_certify


def points(shape, n, d, seed):
    rng = np.random.default_rng(seed)
    if shape == "blobs":
        return rng.normal(size=(n, d)) + rng.integers(0, 10, size=(n, 1)) * 3.0
    if shape == "uniform":
        return rng.uniform(size=(n, d))
    if shape == "grid":
        return rng.integers(0, max(3, int(round(n ** (1 / d)))), size=(n, d)).astype(float)
    X = rng.normal(size=(n, d))
    X[: max(1, n // 50)] *= 8.0  # outliers
    return X


def spread(values):
    return f"{statistics.median(values):.3g} [{min(values):.3g}-{max(values):.3g}]"


def cost_table(sizes, seeds):
    print("Cost of the lower bound in a default fit (blobs, d = 5, k = 20); median [range] "
          f"over seeds {list(seeds)}")
    print(f"{'n':>9} {'L':>6} | {'fit s':>22} | {'bound s':>22} | {'fraction':>22} | gap")
    for n in sizes:
        for L in (1, n // 80):
            fits, bounds, gaps = [], [], []
            for seed in seeds:
                X = points("blobs", n, 5, seed)
                began = time.perf_counter()
                model = RepresentativeKCenter(20, privacy_bound=L).fit(X)
                fits.append(time.perf_counter() - began)
                bounds.append(_spent["bound"])
                gaps.append(model.gap_)
            fractions = [b / f for b, f in zip(bounds, fits)]
            print(f"{n:>9} {L:>6} | {spread(fits):>22} | {spread(bounds):>22} | "
                  f"{spread(fractions):>22} | {spread(gaps)}", flush=True)
    print()


def gap_table(instances, max_exact_time):
    print(f"Bound, gap and exact optimum (solver=\"exact\", max_exact_time={max_exact_time})")
    print(f"{'shape':>8} {'n':>5} {'k':>2} {'L':>4} | {'radius':>9} {'bound':>9} {'gap':>6} | "
          f"{'optimum':>9} {'proved':>6} {'exact s':>8} | {'opt/bnd':>7} {'rad/opt':>7}")
    for shape, n, k, L, seed in instances:
        X = points(shape, n, 2, seed)
        groups = (np.random.default_rng(seed + 1).random(n) < 0.2).astype(np.int64)
        params = {"privacy_bound": L, "rep_intervals": {0: (0, k), 1: (1, max(1, k // 2))}}
        pipeline = RepresentativeKCenter(k, **params).fit(X, sensitive_features=groups)
        began = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            exact = RepresentativeKCenter(k, solver="exact", max_exact_time=max_exact_time,
                                          **params).fit(X, sensitive_features=groups)
        seconds = time.perf_counter() - began
        proved = exact.gap_ == 1.0
        optimum = exact.radius_ if proved else float("nan")
        print(f"{shape:>8} {n:>5} {k:>2} {L:>4} | {pipeline.radius_:>9.4g} "
              f"{pipeline.lower_bound_:>9.4g} {pipeline.gap_:>6.3f} | "
              f"{exact.radius_:>9.4g} {'yes' if proved else 'no':>6} {seconds:>8.2f} | "
              f"{optimum / pipeline.lower_bound_:>7.3f} {pipeline.radius_ / optimum:>7.3f}",
              flush=True)
        if not proved:
            print(f"{'':>24}   (not proved: exact gap {exact.gap_:.3f}, bound "
                  f"{exact.lower_bound_:.4g})")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--max-exact-time", type=float, default=60.0)
    parser.add_argument("--tables", default="cost,gap", help="which tables: cost, gap or both")
    args = parser.parse_args()
    tables = args.tables.split(",")
    sizes = [10_000, 100_000] if args.quick else [10_000, 100_000, 1_000_000]
    if "cost" in tables:
        cost_table(sizes, range(2 if args.quick else 3))
    if "gap" not in tables:
        return
    shapes = ["blobs", "uniform", "grid", "outliers"]
    cases = [(60, 3), (200, 4)] if args.quick else [(60, 3), (200, 4), (500, 5), (1000, 6)]
    instances = [(shape, n, k, L, seed) for seed, shape in enumerate(shapes)
                 for n, k in cases for L in (1, n // (4 * k))]
    gap_table(instances, args.max_exact_time)


if __name__ == "__main__":
    main()
