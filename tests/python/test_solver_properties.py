"""Results of `fit` solve the problem they were given, and the progress log has its shape.

Every result: each point assigned, at most k distinct centers, each center serving at
least privacy_bound points, and for every color with an interval a number of centers
inside it.
"""
import math
import random
import re

import numpy as np
import pytest

import lomvar


def random_problem(rng):
    """A small random instance that the problem checks accept, or None."""
    k = rng.randint(1, 6)
    kind = rng.randrange(4)
    n = k + rng.randrange(70)
    privacy_bound = 0
    if kind == 1:
        privacy_bound = rng.randint(1, 3)
    elif kind == 2:  # k * L == n
        privacy_bound = rng.randint(1, 8)
        n = k * privacy_bound
    elif kind == 3:
        privacy_bound = n // k
    dim = rng.randint(1, 3) if rng.randrange(3) == 0 else 1
    gamma = rng.randint(1, 3)
    spread = 0 if rng.randrange(6) == 0 else rng.randint(1, 8)  # 0: all points equal
    data = [[float(rng.randint(0, spread)) for _ in range(dim)] for _ in range(n)]
    colors = [rng.randrange(gamma) for _ in range(n)]
    per_color = [colors.count(c) for c in range(gamma)]
    intervals = []
    lower_left = k
    for c in range(rng.randrange(gamma + 2)):
        available = per_color[c] if c < gamma else 0
        lower = 0 if rng.randrange(2) else min(available, lower_left, rng.randrange(3))
        lower_left -= lower
        intervals.append((lower, lower + rng.randrange(k + 1)))
    # The same checks the solver makes, so that only accepted instances are generated.
    if n < k * privacy_bound:
        return None
    for c, (lower, _) in enumerate(intervals):
        if lower > (per_color[c] if c < gamma else 0):
            return None
    admissible = sum(
        min(intervals[c][1], per_color[c]) if c < len(intervals) else per_color[c]
        for c in range(gamma)
    )
    if admissible < k:
        return None
    return k, privacy_bound, intervals, data, colors


def check_solution(model, k, privacy_bound, intervals, data, colors):
    centers = model.centers
    labels = model.cluster_labels
    assert 1 <= len(centers) <= k
    assert len(set(centers)) == len(centers), f"centers {centers}"
    assert len(labels) == len(data)
    assert all(label is not None and 0 <= label < len(centers) for label in labels)
    served = [0] * len(centers)
    for label in labels:
        served[label] += 1
    assert min(served) >= privacy_bound, f"served {served}"
    for c, (lower, upper) in enumerate(intervals):
        count = sum(1 for idx in centers if colors[idx] == c)
        assert lower <= count <= upper, f"color {c}: {count} centers, interval {(lower, upper)}"
    radius = max(math.dist(data[p], data[centers[labels[p]]]) for p in range(len(data)))
    assert model.radius == pytest.approx(radius, rel=1e-5, abs=1e-6)


def test_random_small_instances_are_solved(capfd):
    rng = random.Random(7)
    solved = 0
    for _ in range(3000):
        if solved == 300:
            break
        instance = random_problem(rng)
        if instance is None:
            continue
        k, privacy_bound, intervals, data, colors = instance
        rerun = rng.randrange(4) != 0
        gonzalez = rng.randrange(3) == 0
        model = lomvar.Lomvar(k, privacy_bound, intervals)
        model.fit(data, colors, verbose=0, thread_count=2 + rng.randrange(3),
                  phase_2_rerun=rerun, phase_5_gonzalez=gonzalez)
        context = f"{instance} rerun={rerun} gonzalez={gonzalez}"
        try:
            check_solution(model, k, privacy_bound, intervals, data, colors)
        except AssertionError as e:
            raise AssertionError(f"{context}: {e}") from None
        solved += 1
    assert solved == 300
    assert capfd.readouterr().out == ""


def blobs(n=300, seed=1):
    rng = np.random.default_rng(seed)
    centers = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    data = centers[rng.integers(0, 3, size=n)] + rng.normal(size=(n, 2))
    colors = rng.integers(0, 3, size=n)
    return data, colors


