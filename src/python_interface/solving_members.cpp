// Solving: fit and compute_clustering run the whole pipeline, and
// private_assignment_by_centers runs only the private assignment for given centers.
//
// The computation runs without the interpreter lock and ends early on Ctrl-C with
// KeyboardInterrupt, storing nothing (see run_without_interpreter_lock).
//
// Every member clears the old result before it computes and stores the new one only
// when the computation succeeds, so after a failure the model holds no result (or, for
// compute_clustering failing before it starts, the old one).
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "clustering/centers.hpp"
#include "phase2/make_private.hpp"
#include "problem/problem.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/members.hpp"
#include "python_interface/messages.hpp"
#include "solver/solver.hpp"
#include "utilities/error.hpp"
#include "utilities/format.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "thread counts are passed on as unsigned 64-bit values");

// The run options, keyword-only, in the order convert_options reads them.
constexpr std::array kRunOptionParams{
    Param{"verbose", ParamKind::keyword_only},
    Param{"thread_count", ParamKind::keyword_only},
    Param{"phase_2_rerun", ParamKind::keyword_only},
    Param{"phase_5_gonzalez", ParamKind::keyword_only},
};
constexpr Signature kCompute{"Lomvar.compute_clustering()", kRunOptionParams};

constexpr auto kFitParams = concat_params(
    std::array{Param{"data", ParamKind::required}, Param{"colors", ParamKind::required}},
    kRunOptionParams);
constexpr Signature kFit{"Lomvar.fit()", kFitParams};

constexpr std::array kPrivateParams{
    Param{"centers", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kPrivate{"Lomvar.private_assignment_by_centers()", kPrivateParams};

// The four run options in the order verbose, thread_count, phase_2_rerun,
// phase_5_gonzalez. A thread count of 0 is left absent: the driver then picks one.
OptionalParameters convert_options(std::span<const PyRef> given) {
  OptionalParameters options;
  options.verbose = convert_or("verbose", given[0], std::uint8_t{1}, to_u8);
  const std::uint64_t threads = convert_or("thread_count", given[1], std::uint64_t{0}, to_count);
  if (threads != 0) options.thread_count = static_cast<std::size_t>(threads);
  options.phase_2_rerun = convert_or("phase_2_rerun", given[2], true, to_flag);
  options.phase_5_gonzalez = convert_or("phase_5_gonzalez", given[3], false, to_flag);
  return options;
}

// How often the calling thread takes the interpreter lock back to look for signals while a
// computation runs without it: a Ctrl-C ends the call well within half a second.
constexpr std::chrono::milliseconds kSignalPoll{50};

// Runs `work` with the interpreter lock released, so other Python threads run meanwhile
// and Ctrl-C is noticed. The calling thread polls PyErr_CheckSignals (with the lock
// re-taken); when a handler raises (KeyboardInterrupt for Ctrl-C), the run's stop flag is
// set, every thread of the run is joined and the exception leaves the member as set.
// `work` touches no Python object. The model stays exclusively borrowed meanwhile, so
// another thread using the same instance gets "Already mutably borrowed" instead of a
// race; the log still goes to the process's standard output (no receiver is installed).
void run_without_interpreter_lock(const std::function<void()>& work) {
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  const ScopedRunHooks scope(&hooks);
  PyThreadState* state = PyEval_SaveThread();
  try {
    run_stoppable(
        stop, work,
        [&] {
          PyEval_RestoreThread(state);
          const bool raised = PyErr_CheckSignals() != 0;
          state = PyEval_SaveThread();
          return raised;
        },
        kSignalPoll);
  } catch (const Stopped&) {
    PyEval_RestoreThread(state);
    throw_python_error();
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

void solve(Model& model, const OptionalParameters& options) {
  const SpaceND& space = model.require_space();
  std::optional<SolveResult> result;
  run_without_interpreter_lock([&] {
    result = compute_privacy_preserving_representative_k_center(space, model.problem, options);
  });
  model.store_result(std::move(result->clustering), result->running_time);
}

}  // namespace

PyRef fit(Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<6>(kFit, args, kwargs);
  PointsInput input = convert_points(given[0].get(), given[1].get());
  const OptionalParameters options = convert_options(std::span<const PyRef>(given).subspan(2));
  model.replace_space(SpaceND::by_ndpoints(std::move(input.rows), std::move(input.colors)));
  solve(model, options);
  return none();
}

PyRef compute_clustering(Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<4>(kCompute, args, kwargs);
  const OptionalParameters options = convert_options(given);
  solve(model, options);
  return none();
}

PyRef private_assignment_by_centers(Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<2>(kPrivate, args, kwargs);
  Centers centers{convert_argument("centers", given[0].get(), to_counts)};
  std::uint64_t threads = convert_or("thread_count", given[1], std::uint64_t{0}, to_count);
  if (threads == 0) threads = available_cpus();

  const std::uint64_t m = centers.size();
  model.problem.k = m;
  model.clear_result();
  const SpaceND& space = model.require_space();
  const std::uint64_t privacy_bound = model.problem.privacy_bound;
  if (const auto message = assert_enough_points(space.size(), m, privacy_bound)) {
    raise_user_error(UserError::invalid_clustering_problem, *message);
  }

  const Clock::time_point start = Clock::now();
  std::optional<Clustering> last;
  run_without_interpreter_lock([&] {
    last = make_private_last(space, privacy_bound, centers, static_cast<std::size_t>(threads));
  });
  const Clock::time_point end = Clock::now();
  model.store_result(std::move(*last), to_seconds(elapsed(start, end)));
  return none();
}

}  // namespace lomvar
