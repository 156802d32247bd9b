// Single moves of the local search without privacy (L = 1), candidate after candidate.
//
// Problem: the search holds m centers and, per point p, first(p), second(p) and nearest(p)
// (the distances to the nearest two centers and the nearest one's position). With L = 1
// the radius of a list is its covering radius, exact for every move toward a candidate q:
//   add:       max_p min(d(p, q), first(p))
//   swap at j: max(max over i != j of kept_i, fallback_j), kept_i and fallback_i the
//              largest min(d(p, q), first(p)) and min(d(p, q), second(p)) over the points
//              with nearest(p) = i (one pass from q, `cover_pass`).
// The search takes, among the moves toward q that the intervals allow (add first, then the
// swaps by position), the one with the smallest key (radius, points at it) if it is below
// the search's key: for a radius below the search's, the points at it are counted for the
// first four moves that reach it; at the search's radius for every move at once (the
// points of a replaced center take their fallback distances). `cover_search` runs this for
// candidates in order and stops at the first that has such a move.
//
// Invariants: the values are those of `cover_moves` (search_common.hpp), so the move is
// the one the search's own loop over `cover_moves` finds; one candidate is one evaluation.
//
// Cost: O(n·(d + 1)) per candidate (a second O(n) pass when the radius drops), the points
// shared among the threads as in `cover_moves`; the interpreter lock is released.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// cover_search(columns, candidates, allowed, first, second, nearest, radius, at, budget, *,
// thread_count=0, row=None) -> (spent, found, index, position, radius, count): allowed holds
// len(candidates)·(m + 1) int64, per candidate the add and then the swap at each position
// (1 where the intervals allow it); at most budget candidates are judged. found is 1 with
// the index of the candidate, the position of its move (-1 for the add) and the move's key;
// 0 when no candidate has a move below the key; 2 when the budget ended first. A writable
// float32 buffer of n values given as row receives the found candidate's distances.
PyObject* cover_search(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