BRIEF = [
    r"",
    r"\*\*\*\* Solving: Clustering-Problem with k = 6, privacy_bound = 10 and representative_intervals: \(1,3\), \(1,3\), \(1,3\)\.",
    r"  - Phase 1 done \(time: \S+\): Determined k = 6 centers by the Gonzalez heuristic\.",
    r"  - Phase 2 done \(time: \S+\): Determined k = 6 clusterings\.",
    r"  - Phase 3 done \(time: \S+\): Determined opening lists\.",
    r"  - Phase 4 done \(time: \S+ with 2 threads on \d+ cores\): Determined new centers\. Number of flow problem solved: \d+\.",
    r"  - Phase 5 done \(time: \S+ with 2 threads on \d+ cores\): Created assignments and chose the final clustering \(based on C_\d\) with radius: [0-9.]+\.",
    r"  - Rerun of phase 2 done \(time: \S+\): final clustering determined with radius: [0-9.]+ \(improvement to phase 5: -?[0-9.]+\)\.",
    r"\*\*\*\* Algorithm done \(total time: \S+\): Privacy-preserving representative k-center computed\. Number of centers: \d; final radius: [0-9.]+\.",
]


@pytest.mark.parametrize("verbose", [0, 1, 2])
def test_log_shape_at_each_level(capfd, verbose):
    data, colors = blobs()
    model = lomvar.Lomvar(6, 10, [(1, 3), (1, 3), (1, 3)])
    model.fit(data, colors, verbose=verbose, thread_count=2)
    out = capfd.readouterr().out
    check_solution(model, 6, 10, [(1, 3), (1, 3), (1, 3)], data.tolist(), colors.tolist())
    if verbose == 0:
        assert out == ""
        return
    lines = out.split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    if verbose == 1:
        assert len(lines) == len(BRIEF), out
        for line, pattern in zip(lines, BRIEF):
            assert re.fullmatch(pattern, line), line
        return
    # Verbose: every step after an empty line, one entry per clustering in phases 2 to 4.
    assert sum(1 for line in lines if re.fullmatch(r"\tC_\d:\tradius = [0-9.]+;", line)) == 6
    assert sum(1 for line in lines if re.fullmatch(r"\tC_\d:", line)) == 6
    assert sum(1 for line in lines if line.startswith("\t\t(")) == 21
    assert sum(1 for line in lines if re.fullmatch(
        r"\tC_\d:\t(\(.*\) \tassignment_radius: .*|no new centers .*); number of flow problems solved: \d+",
        line)) == 6
    heads = [line for line in lines if line.startswith("  - ") or line.startswith("**** ")]
    assert [h.split(" (")[0].split(":")[0] for h in heads] == [
        "**** Solving", "  - Assertions done", "  - Phase 1 done", "  - Phase 2 done",
        "  - Phase 3 done", "  - Phase 4 done", "  - Phase 5 done", "  - Rerun of phase 2 done",
        "**** Algorithm done",
    ]
    for head in heads[1:]:
        assert lines[lines.index(head) - 1] == ""
    assert re.fullmatch(
        r"\tTimes: phase 1: \S+; phase 2: \S+; phase 3: \S+; phase 4: \S+; phase 5: \S+; phase 2 rerun: \S+;",
        lines[-1])
    # The rerun keeps the centers of phase 5, in their order.
    assert "with centers: (" + ", ".join(map(str, model.centers)) + ") and radius: " in out


def test_invalid_options_write_only_their_red_line(capfd):
    data, colors = blobs(60)
    model = lomvar.Lomvar(3, 2, [])
    with pytest.raises(BaseException) as info:
        model.fit(data, colors, verbose=3, thread_count=1)
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "Invalid parameters. Abort!"
    assert capfd.readouterr().out == (
        "\n\x1b[0;31mInvalidOptionalParameters:\x1b[0m "
        "The verbose parameter must be 0 (silent), 1 (brief) or 2 (verbose).\n")
