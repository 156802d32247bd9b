"""The kept result: its properties, the clustering file, and what each member does to the state."""

import os
import threading

import numpy as np
import pytest

import lomvar
from lomvar_test_support import (
    f32_distance,
    raises_internal,
    raises_missing,
    snapshot,
)

RESULT_MEMBERS = [
    ("centers", lambda m: m.centers),
    ("cluster_labels", lambda m: m.cluster_labels),
    ("assignment", lambda m: m.assignment),
    ("number_of_centers", lambda m: m.number_of_centers),
    ("radius", lambda m: m.radius),
    ("running_time", lambda m: m.running_time),
    ("save_clustering_to_file", lambda m: m.save_clustering_to_file("unused.txt")),
]


@pytest.mark.parametrize("name, read", RESULT_MEMBERS, ids=[r[0] for r in RESULT_MEMBERS])
def test_no_result_yet(name, read, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for model in (lomvar.Lomvar(1), with_points()):
        with raises_missing():
            read(model)
    assert list(tmp_path.iterdir()) == []


def with_points():
    model = lomvar.Lomvar(2, 1, [(0, 2)])
    model.insert([[float(i), 0.5 * i] for i in range(6)], [0, 1, 0, 1, 0, 1])
    return model


def with_result():
    model = with_points()
    model.private_assignment_by_centers([0, 5], thread_count=2)
    return model


def test_result_properties_agree():
    model = with_result()
    data = model.data
    centers = model.centers
    labels = model.cluster_labels
    assignment = model.assignment
    assert centers == [0, 5]
    assert model.number_of_centers == len(centers) == 2
    assert len(labels) == len(assignment) == len(data)
    for i, label in enumerate(labels):
        assert type(label) is int and 0 <= label < 2
        assert assignment[i] == centers[label]
    assert type(model.radius) is float
    assert model.radius == max(f32_distance(data[i], data[assignment[i]]) for i in range(len(data)))
    assert type(model.running_time) is float and model.running_time >= 0.0


def test_radius_of_a_current_clustering_prints_nothing(capfd):
    model = with_result()
    capfd.readouterr()
    model.radius
    assert capfd.readouterr().out == ""


def test_save_clustering_to_file(tmp_path):
    model = with_result()
    before = snapshot(model)
    path = tmp_path / "clustering.txt"
    path.write_text("old content that is longer than the clustering\n" * 10)
    assert model.save_clustering_to_file(str(path)) is None
    members = {c: [i for i, a in enumerate(model.assignment) if a == c] for c in model.centers}
    expected = "\n".join(f"{c}:" + "".join(f"{i}," for i in members[c]) for c in model.centers)
    assert path.read_bytes() == expected.encode()
    assert snapshot(model) == before


def test_save_clustering_to_a_missing_folder(tmp_path):
    model = with_result()
    before = snapshot(model)
    target = tmp_path / "missing" / "clustering.txt"
    with raises_internal("Cannot open file for writing clustering: "
                         f"{os.strerror(2)} (os error 2)"):
        model.save_clustering_to_file(str(target))
    assert snapshot(model) == before


def test_save_clustering_follows_links_and_writes_fifos_and_hard_links_in_place(tmp_path):
    """The module writes the file as the command-line tool does (tested fully there)."""
    model = with_result()
    reference = tmp_path / "reference.txt"
    model.save_clustering_to_file(str(reference))
    expected = reference.read_text()
    (tmp_path / "real.txt").write_text("old")
    (tmp_path / "link.txt").symlink_to("real.txt")
    os.link(tmp_path / "real.txt", tmp_path / "other-name.txt")
    model.save_clustering_to_file(str(tmp_path / "link.txt"))
    assert (tmp_path / "link.txt").is_symlink()
    assert (tmp_path / "real.txt").read_text() == (tmp_path / "other-name.txt").read_text() == expected
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()), daemon=True)
    reader.start()
    model.save_clustering_to_file(str(fifo))
    reader.join(timeout=10)
    assert received == [expected]
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "fifo", "link.txt", "other-name.txt", "real.txt", "reference.txt"]


ABSENT = {
    "space": ("InternalError", "InternalError"),
    "clustering": ("ClusteringMissingError", "ClusteringMissingError"),
    "running_time": "ClusteringMissingError",
}


def write_points(folder, text):
    path = folder / "points.txt"
    path.write_text(text)
    return str(path)


def quietly(action):
    try:
        action()
    except BaseException:  # noqa: B036 - the table lists failing calls too
        pass


