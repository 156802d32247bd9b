/*
 * Connects Python calls to the solver engine: it checks a problem, solves it, or assigns points to
 * centers the caller already has. Each entry point parses its arguments into slots that follow the
 * order of its parameter table, converts them to engine types, and rejects bad values before any
 * engine run starts. The engine then works inside run_released with the log and progress
 * callables, and the clustering it leaves is copied into Python objects. Errors are raised as C++
 * exceptions within native_guarded, which wraps each entry point's whole body.
 */
#include "lomvar_ml_native/solve.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/python_run.hpp"
#include "lomvar_ml_native/space_object.hpp"
#include "phase2/make_private.hpp"
#include "problem/problem.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "solver/solver.hpp"
#include "utilities/format.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

namespace lomvar::ml {
namespace {

// The order here fixes the slot numbers: space is given[0], k is given[1], privacy_bound is
// given[2] and intervals is given[3]. Moving an entry means changing convert_problem and its
// callers too.
constexpr auto kProblemParams = std::array{
    Param{"space", ParamKind::required},
    Param{"k", ParamKind::required},
    Param{"privacy_bound", ParamKind::required},
    Param{"intervals", ParamKind::required},
};
constexpr Signature kCheck{"check_problem()", kProblemParams};

// The problem parameters stay in front so that convert_problem reads the same slots for both
// signatures. The options therefore run from slot 4 (thread_count) to slot 10 (progress), and the
// total of 11 must match parse_arguments<11> in solve.
constexpr auto kSolveParams = concat_params(kProblemParams, std::array{
    Param{"thread_count", ParamKind::keyword_only},
    Param{"verbose", ParamKind::keyword_only},
    Param{"phase_2_rerun", ParamKind::keyword_only},
    Param{"phase_5_gonzalez", ParamKind::keyword_only},
    Param{"start_point", ParamKind::keyword_only},
    Param{"log", ParamKind::keyword_only},
    Param{"progress", ParamKind::keyword_only},
});
constexpr Signature kSolve{"solve()", kSolveParams};

constexpr auto kPrivateParams = std::array{
    Param{"space", ParamKind::required},
    Param{"centers", ParamKind::required},
    Param{"privacy_bound", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
    Param{"log", ParamKind::keyword_only},
    Param{"progress", ParamKind::keyword_only},
};
constexpr Signature kPrivate{"private_assignment()", kPrivateParams};

// Converts slots 1 to 3 only; slot 0, the space, is left to the caller. Whether the values fit the
// space is not checked here, so callers pass the result to assert_clustering_problem before
// relying on it.
ClusteringProblem convert_problem(std::span<const PyRef> given) {
  ClusteringProblem problem;
  problem.k = convert_argument("k", given[1].get(), to_count);
  problem.privacy_bound = convert_argument("privacy_bound", given[2].get(), to_count);
  problem.rep_intervals = convert_argument("intervals", given[3].get(), to_rep_intervals);
  return problem;
}

// A callable argument, or nullptr for None and absent.
PyObject* callable_or_null(std::string_view name, const PyRef& given) {
  if (!given || given.get() == Py_None) return nullptr;
  if (PyCallable_Check(given.get()) == 0) {
    raise_python(PyExc_TypeError, "argument '" + std::string(name) +
                                      "': expected a callable or None, got " +
                                      type_name_of(given.get()));
  }
  // No reference is added, so the pointer is good only while the caller's parsed arguments live;
  // both callers keep them until after the run.
  return given.get();
}

// 0 (or absent) means every available CPU; the engine's runs need at least `minimum`.
std::size_t convert_thread_count(const PyRef& given, std::size_t minimum) {
  const std::uint64_t threads = convert_or("thread_count", given, std::uint64_t{0}, to_count);
  // The minimum also lifts the automatic choice: with one CPU and a minimum of 2, a request of 0
  // gives 2 threads, while an explicit 1 is refused below.
  if (threads == 0) return std::max(available_cpus(), minimum);
  if (threads < minimum) {
    raise_problem("thread_count must be at least " + std::to_string(minimum) +
                  " (or 0 for every available CPU), got " + std::to_string(threads));
  }
  return static_cast<std::size_t>(threads);
}

// A bytearray of `count` values of type T, value i given by `value_at(i)`. The values are
// copied into place one by one: the bytearray's storage has no alignment guarantee.
template <class T, class ValueAt>
PyRef int64_array(std::size_t count, ValueAt&& value_at) {
  // T may be signed or unsigned as long as it takes 8 bytes; center indices use uint64 and labels
  // use int64.
  static_assert(sizeof(T) == 8);
  // Passing nullptr leaves the new bytes unset, so the loop below has to write all count values.
  PyRef array = own(PyByteArray_FromStringAndSize(
      nullptr, static_cast<Py_ssize_t>(count * sizeof(T))));
  char* bytes = PyByteArray_AsString(array.get());
  if (bytes == nullptr) throw_python_error();
  for (std::size_t i = 0; i < count; ++i) {
    const T value = value_at(i);
    std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
  }
  return array;
}

// center_of as point indices (UINT64_MAX for an unassigned point) and as positions (-1).
struct Assignment {
  PyRef center_of;
  PyRef labels;
};

// The clustering stores, per point, a position in its centers list. With centers {7, 3} and stored
// positions {1, 0, unassigned}, center_of becomes {3, 7, UINT64_MAX} and labels becomes {1, 0,
// -1}.
Assignment assignment_arrays(const Clustering& clustering) {
  const std::size_t n = clustering.center_of.size();
  Assignment out;
  out.center_of = int64_array<std::uint64_t>(n, [&](std::size_t p) {
    const std::uint64_t j = clustering.center_of[p];
    // The test must come before the lookup, because kUnassigned is a marker and not a position in
    // centers.
    return j == kUnassigned ? kUnassigned : clustering.centers[j];
  });
  out.labels = int64_array<std::int64_t>(n, [&](std::size_t p) {
    const std::uint64_t j = clustering.center_of[p];
    return j == kUnassigned ? std::int64_t{-1} : static_cast<std::int64_t>(j);
  });
  return out;
}

// The dictionary takes its own reference to the value, so callers can pass a temporary and let it
// go.
void set_item(const PyRef& dict, const char* key, const PyRef& value) {
  check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}

}  // namespace

// Returns None for a problem that passes and the message as a string for one that does not, where
// solve raises that same message. Arguments that cannot be converted still raise here.
PyObject* check_problem(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<4>(kCheck, args, kwargs);
    const SpaceND& space = convert_argument("space", given[0].get(), space_of);
    const ClusteringProblem problem = convert_problem(given);
    const std::optional<std::string> message = assert_clustering_problem(space, problem);
    if (!message) return PyRef::borrow(Py_None);
    return own(PyUnicode_FromStringAndSize(message->data(),
                                           static_cast<Py_ssize_t>(message->size())));
  });
}

