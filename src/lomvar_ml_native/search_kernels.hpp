// The kernels of the front end's local search (lomvar_ml/_search.py), on the search's
// coordinate-major copy of the engine's float32 points (`columns`, (d, n)).
//
// Problem: the search holds a list of m centers and, per point p, first(p) and second(p),
// the distances to its nearest and second nearest center, and nearest(p), the position of
// the nearest (ties to the earlier position). A move brings a point q in, as an add or in
// place of the center at one position j; for L = 1 its covering radius is exact:
//   add:       max_p min(d(p, q), first(p))
//   swap at j: max( max over p with nearest(p) != j of min(d(p, q), first(p)),
//                   max over p with nearest(p) == j of min(d(p, q), second(p)) ).
// Both follow from two per-position maxima (`cover_moves`), so one pass over the points
// judges every move toward q. The swap-ins themselves are screened by a bound
// (`swap_in_bound`): for a few points S, any list containing q covers at least
// max over s in S of min(d(s, q), first(s)).
//
// Invariants: every distance is the engine's (the single-precision sum of squares from 0 in
// coordinate order, then the root, computed for many points at once), so values compare bit-exactly with engine radii;
// per-range partial results are combined by max and by sums, so results do not depend on
// the thread count. The interpreter lock is released while they compute.
//
// Cost: nearest_two O(m·n) (after a swap O(n) to copy and list the points the new row can
// change, then O(1) for each of them and O(m) for each one whose pair from the replaced
// center can only be told by the other rows); cover_moves O(n·d); swap_in_bound O(|S|·n); no allocation
// beyond the outputs and one tile buffer per range.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// nearest_two(rows, previous=None, *, in_place=False) -> (first, second, nearest, runner):
// bytearrays of n float32, n float32, n int64 and n int64 from an (m, n) float32
// C-contiguous buffer of distances: per point the two smallest (value, row) pairs; second is +inf and runner -1
// when m = 1. previous = (j, first, second, nearest, runner) is the result for the same rows
// before row j changed: then only the points that had row j among their two or whose second
// the new row j reaches are looked at, and of those only the ones where the new value of j
// falls behind what they keep are searched over every row. With in_place=True (keyword)
// previous's four arrays, which must be writable, are updated and returned instead of copied.
PyObject* nearest_two(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// point_distances(columns, points, *, thread_count=0) -> bytearray of len(points)·n float32,
// row i the distances from points[i] to every point.
PyObject* point_distances(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// cover_moves(columns, q, first, second, nearest, m, radius, *, thread_count=0) ->
// (row, kept_max, fallback_max, kept_at, fallback_at): row the n float32 distances from q;
// per position j < m: the largest min(d(p, q), first(p)) and min(d(p, q), second(p)) over
// the points p with nearest(p) = j (-inf for none), and how many of those are >= radius.
PyObject* cover_moves(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// swap_in_bound(rows, first, radius, *, thread_count=0) -> (bound, near_tied): from the
// distance rows of some points s (a sequence of 1-D float32 buffers of n values) and their
// own first(s) (a float32 buffer, one per row): bytearrays of n float32
// bound(x) = max over s of min(d(s, x), first(s)) and of n uint8 near_tied(x) = 1 when some
// s with first(s) >= radius has d(s, x) < radius.
PyObject* swap_in_bound(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
