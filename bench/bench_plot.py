"""Drawing a clustering with matplotlib's Agg backend: `lomvar.Lomvar.plot2d` against
`lomvar_ml.plot_clustering`, both timed to a rendered PNG (the figure drawn and encoded).

plot2d draws one line per point and is timed on small n only (its cost is linear: the
table shows it per point and projected to a million points); plot_clustering is timed up to
n = 1,000,000, with and without assignment lines. Data: d = 2, 30 Gaussian blobs, three
colors; k = 12, L = n / (4k), one fit per n (its time is not counted).

    python bench/bench_plot.py                  # default sizes
    python bench/bench_plot.py --sizes 10000 1000000
"""
import argparse
import io
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import lomvar  # noqa: E402
from lomvar_ml import RepresentativeKCenter, plot_clustering  # noqa: E402

K = 12


def points(n, seed=0):
    rng = np.random.default_rng(seed)
    blob_centers = rng.uniform(-50.0, 50.0, size=(30, 2))
    X = blob_centers[rng.integers(0, 30, size=n)] + rng.normal(size=(n, 2)) * 3.0
    groups = rng.choice(3, size=n, p=[0.5, 0.3, 0.2])
    return X, groups


def rendered(draw):
    """Seconds to draw and save one figure as PNG."""
    start = time.perf_counter()
    figure = draw()
    figure.savefig(io.BytesIO(), format="png", dpi=100)
    seconds = time.perf_counter() - start
    plt.close(figure)
    return seconds


def time_plot2d(n):
    X, groups = points(n)
    model = lomvar.Lomvar(K, max(1, n // (4 * K)), [(1, K)] * 3)
    model.fit(X, groups, verbose=0)

    def draw():
        model.plot2d()
        return plt.gcf()

    return rendered(draw)


def time_plot_clustering(n, **options):
    X, groups = points(n)
    estimator = RepresentativeKCenter(K, privacy_bound=max(1, n // (4 * K)),
                                      rep_intervals=[(1, K)] * 3)
    estimator.fit(X, sensitive_features=groups)
    return rendered(lambda: plot_clustering(X, estimator, sensitive_features=groups,
                                            **options).figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--plot2d-sizes", type=int, nargs="+", default=[1_000, 4_000])
    args = parser.parse_args()

    print("lomvar.Lomvar.plot2d (baseline)")
    print(f"{'n':>10} {'seconds':>9} {'ms per point':>13} {'projected at 1M':>16}")
    for n in args.plot2d_sizes:
        seconds = time_plot2d(n)
        per_point = seconds / n
        print(f"{n:>10,} {seconds:>9.2f} {per_point * 1e3:>13.3f} "
              f"{per_point * 1e6 / 60:>14.0f} min")
    print()
    print("lomvar_ml.plot_clustering")
    print(f"{'n':>10} {'cluster':>9} {'group':>9} {'cluster+lines':>14}")
    for n in args.sizes:
        cluster = time_plot_clustering(n)
        group = time_plot_clustering(n, color_by="group")
        lines = time_plot_clustering(n, lines=True)
        print(f"{n:>10,} {cluster:>8.2f}s {group:>8.2f}s {lines:>13.2f}s")


if __name__ == "__main__":
    main()
