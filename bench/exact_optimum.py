"""The exact optimum of a tiny representative k-center instance, by a mixed-integer model.

Feasibility of a radius r is a 0-1 program (HiGHS through highspy): open_i says point i is a
center, x_ij says point j is served by center i, with x_ij only where d(i, j) <= r:

    sum_i x_ij = 1 for every point j          x_ij <= open_i
    sum_j x_ij >= L * open_i                  sum_i open_i <= k
    a_c <= sum_{i of color c} open_i <= b_c   for every color c

The optimum is the smallest feasible distance, found by bisection over the sorted distinct
distances. Distances are single precision, summed in coordinate order as the engine does, so
the ratio of an engine radius to the optimum is exactly 1 when the engine is optimal.
"""

import highspy
import numpy as np
import scipy.sparse as sp


def pairwise(data):
    data = np.asarray(data, dtype=np.float32)
    total = np.zeros((len(data), len(data)), dtype=np.float32)
    for c in range(data.shape[1]):
        diff = data[:, None, c] - data[None, :, c]
        total += diff * diff
    return np.sqrt(total)


def feasible(dist, colors, k, L, intervals, r, time_limit=None):
    """True or False; None when HiGHS reaches ``time_limit`` seconds undecided."""
    n = len(dist)
    pairs = np.argwhere(dist <= r)  # (i, j): center i may serve point j
    m = len(pairs)
    # columns: open_0..open_{n-1}, then one x per pair
    rows, cols, vals, lower, upper = [], [], [], [], []

    def row(entries, lo, hi):
        r_index = len(lower)
        for c, v in entries:
            rows.append(r_index)
            cols.append(c)
            vals.append(v)
        lower.append(lo)
        upper.append(hi)

    by_point = [[] for _ in range(n)]
    by_center = [[] for _ in range(n)]
    for e, (i, j) in enumerate(pairs):
        by_point[j].append(n + e)
        by_center[i].append(n + e)
        row([(n + e, 1.0), (i, -1.0)], -np.inf, 0.0)
    for j in range(n):
        row([(c, 1.0) for c in by_point[j]], 1.0, 1.0)
    for i in range(n):
        row([(c, 1.0) for c in by_center[i]] + [(i, -float(L))], 0.0, np.inf)
    row([(i, 1.0) for i in range(n)], -np.inf, float(k))
    for color, (a, b) in enumerate(intervals):
        members = [(i, 1.0) for i in range(n) if colors[i] == color]
        row(members, float(a), float(b))
    matrix = sp.csc_matrix((vals, (rows, cols)), shape=(len(lower), n + m))

    lp = highspy.HighsLp()
    lp.num_col_ = n + m
    lp.num_row_ = len(lower)
    lp.col_cost_ = np.zeros(n + m)
    lp.col_lower_ = np.zeros(n + m)
    lp.col_upper_ = np.ones(n + m)
    lp.row_lower_ = np.array(lower)
    lp.row_upper_ = np.array(upper)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = matrix.indptr
    lp.a_matrix_.index_ = matrix.indices
    lp.a_matrix_.value_ = matrix.data
    lp.integrality_ = [highspy.HighsVarType.kInteger] * (n + m)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("threads", 1)
    if time_limit is not None:
        h.setOptionValue("time_limit", float(time_limit))
    h.passModel(lp)
    h.run()
    status = h.getModelStatus()
    if status == highspy.HighsModelStatus.kOptimal:
        return True
    if status == highspy.HighsModelStatus.kInfeasible:
        return False
    if status == highspy.HighsModelStatus.kTimeLimit:
        return None
    raise RuntimeError(f"HiGHS ended with {h.modelStatusToString(status)}")


def exact_optimum(data, colors, k, L, intervals, upper_bound=None, time_limit=None):
    """The smallest radius over every valid solution (None when there is none, or when a
    model stays undecided for ``time_limit`` seconds)."""
    dist = pairwise(data)
    values = np.unique(dist)
    if upper_bound is not None:
        values = values[values <= np.float32(upper_bound)]
    lo, hi = 0, len(values) - 1
    if upper_bound is None and not feasible(dist, colors, k, L, intervals, values[hi],
                                            time_limit):
        return None
    while lo < hi:
        mid = (lo + hi) // 2
        answer = feasible(dist, colors, k, L, intervals, values[mid], time_limit)
        if answer is None:
            return None
        if answer:
            hi = mid
        else:
            lo = mid + 1
    return float(values[lo])
