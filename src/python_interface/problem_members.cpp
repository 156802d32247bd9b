// The problem statement: the constructor's arguments, set_problem_parameters and the
// properties k, privacy_bound and rep_intervals.
//
// A whole new statement is validated before it replaces the old one; a single field
// assigned through a property is stored unchecked (the solver validates the statement
// it is given). Any change of the statement drops the result computed for the old one.
#include <array>

#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/members.hpp"

namespace lomvar {
namespace {

constexpr std::array kConstructorParams{
    Param{"k", ParamKind::required},
    Param{"privacy_bound", ParamKind::optional},
    Param{"rep_intervals", ParamKind::optional},
};
constexpr Signature kConstructor{"Lomvar.__new__()", kConstructorParams};

constexpr std::array kSetProblemParams{
    Param{"k", ParamKind::required},
    Param{"privacy_bound", ParamKind::required},
    Param{"rep_intervals", ParamKind::required},
};
constexpr Signature kSetProblem{"Lomvar.set_problem_parameters()", kSetProblemParams};

// Parses and converts (k, privacy_bound, rep_intervals) in parameter order and
// validates the statement; an invalid one is InvalidClusteringProblemError.
ClusteringProblem valid_problem(const Signature& signature, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<3>(signature, args, kwargs);
  ClusteringProblem problem;
  problem.k = convert_argument("k", given[0].get(), to_count);
  problem.privacy_bound = convert_or("privacy_bound", given[1], std::uint64_t{1}, to_count);
  problem.rep_intervals =
      convert_or("rep_intervals", given[2], std::vector<RepInterval>{}, to_rep_intervals);
  if (auto message = assert_problem_parameters(problem)) {
    raise_user_error(UserError::invalid_clustering_problem, *message);
  }
  return problem;
}

}  // namespace

ClusteringProblem constructor_problem(PyObject* args, PyObject* kwargs) {
  return valid_problem(kConstructor, args, kwargs);
}

PyRef set_problem_parameters(Model& model, PyObject* args, PyObject* kwargs) {
  model.problem = valid_problem(kSetProblem, args, kwargs);
  model.clear_result();
  return none();
}

PyRef get_k(const Model& model) { return count_to_py(model.problem.k); }

void set_k(Model& model, PyObject* value) {
  model.problem.k = convert_argument("k", value, to_count);
  model.clear_result();
}

PyRef get_privacy_bound(const Model& model) { return count_to_py(model.problem.privacy_bound); }

void set_privacy_bound(Model& model, PyObject* value) {
  model.problem.privacy_bound = convert_argument("privacy_bound", value, to_count);
  model.clear_result();
}

PyRef get_rep_intervals(const Model& model) {
  const auto& intervals = model.problem.rep_intervals;
  PyRef list = new_list(intervals.size());
  for (std::size_t c = 0; c < intervals.size(); ++c) {
    PyRef lower = count_to_py(intervals[c].lower);
    PyRef upper = count_to_py(intervals[c].upper);
    PyRef pair = own(PyTuple_Pack(2, lower.get(), upper.get()));
    set_list_item(list, c, std::move(pair));
  }
  return list;
}

void set_rep_intervals(Model& model, PyObject* value) {
  model.problem.rep_intervals = convert_argument("rep_intervals", value, to_rep_intervals);
  model.clear_result();
}

}  // namespace lomvar
