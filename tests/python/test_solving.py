"""fit and compute_clustering: the whole solver behind the model."""

import collections

import pytest

import lomvar
from lomvar_test_support import (
    NO_SPACE,
    blobs,
    f32_distance,
    raises_internal,
    raises_missing,
    snapshot,
)

RED_OPTIONS = "\n\x1b[0;31mInvalidOptionalParameters:\x1b[0m {}\n"
RED_PROBLEM = "\n\x1b[0;31mInvalidProblemFormulation:\x1b[0m {}\n"
THREADS = "There need to be at least two threads."
VERBOSE = "The verbose parameter must be 0 (silent), 1 (brief) or 2 (verbose)."


def solved(**options):
    data, colors = blobs(n_per_blob=20)
    model = lomvar.Lomvar(3, 4, [(1, 1), (1, 1), (1, 1)])
    model.fit(data, colors, verbose=0, **options)
    return model


def test_compute_clustering_without_points():
    model = lomvar.Lomvar(1)
    with raises_internal(NO_SPACE):
        model.compute_clustering()
    with raises_missing():
        model.centers


def test_fit_stores_a_private_representative_clustering(capfd):
    model = solved()
    assert capfd.readouterr().out == ""
    data, colors = model.data, model.colors
    centers, assignment = model.centers, model.assignment
    assert model.number_of_centers == len(centers) == 3
    assert len(model.cluster_labels) == len(assignment) == len(data) == 60
    served = collections.Counter(model.cluster_labels)
    assert all(served[j] >= 4 for j in range(3))
    assert sorted(colors[c] for c in centers) == [0, 1, 2]
    for i, label in enumerate(model.cluster_labels):
        assert assignment[i] == centers[label]
    assert model.radius == max(f32_distance(data[i], data[a]) for i, a in enumerate(assignment))
    # Three blobs of radius about 1.5 lie about 14 apart: one center per blob.
    assert model.radius < 5.0
    assert isinstance(model.running_time, float) and model.running_time > 0.0


def test_a_second_computation_replaces_the_result():
    model = solved()
    first = snapshot(model)
    model.compute_clustering(verbose=0, phase_2_rerun=False, phase_5_gonzalez=True,
                             thread_count=3)
    second = snapshot(model)
    assert second["space"] == first["space"]
    assert isinstance(second["running_time"], float)
    assert second["running_time"] != first["running_time"]


# Counts far above the machine's run on at most 4 workers per CPU, with the same result;
# the log still names the count asked for.
@pytest.mark.parametrize("thread_count", [2, 3, 8, 2000, 30_000, 2**40, 2**64 - 1])
def test_thread_count_does_not_change_the_result(thread_count):
    reference = solved(thread_count=2)
    model = solved(thread_count=thread_count)
    assert model.centers == reference.centers
    assert model.assignment == reference.assignment
    assert model.radius == reference.radius
    model.private_assignment_by_centers(reference.centers, thread_count=thread_count)
    reference.private_assignment_by_centers(reference.centers, thread_count=2)
    assert model.assignment == reference.assignment


def test_the_log_names_the_requested_thread_count(capfd):
    data, colors = blobs(n_per_blob=20)
    lomvar.Lomvar(3, 4, [(1, 1), (1, 1), (1, 1)]).fit(data, colors, verbose=2, thread_count=2000)
    assert " with 2000 threads on " in capfd.readouterr().out


@pytest.mark.parametrize("options, message", [
    ({"thread_count": 1}, THREADS),
    ({"verbose": 3}, VERBOSE),
    ({"verbose": 255, "thread_count": 1}, VERBOSE),
])
def test_invalid_options_keep_the_previous_result(capfd, options, message):
    model = solved()
    before = snapshot(model)
    capfd.readouterr()
    with raises_internal("Invalid parameters. Abort!"):
        model.compute_clustering(**options)
    assert capfd.readouterr().out == RED_OPTIONS.format(message)
    assert snapshot(model) == before


def test_fit_with_a_problem_invalid_for_the_points(capfd):
    model = solved()
    data = [[0.0, 0.0], [1.0, 1.0]]
    with raises_internal("Invalid problem. Abort!"):
        model.fit(data, [0, 1], verbose=0)
    assert capfd.readouterr().out == RED_PROBLEM.format(
        "We have n < k (2 < 3)! We need more points than centers.")
    assert model.data == data
    with raises_missing():
        model.centers


def test_the_log_bypasses_sys_stdout(capsys):
    # The log is written to the process's stdout (see the next test), never through
    # Python's sys.stdout.
    data, colors = blobs(n_per_blob=5)
    model = lomvar.Lomvar(1)
    model.fit(data, colors, verbose=2)
    assert capsys.readouterr().out == ""


def test_brief_log_starts_with_the_problem(capfd):
    data, colors = blobs(n_per_blob=5)
    model = lomvar.Lomvar(2, 1, [(0, 2)])
    model.fit(data, colors)
    out = capfd.readouterr().out
    assert out.startswith("\n**** Solving: Clustering-Problem with k = 2, privacy_bound = 1 and "
                          "representative_intervals: (0,2).\n")
    assert "**** Algorithm done (total time: " in out


def test_assigned_problem_is_validated_when_solving():
    data, colors = blobs(n_per_blob=5)
    model = lomvar.Lomvar(2)
    model.insert(data, colors)
    model.k = 0
    with raises_internal("Invalid problem. Abort!"):
        model.compute_clustering(verbose=0)
