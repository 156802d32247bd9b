// Per-block kernels of the distributed route, run by the Dask workers on their blocks.
//
// Problem: a worker holds a block of n points (float32, row-major) and asks, per pass,
// for the distances of its points to some centers and for the point types at several
// thresholds. A point's type at threshold r for a list of m centers is the bit set of
// the centers within r of it: W = ceil(m / 64) 64-bit words per point, bit j of the
// list in word j / 64 at position j % 64, so any number of centers fits.
//
// Invariants: every distance is the engine's (`dist_rows`, the blocked distance kernel:
// the single-precision sum in coordinate order, then the root); a table counts every
// point of the block exactly once. The interpreter lock is released while they compute.
//
// Cost: distances O(n·m·d); a type table O(n·m) comparisons plus one hash probe per
// point, the hash holding the distinct types of the block (at most n).
#pragma once

#include <Python.h>

namespace lomvar::ml {

// block_distances(points, centers, out=None): bytearray of m·n float32, row c the
// distances of the n points (an (n, d) float32 C-contiguous buffer) to center c ((m, d)
// likewise); with out (a writable (m, n) float32 C-contiguous buffer) written there and
// out returned.
PyObject* block_distances(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// type_masks(rows, threshold): bytearray of n·W uint64, the types of the n points at the
// threshold; rows is an (m, n) float32 C-contiguous buffer of distances.
PyObject* type_masks(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// type_tables(rows, thresholds, lengths=None): per threshold (a float32 buffer) a pair
// (types, counts) of the first lengths[i] rows (an int64 buffer; all m rows when None):
// bytearrays of T·W uint64 distinct types (W of that row count; ascending up to 10
// centers, else in first-seen point order) and T int64 counts. The tables are counted
// chunk-outer: each chunk of points is read once, while in cache, for all of them.
PyObject* type_tables(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// type_flow(types, counts, m, privacy_bound): the maximum flow of the type network
// (`lomvar::type_flow`): (value, bytearray of uint64 flows per set bit, types ascending
// then centers ascending); types an int64/uint64 buffer of T·W words, counts of T.
PyObject* type_flow(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// window_edges(rows, lows, highs, lengths, cap): for V windows over one (M, n) array of
// distance rows (window v: the first lengths[v] = m rows of the n points, an int64
// buffer or None for all rows; bounds lows[v], highs[v], float32 buffers) the edges
// strictly inside (low, high), a list of V tuples (count, masks, points, bits, dists).
// Up to cap edges: masks (H·W uint64) the types at low of the H points with an edge
// inside, ascending, and per edge (by center, then point) its point (int64 position
// among the H), its center (int32) and its distance (float32); above cap only the
// count (the other buffers empty). Chunk-outer like type_tables: the rows are read once
// for all windows. Cost O(n·Σm).
PyObject* window_edges(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// assign_labels(rows, thresholds, lengths, types, type_counts, offsets, quota_sums, labels):
// for P problems over one (M, n) array of rows (problem p: the first lengths[p] = m rows
// at thresholds[p]) the labels of the n points and the loads of the m centers, as
// (bytearray of P·n int32, empty unless labels is true; bytearray of the problems' loads,
// m int64 each, one after another). Per problem, one after another in the buffers: its
// T types (type_counts[p] = T) as T·W uint64 words, every type of the block; offsets, T
// int64, the rank of the block's first point of each type among all points of that type;
// quota_sums, T·m int64, per type the running sums of its quotas over the centers. The
// point of rank g of type t goes to the first center c with g < quota_sums[t][c], beyond
// the last to its nearest center (the first of equally near). Chunk-outer like
// type_tables. Cost O(n·Σm).
PyObject* assign_labels(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// nearest_by_color(rows, colors, limits): per row i of the (m, n) float32 distances and
// color c (colors: n int64 in [0, gamma); limits: gamma int64) the limits[c] points of
// color c nearest to center i, the earlier of equally near first: (counts, points,
// dists), counts m·gamma int64 (row-major by i, then c), then per (i, c) its points'
// positions (int64) and distances (float32), ascending by (distance, position). Cost
// O(n·m) compares plus O(log K) per point that enters a list.
PyObject* nearest_by_color(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// nearest_step(points, center, row, near, first): farthest-first's update of a block in
// place: row (n float32, writable) receives the distances of the (n, d) points to the
// (1, d) center, near (n float32, writable) becomes min(near, row) (a copy of row when
// first is true; the same min as numpy's). Cost O(n·d), chunk by chunk in cache.
PyObject* nearest_step(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// cover_radii(points, centers, lists, lengths): for P lists of the (u, d) float32 centers
// (lists: the center positions of every list, one list after another, int64; lengths: P
// int64, each at least 1) over the (n, d) float32 points a bytearray of 2·P float32: per
// list its covering radius over the points (the largest over the points of the distance
// to the nearest of its centers) and its largest distance; -inf without points. The
// distances (the engine's) are computed chunk by chunk into a scratch block in cache and
// folded for every list there, never stored. Cost O(n·u·d + n·Σ lengths).
PyObject* cover_radii(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace lomvar::ml
