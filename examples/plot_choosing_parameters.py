"""
How the privacy bound and the intervals change the result
=========================================================

Two pictures for choosing the statement. The first shows what the privacy bound L costs: the
radius of the result for growing L, up to the largest L that fits (L × k = n). The second
shows what the representation intervals do: without them the farthest-first choice takes its
centers where the points are spread widest, whatever their group; with an interval for the
small group it gets its share of the representatives. Here that costs no radius; in general
a constraint may make it larger.

The data are 6,000 points in six blobs; 15 % of them belong to the group "minority", which
lives mostly in two of the blobs.
"""

from __future__ import annotations

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from lomvar_ml import RepresentativeKCenter, plot_clustering  # noqa: E402

rng = np.random.default_rng(4)
blob_centers = rng.uniform(-20.0, 20.0, size=(6, 2))
blob = rng.choice(6, size=6_000, p=[0.3, 0.25, 0.2, 0.1, 0.1, 0.05])
spread = rng.uniform(1.0, 3.0, size=6)
X = blob_centers[blob] + rng.normal(size=(6_000, 2)) * spread[blob, None]
# The minority is concentrated in the two smallest blobs.
minority = rng.random(6_000) < np.where(blob >= 4, 0.6, 0.08)
groups = np.where(minority, "minority", "majority")
K = 8
# sphinx_gallery_thumbnail_number = 2

# %%
# The price of privacy
# --------------------
# Every center must serve at least L points, so at most n / k. A small L costs nothing; as L
# approaches n / k every cluster must have almost exactly L points and the radius grows.
bounds = [1, 100, 250, 400, 550, 650, 700, 750]
radii = [RepresentativeKCenter(n_clusters=K, privacy_bound=L).fit(X).radius_
         for L in bounds]
for L, radius in zip(bounds, radii):
    print(f"L = {L:>3}: radius {radius:.3f}")

figure, ax = plt.subplots(figsize=(7, 4))
ax.plot(bounds, radii, marker="o")
ax.axvline(len(X) / K, color="grey", linestyle="--", label="n / k, the largest L")
ax.set_xlabel("privacy bound L")
ax.set_ylabel("radius")
ax.set_title(f"k = {K}, n = {len(X):,}")
_ = ax.legend()

# %%
# Representation among the centers
# --------------------------------
# The same k and L, without and with an interval that gives the minority two to four of the
# centers. ``color_by="group"`` colors points and centers by their group.
L = 300
plain = RepresentativeKCenter(n_clusters=K, privacy_bound=L)
plain.fit(X, sensitive_features=groups)
fair = RepresentativeKCenter(n_clusters=K, privacy_bound=L, rep_intervals={"minority": (2, 4)})
fair.fit(X, sensitive_features=groups)
for name, model in (("without intervals", plain), ("with intervals", fair)):
    count = int((model.center_groups_ == "minority").sum())
    print(f"{name}: {count} of {model.n_centers_} centers in the minority, "
          f"radius {model.radius_:.3f}")

figure, axes = plt.subplots(1, 2, figsize=(12, 5), sharex=True, sharey=True)
for ax, model, name in ((axes[0], plain, "without intervals"),
                        (axes[1], fair, "minority: 2 to 4")):
    plot_clustering(X, model, ax=ax, color_by="group", sensitive_features=groups,
                    title=f"{name}: radius {model.radius_:.2f}")
