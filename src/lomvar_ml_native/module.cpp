// The module lomvar_ml._native: single-phase initialisation binding the Space type, the
// functions (the engine's entry points and the per-block kernels of the
// distributed route) and the two exception classes. Private to the lomvar_ml package.
#include <Python.h>

#include "lomvar_ml_native/block_kernels.hpp"
#include "lomvar_ml_native/bounds.hpp"
#include "lomvar_ml_native/client_phases.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/read_points.hpp"
#include "lomvar_ml_native/cover_kernels.hpp"
#include "lomvar_ml_native/hall_kernels.hpp"
#include "lomvar_ml_native/pair_kernels.hpp"
#include "lomvar_ml_native/search_kernels.hpp"
#include "lomvar_ml_native/solve.hpp"
#include "lomvar_ml_native/space_object.hpp"

namespace lomvar::ml {
namespace {

// Method tables store every function as a PyCFunction, which has two parameters, while the
// functions bound here take three (self, args, kwargs). The cast is valid only together with
// METH_KEYWORDS, which makes CPython cast the pointer back to the three-parameter type before the
// call. The template accepts any function type, so the compiler does not notice a function with
// another signature; check that by hand when adding one.
template <class Function>
PyCFunction as_method(Function function) {
  // The step through void (*)() is the usual way to keep compilers from warning about a cast
  // between incompatible function types. The pointer must not be called through either
  // intermediate type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Positional arguments arrive as a tuple and keyword arguments as a dict, or as a null pointer
// when the call has none. Functions without keyword-only parameters use the same flags, so their
// arguments can be passed by name too and all entries share one C signature.
constexpr int kCallFlags = METH_VARARGS | METH_KEYWORDS;

// Each docstring starts with the function's name and signature, followed by a line of two dashes
// and an empty line. CPython splits the text there: the first part becomes __text_signature__,
// which inspect.signature reads, and the rest becomes __doc__. If the name or the marker is off,
// the signature is lost and the whole text shows up as documentation. These signatures are only
// text; the arguments are parsed by tables such as kSearchParams, so a changed parameter or
// default has to be edited in both places. New entries go before the all-null one, which ends the
// table.
PyMethodDef kFunctions[] = {
    {"check_problem", as_method(check_problem), kCallFlags,
     "check_problem(space, k, privacy_bound, intervals)\n--\n\n"
     "The message of the problem check, or None when the statement fits the space."},
    {"solve", as_method(solve), kCallFlags,
     "solve(space, k, privacy_bound, intervals, *, thread_count=0, verbose=0, "
     "phase_2_rerun=True, phase_5_gonzalez=False, start_point=0, log=None, progress=None)\n--\n\n"
     "Solves the problem with the interpreter lock released; Ctrl-C ends it. Returns a dict "
     "with 'centers', 'center_of', 'labels' (bytearrays of 64-bit integers), 'radius' and "
     "'running_time'."},
    {"private_assignment", as_method(private_assignment), kCallFlags,
     "private_assignment(space, centers, privacy_bound, *, thread_count=0, log=None, "
     "progress=None)\n--\n\n"
     "The exact private assignment for the given centers: (center_of, radius)."},
    {"read_points", as_method(read_points), kCallFlags,
     "read_points(path)\n--\n\n"
     "Reads a point file with the interpreter lock released: (coordinates, labels, n, d), "
     "bytearrays of n*d float32 values (row-major) and of n int64 labels. OSError for a file "
     "that cannot be opened, ProblemError with the reader's message for one it refuses."},
    {"farthest_first", as_method(farthest_first), kCallFlags,
     "farthest_first(space, count, *, thread_count=0)\n--\n\n"
     "The first `count` points of the engine's farthest-first traversal from point 0: a "
     "bytearray of uint64 point indices."},
    {"distance_rows", as_method(distance_rows), kCallFlags,
     "distance_rows(space, points, *, thread_count=0)\n--\n\n"
     "The engine's float32 distances from every given point to every point: a bytearray of "
     "len(points)*n float32 values, one row per given point."},
    {"block_distances", as_method(block_distances), kCallFlags,
     "block_distances(points, centers, out=None)\n--\n\n"
     "Distances of the (n, d) float32 points to the (m, d) float32 centers as the engine "
     "computes them: a bytearray of m*n float32, one row per center (or written into "
     "out, an (m, n) float32 array, and out returned)."},
    {"type_masks", as_method(type_masks), kCallFlags,
     "type_masks(rows, threshold)\n--\n\n"
     "The point types at the threshold from (m, n) float32 distance rows: a bytearray of "
     "n*W uint64 (W = ceil(m / 64) words a point, bit j for center j)."},
    {"type_tables", as_method(type_tables), kCallFlags,
     "type_tables(rows, thresholds, lengths=None)\n--\n\n"
     "Per float32 threshold the distinct types of the points over the first lengths[i] rows "
     "(all rows without lengths) and their counts: a list of (types, counts) bytearrays of "
     "T*W uint64 and T int64, types in first-seen order."},
    {"type_flow", as_method(type_flow), kCallFlags,
     "type_flow(types, counts, m, privacy_bound)\n--\n\n"
     "The maximum flow of the type network: (value, bytearray of uint64 flows on the "
     "type-to-center arcs, types ascending then centers ascending)."},
    {"window_edges", as_method(window_edges), kCallFlags,
     "window_edges(rows, lows, highs, lengths, cap)\n--\n\n"
     "Per window (the first lengths[v] rows, all without lengths) the edges strictly inside "
     "(lows[v], highs[v]): a list of (count, types at low of the points with an edge inside, "
     "edge points, edge centers, edge distances); above cap the count only."},
    {"assign_labels", as_method(assign_labels), kCallFlags,
     "assign_labels(rows, thresholds, lengths, types, type_counts, offsets, quota_sums, labels)\n--\n\n"
     "Labels and loads of a block's points for several problems (the first lengths[p] rows "
     "at thresholds[p]): each type's points in rank order fill its centers' quotas, the rest "
     "go to their nearest center."},
    {"nearest_by_color", as_method(nearest_by_color), kCallFlags,
     "nearest_by_color(rows, colors, limits)\n--\n\n"
     "Per distance row and color the limits[color] nearest points of that color, the earlier "
     "of equally near first: (counts per row and color, point positions, distances)."},
    {"nearest_step", as_method(nearest_step), kCallFlags,
     "nearest_step(points, center, row, near, first)\n--\n\n"
     "Farthest-first's update in place: row receives the distances to the center, near "
     "becomes min(near, row) (row itself when first)."},
    {"cover_radii", as_method(cover_radii), kCallFlags,
     "cover_radii(points, centers, lists, lengths)\n--\n\n"
     "Per list of centers its covering radius over the points (the largest distance to the "
     "nearest of its centers) and its largest distance: a bytearray of 2*P float32."},
    {"client_phases", as_method(client_phases), kCallFlags,
     "client_phases(centers, loads, privacy_bound, intervals, hood_counts, hood_points, "
     "hood_colors, hood_dists, *, thread_count=0)\n--\n\n"
     "The engine's phases 3 and 4 on the prefix clusterings of the (k, d) float32 centers "
     "with the given loads and neighborhoods: (per clustering None or (points, opened_for, "
     "forrest_radius, assignment_radius), flow problems per clustering)."},
    // The kernels of the local search (search_kernels.cpp).
    {"nearest_two", as_method(nearest_two), kCallFlags,
     "nearest_two(rows, previous=None, *, in_place=False)\n--\n\n"
     "Per point the distances to its nearest and second nearest row and the nearest row's "
     "position and the second's (ties to the earlier) from (m, n) float32 rows: (first, "
     "second, nearest, runner) bytearrays of float32, float32, int64, int64; with previous = "
     "(changed row, first, second, nearest, runner) of the rows before one row changed, only "
     "the points the new row can change are looked at; in_place updates previous's own four "
     "writable arrays and returns them."},
    {"point_distances", as_method(point_distances), kCallFlags,
     "point_distances(columns, points, *, thread_count=0)\n--\n\n"
     "The engine's float32 distances from every given point to every point, from the (d, n) "
     "float32 coordinates: a bytearray of len(points)*n float32 values."},
    {"cover_moves", as_method(cover_moves), kCallFlags,
     "cover_moves(columns, q, first, second, nearest, m, radius, *, thread_count=0)\n--\n\n"
     "The distances from point q and, per center position, the largest min(d(p, q), first) "
     "and min(d(p, q), second) over its points and how many are at least the radius: "
     "(row, kept_max, fallback_max, kept_at, fallback_at)."},
    {"swap_in_bound", as_method(swap_in_bound), kCallFlags,
     "swap_in_bound(rows, first, radius, *, thread_count=0)\n--\n\n"
     "From the distance rows of some points s and their first(s): per point x, max over s of "
     "min(d(s, x), first(s)) (float32) and whether some s with first(s) >= radius lies "
     "closer than the radius (uint8)."},
    {"hall_radii", as_method(hall_radii), kCallFlags,
     "hall_radii(rows, privacy_bound, q_row=None)\n--\n\n"
     "The least radius at which every set S of centers has privacy_bound*|S| points within "
     "reach, for the lists one move away from the (m, n) float32 rows: m float32 values "
     "(each center removed), or with the row of a point q m + 1 (each center replaced by q, "
     "then q added)."},
    {"hall_moves", as_method(hall_moves), kCallFlags,
     "hall_moves(columns, candidates, rows, first, second, nearest, privacy_bound, limit, *, "
     "thread_count=0)\n--\n\n"
     "The private radius of every swap toward each candidate and of its add (values above "
     "limit may stop short): a bytearray of len(candidates)*(m + 1) float32 values."},
    {"cover_search", as_method(cover_search), kCallFlags,
     "cover_search(columns, candidates, allowed, first, second, nearest, radius, at, budget, *, "
     "thread_count=0, row=None)\n--\n\n"
     "The first candidate with a move below the key (radius, at) with L = 1, in order: "
     "(spent, found, index, position, radius, count); position -1 is the add; found 0 for "
     "none, 2 when the budget of evaluations ended; a writable float32 row of n values "
     "receives the found candidate's distances."},
    {"pair_swaps", as_method(pair_swaps), kCallFlags,
     "pair_swaps(columns, pairs, centers, colors, counts, lower, upper, first, second, third, "
     "nearest, runner, radius, at, budget, choices)\n--\n\n"
     "The first pair swap below the key (radius, at) with L = 1, in the search's order: "
     "(spent, found, j1, j2, q1, q2, cover, cover_at); found 0 for none, 2 when the budget "
     "of evaluations ended."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, so it has no per-module state
// and does not support being set up separately in sub-interpreters. The first of the four null
// pointers is the slot array; leaving it null is what makes this single-phase initialisation, and
// the others are the traverse, clear and free hooks. The definition and the function table need
// static storage, because the module and its function objects keep pointers into them.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "lomvar_ml._native",
    "The engine of lomvar_ml (private: use lomvar_ml.RepresentativeKCenter).", -1, kFunctions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lomvar::ml

// The import system looks this symbol up by name: PyInit_ followed by the last part of the module
// name, _native, hence the two underscores. Renaming the extension means changing this function
// and the name in kModule together. PyMODINIT_FUNC supplies the C linkage and the export.
PyMODINIT_FUNC PyInit__native() {
  // The caller is the C code of the interpreter, which expects a null pointer with a Python
  // exception set on failure. The steps inside report failure by throwing, so all of them have to
  // stay within this guard.
  return lomvar::ml::native_guarded([] {
    using namespace lomvar;
    using namespace lomvar::ml;
    // Creating the module already binds everything in kFunctions; only the types are left to add.
    // The reference is held by a PyRef, so a throw from a later step drops the half-built module.
    // The import system registers the module only after this function has returned it.
    PyRef module = own(PyModule_Create(&kModule));
    // Has to come before problem_error_type() and internal_error_type() are read below.
    make_native_error_types();
    PyObject* type = space_type();
    // A null type means that a Python error is pending; throwing here carries that error out
    // instead of passing null on to the module.
    if (type == nullptr) throw_python_error();
    // PyModule_AddObjectRef takes its own reference and does not steal the one passed in, unlike
    // PyModule_AddObject. The plain pointers given here and in the next two calls therefore need
    // no extra increment before and no release after a failure. It returns -1 with an exception
    // set on failure, so its status must be checked each time.
    check_status(PyModule_AddObjectRef(module.get(), "Space", type));
    check_status(PyModule_AddObjectRef(module.get(), "ProblemError", problem_error_type()));
    check_status(PyModule_AddObjectRef(module.get(), "InternalError", internal_error_type()));
    // Only this path hands the module's reference on to the import system.
    return module;
  });
}
