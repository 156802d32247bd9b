"""Several starts and refinement: the smallest case where a second center helps reaches the
brute-force optimum, refinement never worsens a result, every result meets the problem, the
single start is lomvar.Lomvar's result, and results depend only on random_state."""

import _thread
import itertools
import threading

import numpy as np
import pytest

import lomvar
import lomvar_ml.estimator
from lomvar_ml import RepresentativeKCenter, _native
from lomvar_ml import _search, _search_state, _starts
from lomvar_ml._search_records import Deadline, Groups, nearest_three
from lomvar_ml import refine as refine_module
from lomvar_ml._logging import ProgressBar
from lomvar_ml._validation import available_cpus, engine_coordinates
from lomvar_ml.errors import ParameterError

# Eight points where the pipeline (k = 2, L = 1) opens a single center although the
# intervals allow a second one that lowers the radius. Found by a search over random integer
# points, each candidate checked against the brute force below.
FILL_POINTS = np.array(
    [[6, 9], [7, 1], [0, 8], [4, 0], [4, 3], [4, 4], [3, 4], [4, 9]], dtype=np.float64
)
FILL_GROUPS = np.array([2, 2, 0, 0, 2, 0, 1, 2])
FILL_INTERVALS = [(0, 2), (1, 2), (0, 2)]


def brute_force_radius(X, groups, k, intervals):
    """The optimum for L = 1: the smallest covering radius over all allowed center sets."""
    D = np.linalg.norm(X[:, None, :] - X[None, :, :], axis=2)
    best = np.inf
    for m in range(1, k + 1):
        for centers in itertools.combinations(range(len(X)), m):
            counts = np.bincount(groups[list(centers)], minlength=len(intervals))
            if all(a <= counts[c] <= b for c, (a, b) in enumerate(intervals)):
                best = min(best, D[:, list(centers)].min(axis=1).max())
    return best


def test_refinement_opens_the_allowed_second_center_and_reaches_the_optimum():
    params = {"privacy_bound": 1, "rep_intervals": FILL_INTERVALS}
    plain = RepresentativeKCenter(2, **params).fit(FILL_POINTS, sensitive_features=FILL_GROUPS)
    refined = RepresentativeKCenter(2, refine=True, **params).fit(
        FILL_POINTS, sensitive_features=FILL_GROUPS)
    optimum = brute_force_radius(FILL_POINTS, FILL_GROUPS, 2, FILL_INTERVALS)
    assert plain.n_centers_ == 1 and plain.radius_ > optimum + 0.5
    assert refined.n_centers_ == 2
    assert refined.radius_ == pytest.approx(optimum, rel=1e-6)


def instance(n, d, gamma, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) + rng.integers(0, 5, size=(n, 1)) * 3.0
    groups = rng.integers(0, gamma, size=n)
    groups[:gamma] = np.arange(gamma)
    return X, groups


# (n, d, groups, k, L, intervals): free and tight intervals, L from 1 to n/k.
CASES = [
    (40, 2, 2, 3, 1, [(0, 3), (1, 3)]),
    (60, 2, 3, 4, 5, [(1, 2), (1, 2), (0, 2)]),
    (80, 3, 2, 5, 16, [(2, 2), (3, 3)]),
    (120, 2, 3, 6, 1, [(2, 2), (2, 2), (2, 2)]),
    (150, 4, 3, 8, 10, [(0, 8), (2, 5), (1, 1)]),
    (200, 2, 2, 10, 20, [(3, 7), (3, 7)]),
]


