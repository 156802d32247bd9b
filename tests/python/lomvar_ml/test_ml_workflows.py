"""The estimator in the workflows of data scientists: pandas output, several sensitive
columns and column names, y given by mistake, fewer centers than n_clusters, fits from
several threads, thread caps and pickles across versions."""

import logging
import pickle
import subprocess
import sys
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import lomvar_ml
from lomvar_ml import IgnoredTargetWarning, InconsistentVersionWarning, RepresentativeKCenter
from lomvar_ml._validation import thread_count

RNG = np.random.default_rng(18)
N = 600
X = RNG.normal(size=(N, 3)) + RNG.integers(0, 4, size=(N, 1)) * 5.0
SEX = RNG.choice(np.array(["f", "m"]), size=N)
RACE = RNG.choice(np.array(["a", "b", "c"]), size=N)
FRAME = pd.DataFrame(X, columns=["x0", "x1", "x2"]).assign(sex=SEX, race=RACE)


def result(model):
    return model.center_indices_.tolist(), model.labels_.tolist(), model.radius_


# -- pandas output ---------------------------------------------------------------------------

def pandas_by_set_output(model):
    return model.set_output(transform="pandas")


def pandas_by_config(model):
    sklearn.set_config(transform_output="pandas")
    return model


@pytest.mark.parametrize("make_pandas", [pandas_by_set_output, pandas_by_config])
def test_predict_and_score_work_with_pandas_output(make_pandas):
    plain = RepresentativeKCenter(5, privacy_bound=20).fit(X)
    try:
        model = make_pandas(RepresentativeKCenter(5, privacy_bound=20))
        distances = model.fit_transform(X)
        assert isinstance(distances, pd.DataFrame)
        assert distances.columns.tolist() == [f"representativekcenter{i}" for i in range(5)]
        np.testing.assert_array_equal(distances.to_numpy(), plain.transform(X))
        assert isinstance(model.transform(X[:7]), pd.DataFrame)
        labels = model.predict(X)
        assert isinstance(labels, np.ndarray) and labels.dtype == np.int64
        np.testing.assert_array_equal(labels, plain.predict(X))
        assert model.score(X) == plain.score(X)
        np.testing.assert_array_equal(model.fit_predict(X), plain.labels_)
        # In a pipeline whose every step gives pandas output.
        pipe = make_pipeline(StandardScaler(), RepresentativeKCenter(5, privacy_bound=20))
        pipe.set_output(transform="pandas").fit(FRAME[["x0", "x1", "x2"]])
        assert pipe.predict(FRAME[["x0", "x1", "x2"]]).shape == (N,)
    finally:
        sklearn.set_config(transform_output="default")


# -- y and sensitive_features ----------------------------------------------------------------

def test_y_without_sensitive_features_warns_that_it_is_ignored():
    model = RepresentativeKCenter(4, privacy_bound=5)
    for fit in (model.fit, model.fit_predict, model.fit_transform):
        with pytest.warns(IgnoredTargetWarning, match="y is ignored .* sensitive_features=") as w:
            fit(X, SEX)
        assert w[0].filename == __file__  # points at the caller's line
    assert model.groups_.tolist() == [0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X)
        model.fit(X, SEX, sensitive_features=SEX)
    assert model.groups_.tolist() == ["f", "m"]


# -- several sensitive columns and column names ----------------------------------------------

def combined_codes():
    """One integer label per point, ordered as the intersection groups are."""
    return np.unique(SEX, return_inverse=True)[1] * 3 + np.unique(RACE, return_inverse=True)[1]


PAIRS = [(s, r) for s in "fm" for r in "abc"]
TUPLE_INTERVALS = {("f", "a"): (1, 2), ("m", "c"): (1, 1), ("m", "b"): (0, 0)}


