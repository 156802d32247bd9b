"""private_assignment_by_centers: a private assignment for centers the caller chooses."""

import numpy as np
import pytest

import lomvar
from lomvar_test_support import (
    NO_SPACE,
    blobs,
    f32_distance,
    internal_error_type,
    invalid_problem_type,
    raises_exactly,
    raises_internal,
    raises_missing,
)


def on_a_line(n, privacy_bound, k=1, rep_intervals=()):
    model = lomvar.Lomvar(k, privacy_bound, list(rep_intervals))
    model.insert([[float(i)] for i in range(n)], [i % 2 for i in range(n)])
    return model


def check_private(model, privacy_bound):
    data, centers, assignment = model.data, model.centers, model.assignment
    assert None not in assignment
    for j, center in enumerate(centers):
        assert sum(1 for i, a in enumerate(model.cluster_labels) if a == j) >= privacy_bound
    assert model.radius == max(f32_distance(data[i], data[a]) for i, a in enumerate(assignment))


def test_ten_points_three_centers():
    model = on_a_line(10, 3)
    model.private_assignment_by_centers([0, 5, 9])
    assert model.k == 3
    assert model.number_of_centers == 3
    assert model.centers == [0, 5, 9]
    check_private(model, 3)
    # Center 0 needs three points, the nearest of which is 2 away.
    assert model.radius == 2.0


@pytest.mark.parametrize("privacy_bound, centers, n", [(4, [0, 5, 9], 10), (11, [3], 10),
                                                       (1, [0, 1, 2, 3], 3)])
def test_not_enough_points(privacy_bound, centers, n):
    model = on_a_line(n, privacy_bound, k=5)
    message = (f"Not enough points (n = {n}) to satisfy the privacy_bound of {privacy_bound} "
               f"for k = {len(centers)} centers.")
    with raises_exactly(invalid_problem_type(), message):
        model.private_assignment_by_centers(centers)
    assert model.k == len(centers)
    with raises_missing():
        model.centers
    with raises_missing():
        model.running_time


def test_a_product_beyond_64_bits_is_not_enough():
    model = on_a_line(10, 2**63)
    message = ("Not enough points (n = 10) to satisfy the privacy_bound of 9223372036854775808 "
               "for k = 2 centers.")
    with raises_exactly(invalid_problem_type(), message):
        model.private_assignment_by_centers([0, 1])


def test_without_points():
    model = lomvar.Lomvar(4)
    with raises_internal(NO_SPACE):
        model.private_assignment_by_centers([0, 1])
    assert model.k == 2


def test_no_centers():
    model = on_a_line(5, 1, k=3)
    with pytest.raises(internal_error_type()):
        model.private_assignment_by_centers([])
    assert model.k == 0
    with raises_missing():
        model.centers


def test_center_outside_the_space():
    model = on_a_line(5, 1)
    with raises_internal("Error: Some center is not a point of the current space."):
        model.private_assignment_by_centers([0, 5])
    assert model.k == 2
    with raises_missing():
        model.assignment


def test_privacy_bound_zero_assigns_every_point_to_its_nearest_center():
    data, _ = blobs(n_per_blob=8)
    model = lomvar.Lomvar(1, 0)
    model.insert(data, np.zeros(len(data), dtype=np.int64))
    centers = [0, 9, 20, 3]
    model.private_assignment_by_centers(centers)
    points = model.data
    for i, label in enumerate(model.cluster_labels):
        distances = [f32_distance(points[i], points[c]) for c in centers]
        assert label == distances.index(min(distances))


def test_intervals_and_colors_are_ignored():
    # Statements that would be invalid for two centers still get their assignment.
    model = on_a_line(6, 2, k=4, rep_intervals=[(3, 4), (1, 1)])
    model.private_assignment_by_centers(np.array([1, 4], dtype=np.uint32))
    assert model.rep_intervals == [(3, 4), (1, 1)]
    assert model.centers == [1, 4]
    check_private(model, 2)


@pytest.mark.parametrize("thread_count", [0, 1, 2, 7])
def test_thread_count_does_not_change_the_result(thread_count):
    data, colors = blobs(n_per_blob=30, dim=3)
    reference = lomvar.Lomvar(1, 5)
    reference.insert(data, colors)
    reference.private_assignment_by_centers([0, 31, 62, 5], thread_count=2)
    model = lomvar.Lomvar(1, 5)
    model.insert(data, colors)
    model.private_assignment_by_centers([0, 31, 62, 5], thread_count=thread_count)
    assert model.assignment == reference.assignment
    assert model.radius == reference.radius


def test_a_new_assignment_replaces_the_old():
    model = on_a_line(10, 2)
    model.private_assignment_by_centers([0, 9])
    first = model.running_time
    model.private_assignment_by_centers([4])
    assert model.k == 1
    assert model.centers == [4]
    assert model.cluster_labels == [0] * 10
    assert model.radius == 5.0
    assert isinstance(first, float) and isinstance(model.running_time, float)