def assert_meets_the_problem(model, X, groups, k, L, intervals):
    m = model.n_centers_
    assert 1 <= m <= k and len(set(model.center_indices_.tolist())) == m
    assert set(np.unique(model.labels_).tolist()) <= set(range(m))
    assert np.bincount(model.labels_, minlength=m).min() >= L
    counts = np.bincount(groups[model.center_indices_], minlength=len(intervals))
    assert all(a <= counts[c] <= b for c, (a, b) in enumerate(intervals))
    own = np.linalg.norm(X - X[model.center_indices_][model.labels_], axis=1)
    assert model.radius_ == pytest.approx(own.max(), rel=1e-12)


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"n{c[0]}-k{c[3]}-L{c[4]}")
def test_more_starts_and_refinement_never_worsen_and_always_meet_the_problem(case):
    n, d, gamma, k, L, intervals = case
    X, groups = instance(n, d, gamma, seed=n + k)
    radius = {}
    for n_init, refine in [(1, False), (1, True), (6, False), (6, True)]:
        model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals,
                                      n_init=n_init, refine=refine, random_state=3)
        model.fit(X, sensitive_features=groups)
        assert_meets_the_problem(model, X, groups, k, L, intervals)
        radius[n_init, refine] = model.radius_
    tolerance = 1e-9
    assert radius[1, True] <= radius[1, False] + tolerance
    assert radius[6, False] <= radius[1, False] + tolerance
    assert radius[6, True] <= radius[6, False] + tolerance
    # Every start has its own budget and the first is always refined: more starts never
    # make refinement worse.
    assert radius[6, True] <= radius[1, True] + tolerance


def test_the_first_start_is_the_pipeline_of_the_lomvar_module():
    X, groups = instance(300, 3, 3, seed=11)
    k, L, intervals = 6, 12, [(1, 3), (1, 3), (1, 3)]
    coordinates, _ = engine_coordinates(X)
    reference = lomvar.Lomvar(k=k, privacy_bound=L, rep_intervals=intervals)
    reference.fit(coordinates, groups, verbose=0, thread_count=2)

    space = _native.Space(coordinates, groups)
    starts = refine_module.start_points(len(X), 4, random_state=5)
    assert starts[0] == 0 and len(set(starts)) == 4
    first = refine_module.run_starts(space, k, L, intervals, starts, thread_count=3)[0]
    assert np.frombuffer(first["centers"], dtype=np.uint64).tolist() == reference.centers
    assert np.frombuffer(first["labels"], dtype=np.int64).tolist() == reference.cluster_labels
    assert first["radius"] == reference.radius

    model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals, n_init=1)
    model.fit(X, sensitive_features=groups)
    assert model.center_indices_.tolist() == reference.centers


@pytest.mark.parametrize("L", [1, 8])
def test_results_depend_on_random_state_only(L):
    X, groups = instance(400, 2, 3, seed=L)
    params = {"privacy_bound": L, "rep_intervals": [(1, 4), (1, 4), (0, 4)], "n_init": 5,
              "refine": True, "random_state": 7}
    results = []
    for n_jobs in (1, 2, 3, 8, 3):
        model = RepresentativeKCenter(7, n_jobs=n_jobs, **params)
        model.fit(X, sensitive_features=groups)
        results.append((model.center_indices_.tolist(), model.labels_.tolist()))
    assert all(r == results[0] for r in results)


def test_budgets_stop_refinement_early_without_changing_validity():
    X, groups = instance(300, 2, 2, seed=21)
    params = {"privacy_bound": 10, "rep_intervals": [(2, 5), (2, 5)]}
    plain = RepresentativeKCenter(8, **params).fit(X, sensitive_features=groups)
    for budget in ({"max_refine_candidates": 0}, {"max_refine_time": 1e-9}):
        model = RepresentativeKCenter(8, refine=True, **params, **budget)
        model.fit(X, sensitive_features=groups)
        assert model.center_indices_.tolist() == plain.center_indices_.tolist()
    one = RepresentativeKCenter(8, refine=True, max_refine_candidates=1, **params)
    assert one.fit(X, sensitive_features=groups).radius_ <= plain.radius_


@pytest.mark.parametrize("value", [-1, 2.5, True, None, "all"])
def test_candidate_count_must_be_auto_or_a_count(value):
    model = RepresentativeKCenter(3, refine=True, max_refine_candidates=value)
    with pytest.raises(ParameterError, match="max_refine_candidates"):
        model.fit(np.zeros((10, 2)) + np.arange(10)[:, None])


