"""
Representatives of the UCI Adult census data, by race
=====================================================

The shipped data set ``raceAdult.npz`` holds 32,561 people of UCI Adult with six numeric
attributes (age, final weight, years of education, capital gain, capital loss, hours per
week, each scaled to [0, 1]) and their race as the group label. A plain k-center choice
would take its centers almost only among the 85 % majority; here every race gets one to
four of the at most ten centers, and every center serves at least 1,000 people (no cluster
is small enough to single anyone out).

The data set is looked for where the tests look: ``$LOMVAR_DATASETS``, else
``shared/datasets`` beside the checkout, else the workplace's shared folder. The picture
also goes to ``examples/output/adult_race.png``::

    python examples/adult_race.py
"""

from __future__ import annotations

import os
import pathlib

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from lomvar_ml import RepresentativeKCenter, TooFewPointsError, plot_clustering  # noqa: E402

COLUMNS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
# Labels 0..4 of the data set, in the (alphabetical) order of their codes.
RACES = ["Amer-Indian-Eskimo", "Asian-Pac-Islander", "Black", "Other", "White"]
try:
    HERE = pathlib.Path(__file__).resolve().parent
except NameError:  # run by the documentation's gallery, which starts it in this folder
    HERE = pathlib.Path.cwd()
OUTPUT = HERE / "output" / "adult_race.png"


def datasets_folder() -> pathlib.Path:
    if "LOMVAR_DATASETS" in os.environ:
        return pathlib.Path(os.environ["LOMVAR_DATASETS"])
    beside = HERE.parents[1] / "shared" / "datasets"
    workplace = pathlib.Path("/work/shared/datasets")
    return beside if beside.is_dir() or not workplace.is_dir() else workplace


def load_adult() -> tuple[pd.DataFrame, pd.Series]:
    with np.load(datasets_folder() / "raceAdult.npz") as archive:
        X = pd.DataFrame(archive["x"], columns=COLUMNS)
        race = pd.Series(pd.Categorical.from_codes(archive["y"], categories=pd.Index(RACES)), name="race")
    return X, race


# %%
# The fit
# -------
# At most ten centers, each serving at least 1,000 people, one to four of every race. A
# statement the data cannot meet raises a ``ValueError`` subclass that gives the reason.
X, race = load_adult()
model = RepresentativeKCenter(
    n_clusters=10,
    privacy_bound=1_000,
    rep_intervals={name: (1, 4) for name in RACES},
)
try:
    model.fit(X, sensitive_features=race)
except TooFewPointsError as error:  # a ValueError carrying the reason
    raise SystemExit(f"cannot solve: {error}") from error

sizes = np.bincount(model.labels_)
print(f"{len(X):,} people, {model.n_centers_} centers (at most {model.n_clusters}), "
      f"radius {model.radius_:.4f}, {model.running_time_:.2f} s")
print(f"smallest cluster: {sizes.min():,} people (privacy bound {model.privacy_bound:,})")
for name in RACES:
    members = int((race == name).sum())
    centers = int((model.center_groups_ == name).sum())
    print(f"  {name:<19} {members:>6,} people  {centers} centers")

# %%
# The picture
# -----------
# ``plot_clustering`` draws every person in the plane of two attributes, colored by
# cluster; the centers are the large markers, their shape tells their race, and the grey
# segments join a sample of the people to their centers.
figure, ax = plt.subplots(figsize=(9, 6.5))
plot_clustering(X, model, ax=ax, dims=("age", "education-num"),
                sensitive_features=race, lines=True, max_lines=800)
OUTPUT.parent.mkdir(parents=True, exist_ok=True)
figure.savefig(OUTPUT, dpi=80, bbox_inches="tight")
print(f"picture saved to {OUTPUT}")
