// The exact private radius of small center lists, without a flow.
//
// Problem: for a list C of m centers, rows[c][p] the distance from center c to point p, the
// private radius r(C) is the smallest r for which every point can be assigned to a center
// within r so that every center serves at least L points. By Hall's theorem for the L
// copies of every center, and then any covering center for the remaining points, r is
// feasible exactly when
//   (coverage) every point has a center within r, and
//   (Hall)     for every nonempty S of C, at least L·|S| points lie within r of S.
// So r(C) = max(max_p min_c rows[c][p], max over S of g(S)), where g(S) is the (L·|S|)-th
// smallest value of min over c in S of rows[c][p] (+inf when L·|S| > n). `hall_radii`
// gives the Hall part for the lists one move away from C (removals, swaps toward a point q
// and the add of q); the coverage part is what `cover_moves` gives.
//
// Invariants: the values are the rows' own float32 values (a selection, no arithmetic), so
// they compare bit-exactly with the engine's radii on the same distances.
//
// `hall_moves` judges many candidates q at once: for each, the exact radius of every swap
// toward q and of its add, the coverage part from the nearest two centers of every point
// (the points of a replaced center fall back to their second nearest).
//
// Cost: 2^m selections of n values (2^(m+1) with q), O(2^m·n) time and memory; meant for
// m up to a handful. hall_moves: O(n·d) plus at most 2^(m+1) selections per candidate,
// fewer where every move toward it is already known to be above the limit; candidates are
// shared among the threads and placed by index, so the values never depend on the threads.
// The interpreter lock is released.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// hall_radii(rows, privacy_bound, q_row=None) -> bytearray of float32 from the (m, n)
// float32 C-contiguous distance rows of the centers: without q_row, m values, value j the
// largest g(S) over the nonempty S not containing center j (the list without center j);
// with q_row (n float32, the distances from a point q outside C), m + 1 values: value j
// the largest g(S) over the nonempty subsets S of C without center j plus q (center j
// replaced by q), value m the same over C plus q (q added).
PyObject* hall_radii(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// hall_moves(columns, candidates, rows, first, second, nearest, privacy_bound, limit, *,
// thread_count=0) -> bytearray of len(candidates)·(m + 1) float32: for candidate i (a point
// index into the (d, n) float32 columns) value j < m the private radius of the list with
// center j replaced by it, value m that of the list with it added (rows the (m, n) distance
// rows of the centers; first, second and nearest per point as the search keeps them:
// float32, float32, int64 positions). A value above `limit` may stop short of the exact
// radius (it is then a value above the limit that the radius is at least); values not
// above the limit are exact.
PyObject* hall_moves(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
