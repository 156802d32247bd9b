"""Helpers shared by the Python API tests."""

import functools
import os
import pathlib
import re
import sys

import numpy as np
import pytest

import lomvar


def _datasets_folder():
    """The shared data sets: $LOMVAR_DATASETS, else shared/datasets beside the checkout,
    else the workplace's shared folder."""
    if "LOMVAR_DATASETS" in os.environ:
        return pathlib.Path(os.environ["LOMVAR_DATASETS"])
    beside = pathlib.Path(__file__).resolve().parents[3] / "shared" / "datasets"
    workplace = pathlib.Path("/work/shared/datasets")
    return beside if beside.is_dir() or not workplace.is_dir() else workplace


DATASETS = _datasets_folder()

# The installed executable; $LOMVAR_EXECUTABLE names another build (the sanitized one).
LOMVAR = pathlib.Path(os.environ.get("LOMVAR_EXECUTABLE", pathlib.Path(sys.executable).parent / "lomvar"))

NO_SPACE = "No space defined yet. Run insert(data,colors) or fit(data,colors)."
NO_CLUSTERING = "No clustering computed yet. Run fit(data,colors) or compute_clustering()"


def _raised(action):
    try:
        action()
    except BaseException as error:  # noqa: B036
        return type(error)
    raise AssertionError("the action must fail")


@functools.cache
def internal_error_type():
    """The class of internal errors, taken from a failure (it is not a module attribute)."""
    return _raised(lambda: lomvar.Lomvar(1).data)


@functools.cache
def clustering_missing_type():
    return _raised(lambda: lomvar.Lomvar(1).centers)


@functools.cache
def invalid_problem_type():
    return _raised(lambda: lomvar.Lomvar(0))


def raises_exactly(cls, message):
    """pytest.raises for `cls` with exactly the text `message`."""
    return pytest.raises(cls, match="^" + re.escape(message) + "$")


def raises_internal(message):
    return raises_exactly(internal_error_type(), message)


def raises_missing():
    return raises_exactly(clustering_missing_type(), NO_CLUSTERING)


def snapshot(model):
    """Every observable field of a model; absent fields are the name of the exception."""

    def read(name):
        try:
            return getattr(model, name)
        except BaseException as error:  # noqa: B036
            return type(error).__name__

    return {
        "problem": (model.k, model.privacy_bound, model.rep_intervals),
        "space": (read("data"), read("colors")),
        "clustering": (read("centers"), read("assignment")),
        "running_time": read("running_time"),
    }


def blobs(n_per_blob=10, dim=2, seed=0):
    """Three well separated blobs with colors 0, 1, 2 cycling."""
    rng = np.random.default_rng(seed)
    centers = np.array([[0.0] * dim, [10.0] * dim, [-10.0] + [10.0] * (dim - 1)])
    points = np.concatenate([c + rng.normal(scale=0.5, size=(n_per_blob, dim)) for c in centers])
    colors = np.arange(len(points)) % 3
    return points, colors


def f32_distance(a, b):
    """The distance in single precision, summed in coordinate order."""
    total = np.float32(0.0)
    for x, y in zip(a, b):
        diff = np.float32(x) - np.float32(y)
        total = np.float32(total + diff * diff)
    return float(np.sqrt(total, dtype=np.float32))
