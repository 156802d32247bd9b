"""How long `insert` takes to read points from Python objects.

Prints one row per input kind: the array layouts read straight from their buffer, and
lists of lists read through the sequence protocol (at a smaller size). Each figure is the
best of a few runs of `model.insert(data, colors)`, which converts both arguments and
builds the space.

    python bench/bench_convert.py [--rows N] [--dim D]
"""

import argparse
import time

import numpy as np

import lomvar


def best_time(action, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=10)
    parser.add_argument("--list-rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    data = rng.normal(size=(args.rows, args.dim))
    colors = rng.integers(0, 4, size=args.rows)
    small = data[: args.list_rows]
    cases = [
        ("float64, C order", data, colors),
        ("float64, Fortran order", np.asfortranarray(data), colors),
        ("float64, every 2nd row reversed", data[::-2], colors[::-2]),
        ("float32, C order", data.astype(np.float32), colors.astype(np.int32)),
        ("int64, C order", (data * 1000).astype(np.int64), colors),
        ("list of lists", small.tolist(), small[:, 0].astype(np.int64).clip(0).tolist()),
    ]

    model = lomvar.Lomvar(1)
    print(f"{'input':34} {'rows':>10} {'dim':>4} {'seconds':>9} {'Mvalues/s':>10}")
    for name, points, labels in cases:
        seconds = best_time(lambda: model.insert(points, labels), args.repeat)
        values = points.size if isinstance(points, np.ndarray) else len(points) * len(points[0])
        rows = len(points)
        print(f"{name:34} {rows:>10} {args.dim:>4} {seconds:>9.4f} {values / seconds / 1e6:>10.1f}")


if __name__ == "__main__":
    main()
