"""
Colored blobs with the low-level module
=======================================

Fits a privacy-preserving representative k-center clustering with ``lomvar.Lomvar`` and
plots it. Generates 60,000 points in eight Gaussian blobs. Each blob has its own mix of
three colors, so that a plain k-center choice would over-represent the majority color. The model asks for
k = 12 centers, each serving at least 2,000 points, with 3 to 5 centers of color 0, 3 to 5
of color 1 and 2 to 4 of color 2. The progress log (verbose=1) goes to standard output;
the plot is saved to ``examples/output/blobs.png``.
"""
import os
from collections import Counter

import numpy as np

import lomvar

N = 60_000
K = 12
PRIVACY_BOUND = 2_000
REP_INTERVALS = [(3, 5), (3, 5), (2, 4)]
COLOR_NAMES = ["tab:blue", "tab:orange", "tab:green"]
try:
    HERE = os.path.dirname(os.path.abspath(__file__))
except NameError:  # run by the documentation's gallery, which starts it in this folder
    HERE = os.getcwd()


def colored_blobs(n, seed=0):
    rng = np.random.default_rng(seed)
    blob_centers = rng.uniform(-40.0, 40.0, size=(8, 2))
    blob_sizes = rng.uniform(0.8, 4.0, size=8)
    # Per blob the probabilities of the three colors; color 0 dominates most blobs.
    mixes = rng.dirichlet([4.0, 1.0, 0.5], size=8)
    blob = rng.integers(0, 8, size=n)
    data = blob_centers[blob] + rng.normal(size=(n, 2)) * blob_sizes[blob, None]
    u = rng.random(n)
    cumulative = np.cumsum(mixes, axis=1)[blob]
    colors = (u[:, None] > cumulative).sum(axis=1).clip(0, 2)
    return data, colors


def save_plot(data, colors, model, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    centers = np.array(model.centers)
    labels = np.array(model.cluster_labels)
    point_colors = np.array(COLOR_NAMES)[colors]

    fig, ax = plt.subplots(figsize=(12, 8))
    # Lines from a sample of the points to their centers show the clusters' extent.
    sample = np.random.default_rng(1).choice(len(data), size=min(len(data), 4_000), replace=False)
    segments = np.stack([data[sample], data[centers[labels[sample]]]], axis=1)
    ax.add_collection(LineCollection(segments, colors="lightgrey", linewidths=0.4, zorder=0))
    ax.scatter(data[:, 0], data[:, 1], c=point_colors, s=0.3, alpha=0.5, linewidths=0, zorder=1)
    ax.scatter(data[centers, 0], data[centers, 1], c=point_colors[centers], marker="X", s=260,
               edgecolors="black", linewidths=1.2, zorder=2)
    ax.set_aspect("equal")
    ax.set_title(f"{len(data):,} points, k = {K}, privacy bound {PRIVACY_BOUND:,}, "
                 f"radius {model.radius:.3f}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # The figure stays open: the documentation's gallery shows the open figures.
    fig.savefig(path, dpi=110, bbox_inches="tight")


def main():
    data, colors = colored_blobs(N)
    model = lomvar.Lomvar(K, PRIVACY_BOUND, REP_INTERVALS)
    model.fit(data, colors, verbose=1)

    centers = model.centers
    per_color = Counter(int(colors[c]) for c in centers)
    sizes = Counter(model.cluster_labels)
    print()
    print(f"radius: {model.radius:.4f}")
    print(f"running time: {model.running_time:.3f}s")
    print(f"number of centers: {model.number_of_centers}")
    for color, (lower, upper) in enumerate(REP_INTERVALS):
        print(f"  color {color}: {per_color[color]} centers (interval [{lower}, {upper}])")
    print(f"smallest cluster: {min(sizes.values()):,} points (privacy bound {PRIVACY_BOUND:,})")

    path = os.path.join(HERE, "output", "blobs.png")
    save_plot(data, colors, model, path)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