# (what is done, effect on problem, space, clustering, running_time), where an effect is
# kept, cleared, replaced (present and different) or set (present).
STATE_TABLE = [
    ("set_problem_parameters",
     lambda m, d: m.set_problem_parameters(3, 1, []),
     "replaced", "kept", "cleared", "cleared"),
    ("invalid set_problem_parameters",
     lambda m, d: quietly(lambda: m.set_problem_parameters(0, 1, [])),
     "kept", "kept", "kept", "kept"),
    ("assign k",
     lambda m, d: setattr(m, "k", 0),
     "replaced", "kept", "cleared", "cleared"),
    ("assign privacy_bound",
     lambda m, d: setattr(m, "privacy_bound", 7),
     "replaced", "kept", "cleared", "cleared"),
    ("assign rep_intervals",
     lambda m, d: setattr(m, "rep_intervals", [(1, 1)]),
     "replaced", "kept", "cleared", "cleared"),
    ("failed assignment",
     lambda m, d: quietly(lambda: setattr(m, "k", -1)),
     "kept", "kept", "kept", "kept"),
    ("insert",
     lambda m, d: m.insert([[1.0]], [0]),
     "kept", "replaced", "cleared", "cleared"),
    ("failed insert",
     lambda m, d: quietly(lambda: m.insert([[1.0]], [0, 0])),
     "kept", "kept", "kept", "kept"),
    ("load_space_from_file",
     lambda m, d: m.load_space_from_file(write_points(d, "1,2,0\n"), verbose=0),
     "kept", "replaced", "cleared", "cleared"),
    ("failed load_space_from_file",
     lambda m, d: quietly(lambda: m.load_space_from_file(str(d / "missing.txt"))),
     "kept", "kept", "kept", "kept"),
    ("fit with unusable data",
     lambda m, d: quietly(lambda: m.fit([[1.0]], [0, 0])),
     "kept", "kept", "kept", "kept"),
    ("fit failing in the solver",
     lambda m, d: quietly(lambda: m.fit([[1.0]], [0], thread_count=1)),
     "kept", "replaced", "cleared", "cleared"),
    ("compute_clustering failing in the solver",
     lambda m, d: quietly(lambda: m.compute_clustering(thread_count=1, verbose=0)),
     "kept", "kept", "kept", "kept"),
    ("private_assignment_by_centers",
     lambda m, d: m.private_assignment_by_centers([1, 2, 3]),
     "replaced", "kept", "replaced", "set"),
    ("private_assignment_by_centers with too few points",
     lambda m, d: quietly(lambda: m.private_assignment_by_centers([0] * 7)),
     "replaced", "kept", "cleared", "cleared"),
    ("readers",
     lambda m, d: (m.data, m.colors, m.centers, m.assignment, m.cluster_labels, m.radius,
                   m.running_time, m.number_of_centers, m.k, m.privacy_bound, m.rep_intervals),
     "kept", "kept", "kept", "kept"),
    ("save_clustering_to_file",
     lambda m, d: m.save_clustering_to_file(str(d / "saved.txt")),
     "kept", "kept", "kept", "kept"),
]


@pytest.mark.parametrize("name, action, problem, space, clustering, running_time", STATE_TABLE,
                         ids=[row[0] for row in STATE_TABLE])
def test_state_table(name, action, problem, space, clustering, running_time, tmp_path):
    model = with_result()
    before = snapshot(model)
    action(model, tmp_path)
    after = snapshot(model)
    effects = {"problem": problem, "space": space, "clustering": clustering,
               "running_time": running_time}
    for field, effect in effects.items():
        if effect == "kept":
            assert after[field] == before[field], field
        elif effect == "cleared":
            assert after[field] == ABSENT[field], field
        elif effect == "replaced":
            assert after[field] != before[field], field
            assert after[field] != ABSENT.get(field), field
        else:
            assert type(after[field]) is float, field


@pytest.mark.parametrize("action", [
    lambda m: m.insert([[0.0]], [0]),
    lambda m: m.fit([[0.0]], [0], thread_count=1, verbose=0),
])
def test_state_table_without_a_result(action):
    # The parts of the table that hold without any computed result.
    model = with_points()
    problem = snapshot(model)["problem"]
    quietly(lambda: action(model))
    assert snapshot(model)["problem"] == problem
    assert model.data == [[0.0]]
    with raises_missing():
        model.centers


def test_result_lists_are_new_each_time():
    model = with_result()
    centers = model.centers
    centers.append(99)
    assert model.centers == [0, 5]
    assert np.array(model.cluster_labels).tolist() == model.cluster_labels