PyObject* solve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<11>(kSolve, args, kwargs);
    const SpaceND& space = convert_argument("space", given[0].get(), space_of);
    const ClusteringProblem problem = convert_problem(given);
    OptionalParameters options;
    // Slot 4 is thread_count; this run needs at least 2 threads, while private_assignment accepts
    // 1.
    options.thread_count = convert_thread_count(given[4], 2);
    options.verbose = convert_or("verbose", given[5], std::uint8_t{0}, to_u8);
    options.phase_2_rerun = convert_or("phase_2_rerun", given[6], true, to_flag);
    options.phase_5_gonzalez = convert_or("phase_5_gonzalez", given[7], false, to_flag);
    options.start_point = convert_or("start_point", given[8], std::uint64_t{0}, to_count);
    const Callbacks callbacks{callable_or_null("log", given[9]),
                              callable_or_null("progress", given[10])};
    if (*options.verbose > 2) {
      raise_problem("verbose must be 0, 1 or 2, got " + std::to_string(*options.verbose));
    }
    // An index equal to n is already out of range. For an empty space even the default 0 stops
    // here, ahead of the problem check.
    if (*options.start_point >= space.size()) {
      raise_problem("start_point " + std::to_string(*options.start_point) +
                    " is not a point index below n = " + std::to_string(space.size()));
    }
    if (const auto message = assert_clustering_problem(space, problem)) raise_problem(*message);

    // Filled inside the lambda and read after it, so the dereference below relies on the run
    // having completed. Python arguments are converted before the run and the dictionary is built
    // after it, which keeps Python objects out of the lambda's own code.
    std::optional<SolveResult> result;
    run_released(callbacks, [&] {
      result = compute_privacy_preserving_representative_k_center(space, problem, options);
    });

    // A reference into result, which must stay alive until the arrays below have been copied out.
    const Clustering& clustering = result->clustering;
    PyRef dict = own(PyDict_New());
    const std::size_t m = clustering.centers.size();
    set_item(dict, "centers",
             int64_array<std::uint64_t>(m, [&](std::size_t j) { return clustering.centers[j]; }));
    const Assignment assignment = assignment_arrays(clustering);
    set_item(dict, "center_of", assignment.center_of);
    set_item(dict, "labels", assignment.labels);
    set_item(dict, "radius", float_to_py(static_cast<double>(clustering.radius)));
    set_item(dict, "running_time", float_to_py(result->running_time));
    return dict;
  });
}

// Keeps the given centers as input and returns the pair (center_of, radius), with center_of
// holding point indices, not positions.
PyObject* private_assignment(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<6>(kPrivate, args, kwargs);
    const SpaceND& space = convert_argument("space", given[0].get(), space_of);
    const Centers centers{convert_argument("centers", given[1].get(), to_counts)};
    const std::uint64_t privacy_bound =
        convert_argument("privacy_bound", given[2].get(), to_count);
    const std::size_t threads = convert_thread_count(given[3], 1);
    const Callbacks callbacks{callable_or_null("log", given[4]),
                              callable_or_null("progress", given[5])};
    if (centers.empty()) raise_problem("there need to be at least one center");
    // Centers are point indices, so with n = 5 the largest accepted value is 4. The first one out
    // of range is named in the error.
    for (const std::uint64_t c : centers) {
      if (c >= space.size()) {
        raise_problem("center " + std::to_string(c) + " is not a point index below n = " +
                      std::to_string(space.size()));
      }
    }
    if (const auto message = assert_enough_points(space.size(), centers.size(), privacy_bound)) {
      raise_problem(*message);
    }

    std::optional<Clustering> last;
    run_released(callbacks, [&] {
      report_progress(0, 1, "private assignment");
      last = make_private_last(space, privacy_bound, centers, threads);
    });
    PyRef radius = float_to_py(static_cast<double>(last->radius));
    const Assignment assignment = assignment_arrays(*last);
    // PyTuple_Pack adds its own references, so the local owners can release theirs on return.
    return own(PyTuple_Pack(2, assignment.center_of.get(), radius.get()));
  });
}

}  // namespace lomvar::ml
