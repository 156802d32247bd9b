"""
The estimator on a Dask cluster: 4,000,000 colored points that never sit in one process
=========================================================================================

Starts a LocalCluster of 4 worker processes (replace it with Client("scheduler:8786") for a
real cluster), generates the points on the workers block by block, fits
RepresentativeKCenter on the dask arrays and prints the centers, the radius and the size
of every cluster (computed on the workers from the dask array of labels).
"""
import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

from lomvar_ml import RepresentativeKCenter

BLOCKS, ROWS = 8, 500_000


def block(index):
    """Points and group labels of one block, from the block's index alone."""
    rng = np.random.default_rng(index)
    blob_centers = np.random.default_rng(0).uniform(-40.0, 40.0, size=(10, 3))
    blob = rng.integers(0, 10, size=ROWS)
    points = blob_centers[blob] + rng.normal(size=(ROWS, 3)) * 2.0
    groups = np.where(rng.random(ROWS) < 0.3, "minority", "majority")
    return points, groups


def main():
    with LocalCluster(n_workers=4, threads_per_worker=2) as cluster, Client(cluster):
        parts = [dask.delayed(block)(i) for i in range(BLOCKS)]
        X = da.concatenate([da.from_delayed(p[0], shape=(ROWS, 3), dtype=float) for p in parts])
        groups = da.concatenate([da.from_delayed(p[1], shape=(ROWS,), dtype="<U8") for p in parts])
        model = RepresentativeKCenter(n_clusters=10, privacy_bound=50_000,
                                      rep_intervals={"minority": (3, 5)}, verbose=1)
        model.fit(X, sensitive_features=groups)
        print("centers (point indices):", model.center_indices_.tolist())
        print("their groups:", model.center_groups_.tolist())
        print(f"radius: {model.radius_:.4f}")
        print("cluster sizes:", np.bincount(model.labels_.compute()).tolist())


if __name__ == "__main__":
    main()
