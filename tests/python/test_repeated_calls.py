"""Every member, succeeding and failing, called many times: the process's memory must not
keep growing (a leaked reference, buffer, exception or core object shows up here)."""

import gc
import os

import numpy as np
import pytest

import lomvar
from lomvar_test_support import blobs

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def calls(folder):
    """(name, call) for every member; a failing call is expected to raise."""
    data, colors = blobs(n_per_blob=30)
    listed = data.tolist()
    points_file = folder / "points.csv"
    points_file.write_text("".join(f"{x},{y},{c}\n" for (x, y), c in zip(listed, colors)))
    bad_file = folder / "bad.csv"
    bad_file.write_text("1,2,0\n1,x,0\n")
    out = str(folder / "clustering.txt")
    intervals = [(1, 2), (1, 2), (1, 2)]
    model = lomvar.Lomvar(3, 5, intervals)
    model.fit(data, colors, verbose=0, thread_count=2)
    empty = lomvar.Lomvar(2)

    def setter(name, value):
        return lambda: setattr(model, name, value)

    return [
        ("constructor", lambda: lomvar.Lomvar(3, 5, intervals)),
        ("constructor, invalid", lambda: lomvar.Lomvar(0, 1, [(3, 1)])),
        ("constructor, bad type", lambda: lomvar.Lomvar("three")),
        ("set_problem_parameters", lambda: model.set_problem_parameters(3, 5, intervals)),
        ("set_problem_parameters, invalid", lambda: model.set_problem_parameters(3, 5, [(2, 1)])),
        ("k", lambda: model.k),
        ("k =", setter("k", 3)),
        ("k = invalid", setter("k", -1)),
        ("privacy_bound", lambda: model.privacy_bound),
        ("privacy_bound =", setter("privacy_bound", 5)),
        ("rep_intervals", lambda: model.rep_intervals),
        ("rep_intervals =", setter("rep_intervals", intervals)),
        ("rep_intervals = invalid", setter("rep_intervals", [(1, 2, 3)])),
        ("del k", lambda: delattr(model, "k")),
        ("insert, array", lambda: model.insert(data, colors)),
        ("insert, lists", lambda: model.insert(listed, list(colors))),
        ("insert, ragged", lambda: model.insert([[1.0], [1.0, 2.0]], [0, 1])),
        ("insert, lengths differ", lambda: model.insert(data, colors[:-1])),
        ("load_space_from_file", lambda: model.load_space_from_file(str(points_file), verbose=0)),
        ("load_space_from_file, bad", lambda: model.load_space_from_file(str(bad_file), verbose=0)),
        ("load_space_from_file, missing",
         lambda: model.load_space_from_file(str(folder / "missing"), verbose=0)),
        ("data", lambda: model.data),
        ("colors", lambda: model.colors),
        ("data, no space", lambda: empty.data),
        ("fit", lambda: model.fit(data, colors, verbose=0, thread_count=2)),
        ("fit, too few points", lambda: lomvar.Lomvar(90, 5).fit(data, colors, verbose=0)),
        ("fit, bad option", lambda: model.fit(data, colors, verbose=0, thread_count=-1)),
        ("compute_clustering", lambda: model.compute_clustering(verbose=0, thread_count=2)),
        ("compute_clustering, one thread",
         lambda: model.compute_clustering(verbose=0, thread_count=1)),
        ("private_assignment_by_centers",
         lambda: model.private_assignment_by_centers([0, 30, 60], thread_count=2)),
        ("private_assignment_by_centers, too many",
         lambda: model.private_assignment_by_centers(list(range(50)))),
        ("private_assignment_by_centers, outside",
         lambda: model.private_assignment_by_centers([0, 10**6])),
        ("compute_clustering again", lambda: model.compute_clustering(verbose=0, thread_count=2)),
        ("centers", lambda: model.centers),
        ("cluster_labels", lambda: model.cluster_labels),
        ("assignment", lambda: model.assignment),
        ("number_of_centers", lambda: model.number_of_centers),
        ("radius", lambda: model.radius),
        ("running_time", lambda: model.running_time),
        ("centers, no result", lambda: empty.centers),
        ("save_clustering_to_file", lambda: model.save_clustering_to_file(out)),
        ("save_clustering_to_file, missing folder",
         lambda: model.save_clustering_to_file(str(folder / "missing" / "out.txt"))),
        ("plot2d, no result", lambda: empty.plot2d()),
        ("plot2d, bad dimension", lambda: model.plot2d(x_dim=7)),
    ]


def run_all(members, rounds):
    for _ in range(rounds):
        for _, call in members:
            try:
                call()
            except BaseException:  # noqa: B036 - the internal errors derive from BaseException
                pass


def test_memory_does_not_keep_growing(tmp_path, capfd):
    members = calls(tmp_path)
    run_all(members, 50)  # caches, allocator pools and lazily created classes settle
    gc.collect()
    samples = [resident_bytes()]
    for _ in range(3):
        run_all(members, 150)
        gc.collect()
        samples.append(resident_bytes())
    capfd.readouterr()  # the failing calls' reports
    growth = [after - before for before, after in zip(samples, samples[1:])]
    # A round makes about 6,700 calls: a leak of 10 bytes per call grows every round by
    # 64 KiB. Without one the memory stays flat after the first rounds.
    assert min(growth) <= 32 << 10 and sum(growth) < 1 << 20, (
        f"resident memory after each round: {[s >> 10 for s in samples]} KiB")


@pytest.mark.parametrize("name", ["fit", "private_assignment_by_centers"])
def test_every_listed_call_succeeds_or_fails_as_named(tmp_path, name):
    """The list above really calls what it names: its plain calls succeed."""
    members = dict(calls(tmp_path))
    members[name]()
    assert np.isfinite(members["radius"]())