@pytest.mark.parametrize("L", [1, 3, 9])
def test_lower_bounds_never_exceed_the_exact_private_radius(L):
    """Pruning is only sound when every bound is at most the radius the engine computes; for
    L = 1 the covering radius is the exact radius, and so is Hall's condition with it for
    L > 1 on small lists. Every single move (each point as a swap-in) and the pair swaps the
    search generates are checked against the flow."""
    X, groups = instance(45, 2, 2, seed=L)
    coordinates, _ = engine_coordinates(X)
    intervals = [(0, 4), (0, 4)]
    space = _native.Space(coordinates, groups)
    result = _native.solve(space, 4, L, intervals, thread_count=2)
    centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.intp).tolist()
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.intp)
    search = refine_module._Search(space, np.ascontiguousarray(coordinates.T), groups, 5, L,
                                   intervals, centers, center_of, np.inf, thread_count=2,
                                   deadline=Deadline(np.inf), evaluations=10**6)
    first, second, _, nearest, _ = nearest_three(search.rows)
    grouping = Groups(nearest, len(centers))
    counts = search.color_counts()
    moves = search.removals(first, second, grouping, counts)
    for q in sorted(set(range(len(X))) - set(centers)):
        moves += search.moves_toward(q, first, second, grouping, counts, q)[0]
    pairs = list(search.pair_moves())
    kinds = {(len(mv.out), len(mv.into)) for mv in moves + pairs}
    assert {(0, 1), (1, 1), (2, 2)} <= kinds and ((1, 0) in kinds) == (L > 1)
    # Small lists: Hall's condition makes the single moves' bounds exact radii for every L.
    assert search.hall_applies() == (L > 1)
    for move in moves + pairs:
        _, exact = _native.private_assignment(space, search.moved(move), L, thread_count=1)
        assert move.bound <= exact
        if L == 1 or move in moves:
            assert move.bound == exact


def test_verbose_fit_logs_what_refinement_did(caplog):
    X, groups = instance(120, 2, 2, seed=4)
    model = RepresentativeKCenter(5, privacy_bound=4, n_init=3, refine=True, random_state=0,
                                  verbose=1)
    with caplog.at_level("INFO", logger="lomvar_ml"):
        model.fit(X, sensitive_features=groups)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("refine:")]
    per_start = [line for line in lines if line.startswith("refine: start ")]
    summary = [line for line in lines if line not in per_start]
    assert len(summary) == 1 and " starts, " in summary[0] and "exact evaluations" in summary[0]
    assert [line.split(":")[1] for line in per_start] == [f" start {i} of 3" for i in (1, 2, 3)]


class InterruptAt(ProgressBar):
    """Interrupts the main thread `delay` seconds after the first step that `at` picks; with
    no delay the interrupt is pending when the step's callback returns, so the fit meets it
    at its next poll however fast the engine is."""

    fired: list[bool] = []
    delay = 0.0

    @staticmethod
    def at(name):
        return False

    def callback(self, step, steps, name):
        super().callback(step, steps, name)
        if self.at(name) and not self.fired:
            self.fired.append(True)
            if self.delay == 0:
                _thread.interrupt_main()
            else:
                threading.Timer(self.delay, _thread.interrupt_main).start()


class InterruptInPhase2(InterruptAt):
    """As soon as the first run reports phase 2 (every run reports its steps, named by
    their start: "start 1 of 6: phase 2"); the runs side by side are past phase 1 by then
    or still in it, and a run of this size takes tens of milliseconds more."""

    fired: list[bool] = []

    @staticmethod
    def at(name):
        return name.endswith(": phase 2")


def test_ctrl_c_ends_runs_side_by_side_and_leaves_the_estimator_unfitted(monkeypatch):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(150_000, 4))
    monkeypatch.setattr(lomvar_ml.estimator, "ProgressBar", InterruptInPhase2)
    InterruptInPhase2.fired.clear()
    outcomes = []
    solve = _native.solve

    def recorded(*args, **kwargs):
        try:
            result = solve(*args, **kwargs)
        except BaseException as error:
            outcomes.append(type(error).__name__)
            raise
        outcomes.append("finished")
        return result

    monkeypatch.setattr(_native, "solve", recorded)
    model = RepresentativeKCenter(25, privacy_bound=1500, n_init=6, refine=True, n_jobs=2,
                                  random_state=0, verbose=1)
    with pytest.raises(KeyboardInterrupt):
        model.fit(X, sensitive_features=rng.integers(0, 3, size=len(X)))
    assert InterruptInPhase2.fired
    assert not [name for name in vars(model) if name.endswith("_")]
    # The runs side by side (two or four on two threads, by the CPUs) stopped early; the
    # queued ones never started.
    side_by_side = _starts._runs_side_by_side(2, 6, 25 * len(X), available_cpus())
    assert side_by_side < 6
    assert outcomes == ["_Cancelled"] * side_by_side