@pytest.mark.parametrize("form", ["DataFrame", "2-D array", "column names"])
def test_several_sensitive_columns_are_their_intersection(form):
    params = dict(n_clusters=6, privacy_bound=10, rep_intervals=TUPLE_INTERVALS)
    model = RepresentativeKCenter(**params)
    if form == "DataFrame":
        model.fit(X, sensitive_features=FRAME[["sex", "race"]])
    elif form == "2-D array":
        model.fit(X, sensitive_features=np.column_stack([SEX, RACE]))
    else:
        model.fit(FRAME, sensitive_features=["sex", "race"])
        assert model.feature_names_in_.tolist() == ["x0", "x1", "x2"]
    assert model.groups_.dtype == object and model.groups_.tolist() == PAIRS
    own = [(s, r) for s, r in zip(SEX[model.center_indices_], RACE[model.center_indices_])]
    assert model.center_groups_.tolist() == own
    for label, (a, b) in TUPLE_INTERVALS.items():
        assert a <= own.count(label) <= b
    # The same problem as one label per combination, coded in the same order.
    codes = combined_codes()
    same = RepresentativeKCenter(
        **params | {"rep_intervals": {3 * "fm".index(s) + "abc".index(r): ab
                                      for (s, r), ab in TUPLE_INTERVALS.items()}}
    ).fit(X, sensitive_features=codes)
    assert result(model) == result(same)


def test_intersection_keeps_the_category_order_and_only_combinations_that_occur():
    sex = pd.Categorical(np.where(np.arange(N) < 300, "m", "f"), categories=["m", "f"])
    age = np.where(np.arange(N) < 300, 30, np.where(np.arange(N) % 2 == 0, 20, 30))
    model = RepresentativeKCenter(3).fit(X, sensitive_features=pd.DataFrame({"s": sex, "a": age}))
    assert model.groups_.tolist() == [("m", 30), ("f", 20), ("f", 30)]


