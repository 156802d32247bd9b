// Phases 3 and 4 of the distributed route on the client, through the engine's own code.
//
// Problem: the client holds the k farthest-first centers (their coordinates), the loads of
// every prefix clustering C_0..C_{k-1} (C_j: the first j + 1 centers) at its private
// radius, and the neighborhoods of the k centers (merged from the blocks' nearest points
// per center and color). It wants, per clustering, the new centers that meet the color
// intervals: the engine's phase 3 (a spanning tree over each prefix's centers and its
// opening lists, `algebraic_pushing`) and phase 4 (one color flow per opening list that
// survives the pruning, `shift_centers`), run on exactly these inputs.
//
// Invariants: the centers become a space of k points (position i = point i), so the trees
// read the engine's distances between them; a clustering is its prefix of positions with
// the given loads as sizes; neighborhood points are renumbered by their rank among the
// distinct point indices, which keeps the edge order (distance, center, point, color) and
// fits any index into the engine's 32-bit edge fields. Results are placed by clustering
// index, so any thread count gives the same result.
//
// Cost: phase 3 about k³/3 steps (the trees) plus the changed paths of the lists; phase 4
// one sort of the k² neighborhood edges and per clustering the flows of its surviving
// lists, each about the edges it reads.
#pragma once

#include <Python.h>

namespace lomvar::ml {

// client_phases(centers, loads, privacy_bound, intervals, hood_counts, hood_points,
// hood_colors, hood_dists, *, thread_count=0): centers a (k, d) float32 buffer; loads the
// k(k+1)/2 int64 loads of C_0, C_1, ... one after another (C_j's j + 1 at offset
// j(j+1)/2); intervals 2·c int64 (lower, upper per color); the neighborhoods as
// hood_counts (k int64, edges per center) and per edge, center after center, its point
// index (int64, at least 0), color (int64, at least 0) and distance (float32). Returns
// (per clustering None or (points, opened_for, forrest_radius, assignment_radius), flow
// problems): points and opened_for bytearrays of int64 (the new centers' point indices in
// the engine's order and the position each is opened for), flow problems a bytearray of
// k int64 (opening lists evaluated per clustering).
PyObject* client_phases(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
