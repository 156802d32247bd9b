// Pair swaps of the local search without privacy (L = 1), judged natively.
//
// Problem: the search holds a list of m centers; a pair swap replaces the centers at two
// positions j1, j2 by two points q1, q2. With L = 1 the radius of a list is its covering
// radius, so a pair swap's radius is max_p min(base(p), d(p, q1), d(p, q2)), base(p) the
// distance from p to its nearest center other than j1 and j2 (first, second or third
// nearest). The candidates follow the search's rule: per pair, u the point farthest from
// the remaining centers (first at the largest base), q1 among the `choices` non-centers
// nearest to u strictly within the radius (by distance, then index) whose color leaves the
// intervals reachable with one more center; then u2 the point farthest after q1 joins, and
// q2 among the `choices` non-centers of an allowed color nearest to u2 (by distance, then
// index), within the radius of u2 unless every point already is. Every (pair, q1) with a q2
// costs one evaluation; the first move in this order whose key (radius, points at it) is
// below the search's key is the result.
//
// Invariants: the distances are the search's (search_common.hpp), so radii compare
// bit-exactly with the engine's; the order and the count of evaluations are those of
// the search's own loop, so the result is the same move.
//
// Cost: per pair O(n) plus O(n·d) per row computed: u, each q1 examined, u2 and up to
// `choices` second swap-ins. Single-threaded, the interpreter lock released.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// pair_swaps(columns, pairs, centers, colors, counts, lower, upper, first, second, third,
// nearest, runner, radius, at, budget, choices) -> (spent, found, j1, j2, q1, q2, cover,
// cover_at): pairs a flat sequence j1, j2, ... of positions in centers (the point indices
// of the list); colors per point (int64), counts, lower, upper per color (int64, the
// colors of the points below their length); first, second, third (float32) the distances
// to the nearest three centers and nearest, runner (int64) the positions of the nearest two
// (runner -1 for none); radius and at the search's key; at most budget evaluations.
// found is 1 with the move and its key, 0 when no move is below the key, 2 when the budget
// ended first.
PyObject* pair_swaps(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
