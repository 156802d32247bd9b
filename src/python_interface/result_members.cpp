// The kept result: the properties centers, cluster_labels, assignment,
// number_of_centers, radius and running_time, and save_clustering_to_file. None of
// them changes the model.
#include <array>

#include "clustering/centers.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/members.hpp"
#include "python_interface/messages.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

constexpr std::array kSaveParams{Param{"file_path", ParamKind::required}};
constexpr Signature kSave{"Lomvar.save_clustering_to_file()", kSaveParams};

// One entry per point: `value(center position)` for an assigned point, None otherwise.
template <class Value>
PyRef per_point(const Clustering& clustering, Value&& value) {
  PyRef list = new_list(clustering.center_of.size());
  for (std::size_t p = 0; p < clustering.center_of.size(); ++p) {
    const std::uint64_t j = clustering.center_of[p];
    set_list_item(list, p, j == kUnassigned ? none() : value(j));
  }
  return list;
}

}  // namespace

PyRef get_centers(const Model& model) {
  const Clustering& clustering = model.require_clustering();
  const std::vector<Point> points = clustering.centers.get_all(model.require_space());
  PyRef list = new_list(points.size());
  for (std::size_t j = 0; j < points.size(); ++j) {
    set_list_item(list, j, count_to_py(points[j].idx));
  }
  return list;
}

PyRef get_cluster_labels(const Model& model) {
  return per_point(model.require_clustering(), [](std::uint64_t j) { return count_to_py(j); });
}

PyRef get_assignment(const Model& model) {
  const Clustering& clustering = model.require_clustering();
  const std::vector<Point> points = clustering.centers.get_all(model.require_space());
  return per_point(clustering,
                   [&](std::uint64_t j) { return count_to_py(checked_at(points, j).idx); });
}

PyRef get_number_of_centers(const Model& model) {
  return count_to_py(model.require_clustering().number_of_centers());
}

PyRef get_radius(const Model& model) {
  return float_to_py(model.require_clustering().get_radius());
}

PyRef get_running_time(const Model& model) {
  if (!model.running_time) raise_user_error(UserError::clustering_missing, messages::kNoClustering);
  return float_to_py(*model.running_time);
}

// The file is written without the interpreter lock: a FIFO waits for its reader, a pipe
// for room, and the interpreter keeps running meanwhile (other threads only read the model,
// which stays borrowed). A signal that interrupts the wait runs the interpreter's handlers,
// as Python's own file functions do: when one raises (KeyboardInterrupt for Ctrl-C), the
// write ends and that exception leaves the member.
PyRef save_clustering_to_file(const Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<1>(kSave, args, kwargs);
  const std::string path = convert_argument("file_path", given[0].get(), to_path);
  const Clustering& clustering = model.require_clustering();
  bool raised = false;
  PyThreadState* state = PyEval_SaveThread();
  try {
    clustering.save_to_file(path, [&] {
      PyEval_RestoreThread(state);
      raised = PyErr_CheckSignals() != 0;
      state = PyEval_SaveThread();
      return raised;
    });
  } catch (...) {
    PyEval_RestoreThread(state);
    if (raised) throw_python_error();
    throw;
  }
  PyEval_RestoreThread(state);
  return none();
}

}  // namespace lomvar