def test_a_column_name_takes_the_labels_from_X_and_drops_them_from_the_features():
    model = RepresentativeKCenter(5, privacy_bound=20, rep_intervals={"f": (2, 3)})
    model.fit(FRAME.drop(columns="race"), sensitive_features="sex")
    reference = RepresentativeKCenter(5, privacy_bound=20, rep_intervals={"f": (2, 3)})
    reference.fit(FRAME[["x0", "x1", "x2"]], sensitive_features=FRAME["sex"])
    assert result(model) == result(reference)
    assert model.n_features_in_ == 3 and model.feature_names_in_.tolist() == ["x0", "x1", "x2"]
    # New points with or without the sensitive column.
    expected = reference.predict(FRAME[["x0", "x1", "x2"]])
    np.testing.assert_array_equal(model.predict(FRAME.drop(columns="race")), expected)
    np.testing.assert_array_equal(model.predict(FRAME[["x0", "x1", "x2"]]), expected)
    # A list of labels that are not all column names stays a list of labels.
    names = ["x0", "sex"] * (N // 2)
    assert RepresentativeKCenter(2).fit(FRAME[["x0", "x1"]], sensitive_features=names
                                        ).groups_.tolist() == ["sex", "x0"]


# -- fewer centers than n_clusters -----------------------------------------------------------

def test_upper_bounds_below_n_clusters_cap_the_centers_and_say_so(caplog):
    groups = np.repeat([0, 1, 2], [200, 398, 2])
    intervals = {0: (0, 2), 1: (1, 2)}  # with group 2's two points: at most 6 centers
    with caplog.at_level(logging.INFO, logger="lomvar_ml"):
        model = RepresentativeKCenter(10, privacy_bound=5, rep_intervals=intervals, verbose=1)
        model.fit(X, sensitive_features=groups)
    assert 1 <= model.n_centers_ <= 6
    assert ("n_clusters = 10, but the upper bounds of rep_intervals (each capped by its group's "
            "number of points) admit at most 6 centers: solving for at most 6") in caplog.text
    same = RepresentativeKCenter(6, privacy_bound=5, rep_intervals=intervals)
    assert result(model) == result(same.fit(X, sensitive_features=groups))


def test_lower_bounds_adding_up_to_n_clusters_give_exactly_that_many_centers():
    groups = np.repeat([0, 1, 2], [200, 398, 2])
    model = RepresentativeKCenter(7, privacy_bound=5,
                                  rep_intervals={0: (3, 3), 1: (3, 7), 2: (1, 2)})
    assert model.fit(X, sensitive_features=groups).n_centers_ == 7
    alone = RepresentativeKCenter(4, privacy_bound=5, rep_intervals={0: (4, 4)})
    assert alone.fit(X).n_centers_ == 4


# -- fits from several threads ---------------------------------------------------------------

def test_fits_from_several_threads_publish_their_attributes_at_once():
    # Data sets of different sizes and dimensions, so attributes of two fits never match.
    sets = [RNG.normal(size=(300 + 40 * i, 2 + i)) for i in range(4)]
    model = RepresentativeKCenter(5, privacy_bound=4, n_jobs=2).fit(sets[0])
    failures, checks = [], [0]
    stop = threading.Event()

    def fitter(i):
        try:
            for j in range(4):
                data = sets[(i + j) % 4]
                labels = model.fit_predict(data)
                assert labels.shape == (len(data),)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    def reader():
        while not stop.is_set():
            try:
                state = vars(model)  # one fit's attributes, however many fits follow
                d = state["n_features_in_"]
                assert state["labels_"].shape == (300 + 40 * (d - 2),)
                assert state["cluster_centers_"].shape == (state["n_centers_"], d)
                assert model.transform(sets[0][:3, :2]).shape[0] == 3 if d == 2 else True
                checks[0] += 1
            except ValueError:
                pass  # transform of 2-D points while a fit of other dimensions is published
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(repr(error))

    threads = [threading.Thread(target=fitter, args=(i,)) for i in range(4)]
    readers = [threading.Thread(target=reader) for _ in range(2)]
    for thread in readers + threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    for thread in readers:
        thread.join()
    assert failures == [] and checks[0] > 0


# -- n_jobs beyond the CPUs ------------------------------------------------------------------

def test_n_jobs_is_capped_at_four_threads_per_available_cpu(monkeypatch):
    monkeypatch.setattr("os.sched_getaffinity", lambda pid: {0}, raising=False)
    assert [thread_count(n) for n in (1, 3, 4, 1000, None, -1)] == [2, 3, 4, 4, 2, 2]


THREAD_PEAK = """
import os, threading, numpy as np
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from lomvar_ml import RepresentativeKCenter

def threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

peak, done = [threads()], threading.Event()
def watch():
    while not done.is_set():
        peak.append(threads())
        done.wait(0.002)
watcher = threading.Thread(target=watch)
watcher.start()
X = np.random.default_rng(0).normal(size=(20000, 2))
RepresentativeKCenter(5, privacy_bound=50, n_init=64, n_jobs=1000, random_state=0).fit(X)
done.set()
watcher.join()
print(max(peak) - peak[0])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_many_starts_with_huge_n_jobs_start_few_threads_on_one_cpu():
    added = int(subprocess.run([sys.executable, "-c", THREAD_PEAK], check=True,
                               capture_output=True, text=True).stdout)
    # Four runs side by side, each with its engine threads and the waiting caller; without
    # the cap there were 64 runs of 15 threads.
    assert added <= 4 * 5 + 2


# -- pickles ---------------------------------------------------------------------------------

def test_pickles_store_the_version_and_warn_when_it_differs():
    model = RepresentativeKCenter(4, privacy_bound=5).fit(X)
    data = pickle.dumps(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        same = pickle.loads(data)
    assert result(same) == result(model)
    assert model.__getstate__()["_lomvar_ml_version"] == lomvar_ml.__version__
    for stored, shown in (("0.0.1", "0.0.1"), (None, "unknown")):
        state = model.__getstate__()
        if stored is None:
            del state["_lomvar_ml_version"]
        else:
            state["_lomvar_ml_version"] = stored
        other = RepresentativeKCenter.__new__(RepresentativeKCenter)
        with pytest.warns(InconsistentVersionWarning, match=f"from lomvar_ml version {shown} "
                          f"when using version {lomvar_ml.__version__}") as w:
            other.__setstate__(state)
        assert w[0].message.original_version == shown
        assert result(other) == result(model) and "_lomvar_ml_version" not in vars(other)


# -- progress of every start and of the refinement -------------------------------------------

class RecordedBar(lomvar_ml._logging.ProgressBar):
    steps: list = []

    def callback(self, step, steps, name):
        super().callback(step, steps, name)
        self.steps.append((step, steps, name))


def test_progress_and_log_cover_every_start_and_the_refinement(monkeypatch, caplog):
    monkeypatch.setattr(lomvar_ml.estimator, "ProgressBar", RecordedBar)
    RecordedBar.steps = []
    caplog.set_level(logging.DEBUG, logger="lomvar_ml")
    model = RepresentativeKCenter(6, privacy_bound=10, n_init=3, refine=True,
                                  max_refine_candidates=5, random_state=1, n_jobs=2, verbose=2)
    model.fit(X)
    steps = RecordedBar.steps
    names = [name for _, _, name in steps]
    for start in (1, 2, 3):
        assert {f"start {start} of 3: {phase}" for phase in
                ("phase 1", "phase 2", "phase 5", "rerun")} <= set(names)
        assert f"start {start} of 3 (point " in caplog.text
    refined = [name for name in names if name.startswith("refine: ")]
    assert refined and set(refined) <= {"refine: add", "refine: swap", "refine: removal",
                                        "refine: pair swap", "refine: open"}
    # One total for the whole fit (six engine steps per start, the candidate count of every
    # start the refinement may refine: each has its own), steps in order, never past the
    # end, the refinement after every start.
    assert {total for _, total, _ in steps} == {3 * 6 + 3 * 5}
    done = [step for step, _, _ in steps]
    assert done == sorted(done) and done[-1] < steps[-1][1]
    assert names.index(refined[0]) > max(i for i, n in enumerate(names) if n.startswith("start"))
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith("step ")]
    assert len(logged) == len(steps) and "refine: " in logged[-1]


def test_log_records_do_not_run_into_the_bar(capsys):
    root = logging.getLogger()
    handler = logging.StreamHandler(sys.stderr)  # an application's console handler
    root.addHandler(handler)
    try:
        RepresentativeKCenter(5, privacy_bound=10, n_init=2, random_state=0, verbose=1).fit(X)
        assert handler in root.handlers
    finally:
        root.removeHandler(handler)
    err = capsys.readouterr().err
    assert "lomvar_ml: start 2 of 2" in err  # the bar was drawn
    assert "Phase 1 done" in err and err.count("(point ") == 2  # and the records written
    # tqdm clears its bar before a record: no drawing of the bar runs on into a record.
    segments = [part for line in err.split("\n") for part in line.split("\r")]
    bars = [part for part in segments if "%|" in part]
    assert bars and all(part.rstrip().endswith("]") for part in bars)


NO_WIDGETS = """
import sys, types, warnings
warnings.simplefilter("always")
# A notebook kernel (as tqdm recognises one) without ipywidgets.
sys.modules["ipykernel.zmqshell"] = types.ModuleType("ipykernel.zmqshell")
class ZMQInteractiveShell: pass
sys.modules["IPython"] = types.SimpleNamespace(get_ipython=ZMQInteractiveShell)
sys.modules["ipywidgets"] = None
import numpy as np
from lomvar_ml import RepresentativeKCenter
from lomvar_ml._logging import _tqdm_class
RepresentativeKCenter(3, verbose=1).fit(np.arange(40.0).reshape(20, 2))
print(_tqdm_class().__module__)
"""


def test_a_notebook_without_ipywidgets_gets_the_text_bar_without_a_warning():
    pytest.importorskip("tqdm")
    run = subprocess.run([sys.executable, "-c", NO_WIDGETS], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() in ("tqdm.std", "tqdm.asyncio") and "Warning" not in run.stderr