def test_refined_centers_keep_their_own_points_where_the_radius_allows():
    """The exact private assignment of refined centers may serve a center's point from
    another center; it goes home when that keeps every cluster at L points or more within
    the radius (in this instance the flow sends a center's point to another center)."""
    rng = np.random.default_rng(23)
    n = int(rng.integers(30, 200))
    X = rng.normal(size=(n, 2)) + rng.integers(0, 4, (n, 1)) * 3
    groups = rng.integers(0, 3, n)
    k = int(rng.integers(2, 8))
    L = int(rng.integers(1, n // k + 1))
    model = RepresentativeKCenter(k, privacy_bound=L, n_init=4, refine=True, random_state=0)
    model.fit(X, sensitive_features=groups)
    plain = RepresentativeKCenter(k, privacy_bound=L, n_init=4, random_state=0)
    assert model.radius_ < plain.fit(X, sensitive_features=groups).radius_
    assert_meets_the_problem(model, X, groups, k, L, [(0, k)] * 3)
    assert model.labels_[model.center_indices_].tolist() == list(range(model.n_centers_))


def small_instance(seed, private):
    """Integer grids (ties at the radius) and Gaussian points where a search limited to
    single improving moves near the bottleneck stopped above the optimum."""
    if not private:
        rng = np.random.default_rng(seed)
        n = int(rng.integers(10, 16))
        X = rng.integers(0, 4, (n, 2)).astype(float)
        groups = rng.integers(0, 2, n)
        k, L = int(rng.integers(3, 5)), 1
    else:
        rng = np.random.default_rng(1000 + seed)
        n = int(rng.integers(10, 14))
        X = rng.integers(0, 5, (n, 2)).astype(float) if seed % 2 == 0 else \
            rng.normal(size=(n, 2)) * 3
        groups = rng.integers(0, 2, n)
        k, L = 3, int(rng.integers(2, 4))
    groups[:2] = [0, 1]
    return X, groups, k, L, [(1, k if not private else 2)] * 2


def brute_force_private_radius(X, groups, k, L, intervals):
    """The optimum over every center list meeting the intervals, each by the exact flow."""
    coordinates, _ = engine_coordinates(X)
    space = _native.Space(coordinates, groups)
    best = np.inf
    for m in range(1, min(k, len(X) // L) + 1):
        for centers in itertools.combinations(range(len(X)), m):
            counts = np.bincount(groups[list(centers)], minlength=len(intervals))
            if all(a <= counts[c] <= b for c, (a, b) in enumerate(intervals)):
                radius = _native.private_assignment(space, list(centers), L, thread_count=1)[1]
                best = min(best, radius)
    return best


@pytest.mark.parametrize(("seed", "private"), [(0, False), (36, False), (170, False),
                                               (4, True), (22, True), (173, True)])
def test_several_starts_with_refinement_reach_the_optimum_past_plateaus(seed, private):
    X, groups, k, L, intervals = small_instance(seed, private)
    optimum = brute_force_private_radius(X, groups, k, L, intervals)
    model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals, n_init=10,
                                  refine=True, random_state=0)
    model.fit(X, sensitive_features=groups)
    assert_meets_the_problem(model, X, groups, k, L, intervals)
    assert model.radius_ == pytest.approx(optimum, rel=1e-6)


@pytest.mark.parametrize("seed", [2, 26, 36, 57])
def test_refinement_with_privacy_reaches_the_optimum_on_a_line_with_tight_intervals(seed):
    """One coordinate, L about n / 3 and exactly two centers of one group and one of the
    other: the radius is decided by which points each center must take, so the covering
    bound says little. Hall's condition judges every move exactly; a search that spent its
    few flows on moves that keep the radius (while one point is at it) or looked at only
    the first candidates by the covering bound stopped above the optimum here."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(22, 28))
    X = rng.random((n, 1)) * 10
    groups = rng.integers(0, 2, n)
    groups[:2] = [0, 1]
    k, L = 3, n // 3 - int(rng.integers(0, 2))
    intervals = [(2, 2), (1, 1)]
    optimum = brute_force_private_radius(X, groups, k, L, intervals)
    model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals, n_init=10,
                                  refine=True, random_state=0)
    model.fit(X, sensitive_features=groups)
    assert_meets_the_problem(model, X, groups, k, L, intervals)
    assert model.radius_ == pytest.approx(optimum, rel=1e-6)


def test_refinement_opens_more_centers_where_the_pipeline_stops_short():
    """At large k with privacy the pipeline's best prefix is short (its late centers are
    outliers that must serve L points far away); refinement rebuilds the list with many more
    centers and a smaller exact radius."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 2))
    k, L = 60, 12
    plain = RepresentativeKCenter(k, privacy_bound=L).fit(X)
    model = RepresentativeKCenter(k, privacy_bound=L, refine=True).fit(X)
    groups = np.zeros(len(X), dtype=np.int64)
    assert_meets_the_problem(model, X, groups, k, L, [(0, k)])
    assert plain.n_centers_ < k // 2 < model.n_centers_
    assert model.radius_ < 0.8 * plain.radius_


def refined_side_by_side(X, groups, k, L, intervals, n_jobs, **options):
    coordinates, _ = engine_coordinates(X)
    space = _native.Space(coordinates, groups)
    return refine_module.run_starts_and_refine(
        space, data=coordinates, colors=groups, n_clusters=k, privacy_bound=L,
        intervals=intervals, thread_count=n_jobs, n_init=4, random_state=0, refine=True,
        **options)


# (n, k, L, intervals, options): large enough that the searches of the starts run side by
# side; covering radii (L = 1) and flows (L > 1), one with a time limit that ends them.
SIDE_BY_SIDE_CASES = [
    (refine_module._SIDE_BY_SIDE, 6, 1, [(1, 4), (1, 4)], {"max_refine_candidates": 12}),
    (refine_module._SIDE_BY_SIDE + 500, 4, 200, [(1, 3), (0, 3)], {}),
]


@pytest.mark.parametrize("case", SIDE_BY_SIDE_CASES)
def test_searches_side_by_side_give_the_result_of_one_after_another(case):
    n, k, L, intervals, options = case
    X, groups = instance(n, 2, 2, seed=n)
    results = [refined_side_by_side(X, groups, k, L, intervals, n_jobs, **options)
               for n_jobs in (1, 4, 3)]
    assert results[0]["refine_report"].starts > 1
    for key in ("centers", "center_of", "labels", "radius"):
        assert results[1][key] == results[0][key] and results[2][key] == results[0][key]
    for one in results:
        assert one["refine_report"].evaluations == results[0]["refine_report"].evaluations


def test_a_time_limit_ends_the_refinement_for_every_thread_count():
    n, k, L, intervals, _ = SIDE_BY_SIDE_CASES[0]
    X, groups = instance(n, 2, 2, seed=n)
    plain = refined_side_by_side(X, groups, k, L, intervals, 1, max_refine_candidates=0)
    for n_jobs in (1, 4):
        stopped = refined_side_by_side(X, groups, k, L, intervals, n_jobs,
                                       max_refine_time=1e-9)
        assert stopped["refine_report"].stopped_by == "time"
        assert stopped["centers"] == plain["centers"]


class InterruptInRefinement(InterruptAt):
    """Once the refinement has reported a step."""

    fired: list[bool] = []

    @staticmethod
    def at(name):
        return name.startswith("refine: ")


def test_ctrl_c_ends_searches_side_by_side(monkeypatch):
    _, k, L, intervals, _ = SIDE_BY_SIDE_CASES[1]
    # Large enough that no search ends before the interrupt, even on one CPU.
    n = max(refine_module._SIDE_BY_SIDE, 20_000) + 500
    X, groups = instance(n, 2, 2, seed=n)
    monkeypatch.setattr(lomvar_ml.estimator, "ProgressBar", InterruptInRefinement)
    InterruptInRefinement.fired.clear()
    ended = []
    run = _search.Search.run

    def recorded(self, *args, **kwargs):
        result = run(self, *args, **kwargs)
        ended.append(self.report.stopped_by)
        return result

    monkeypatch.setattr(_search.Search, "run", recorded)
    model = RepresentativeKCenter(k, privacy_bound=L, rep_intervals=intervals, n_init=4,
                                  refine=True, n_jobs=4, random_state=0, verbose=1)
    with pytest.raises(KeyboardInterrupt):
        model.fit(X, sensitive_features=groups)
    assert InterruptInRefinement.fired
    assert not [name for name in vars(model) if name.endswith("_")]
    # Every search that began ended at its next step, as if out of time.
    assert ended and set(ended) == {"time"}


# (thread_count, runs, edges a run, CPUs, runs side by side): up to two runs a CPU while
# their edges fit and the threads cover every CPU, never fewer than a run a thread, one
# after another on one thread.
RUNS_SIDE_BY_SIDE = [
    (1, 10, 1_000, 1, 1),
    (4, 10, 1_000, 4, 8),
    (4, 3, 1_000, 4, 3),
    (2, 10, 1_000, 4, 2),
    (4, 10, 1_000, 1, 4),
    (4, 10, _starts._STARTS_EDGES // 6, 4, 6),
    (4, 10, _starts._STARTS_EDGES, 4, 4),
    (2, 10, 0, 2, 4),
]


@pytest.mark.parametrize("case", RUNS_SIDE_BY_SIDE)
def test_runs_of_the_starts_side_by_side_fit_their_edges_and_cpus(case):
    thread_count, runs, edges, cpus, expected = case
    assert _starts._runs_side_by_side(thread_count, runs, edges, cpus) == expected


def test_the_row_store_keeps_read_only_engine_rows_within_its_size():
    X, _ = instance(500, 3, 2, seed=4)
    columns = np.ascontiguousarray(engine_coordinates(X)[0].T)
    store = _search_state.RowStore(columns, values=500 * 40, least=8)
    asked = list(range(0, 100, 2))
    rows = store.rows(asked, thread_count=2)
    expected = np.frombuffer(_native.point_distances(columns, asked),
                             dtype=np.float32).reshape(len(asked), 500)
    assert np.array_equal(np.stack(rows), expected)
    with pytest.raises(ValueError):
        rows[0][0] = 1.0
    assert len(store.kept) == 50  # one call's rows are kept even beyond the size
    store.rows([1, 3], thread_count=1)
    assert len(store.kept) == 40 and store.computed == 52
    # The most recently used stay: asking again computes nothing.
    again = store.rows(asked[-38:], thread_count=1)
    assert store.computed == 52 and np.array_equal(np.stack(again), expected[-38:])


def test_a_search_cut_by_its_count_never_reports_a_local_optimum(monkeypatch):
    """With a count c below what the unlimited search spends, the search follows the same
    moves and stops inside them, so the count ended it, also when its last round, cut to the
    evaluations left, spends exactly the rest without a better move. Pair swaps are left out
    (as above _PAIR_POINTS), so that only single rounds end the search."""
    monkeypatch.setattr(_search, "_PAIR_POINTS", 0)
    X, groups = instance(240, 2, 2, seed=5)
    coordinates, _ = engine_coordinates(X)
    intervals = [(1, 6), (1, 6)]
    space = _native.Space(coordinates, groups)
    result = _native.solve(space, 6, 1, intervals, thread_count=2)
    centers = np.frombuffer(result["centers"], dtype=np.uint64).astype(np.intp).tolist()
    center_of = np.frombuffer(result["center_of"], dtype=np.uint64).astype(np.intp)

    def searched(count):
        search = refine_module._Search(space, np.ascontiguousarray(coordinates.T), groups, 6, 1,
                                       intervals, centers, center_of, result["radius"],
                                       thread_count=1, deadline=Deadline(np.inf),
                                       evaluations=count)
        return search.run()

    whole = searched(10**6)
    assert whole.report.stopped_by == "local optimum" and whole.report.swaps > 0
    spent = whole.report.evaluations
    for count in range(1, spent):
        cut = searched(count)
        assert (cut.report.evaluations, cut.report.stopped_by) == (count, "candidate count")
    assert searched(spent).report.stopped_by == "local optimum"
