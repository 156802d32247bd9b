// The members of Lomvar, grouped by concern; lomvar_type.cpp binds them to names.
//
// Each method body receives the model and the call's positional tuple and keyword dict
// and parses them with its own parameter table; getters receive the model, setters the
// model and the new value. The entry wrappers of model.hpp have already taken the
// borrow. Every body converts all its arguments before it changes the model.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "problem/problem.hpp"
#include "python_interface/model.hpp"
#include "python_interface/py_ref.hpp"

namespace lomvar {

// Problem statement (problem_members.cpp).
ClusteringProblem constructor_problem(PyObject* args, PyObject* kwargs);
PyRef set_problem_parameters(Model& model, PyObject* args, PyObject* kwargs);
PyRef get_k(const Model& model);
void set_k(Model& model, PyObject* value);
PyRef get_privacy_bound(const Model& model);
void set_privacy_bound(Model& model, PyObject* value);
PyRef get_rep_intervals(const Model& model);
void set_rep_intervals(Model& model, PyObject* value);

// Points (data_members.cpp).
PyRef insert(Model& model, PyObject* args, PyObject* kwargs);
PyRef load_space_from_file(Model& model, PyObject* args, PyObject* kwargs);
PyRef get_data(const Model& model);
PyRef get_colors(const Model& model);
// The converted `data` and `colors` arguments of insert and fit; the space is built from
// them once all arguments are converted.
struct PointsInput {
  PointRows rows;
  std::vector<std::uint64_t> colors;
};
PointsInput convert_points(PyObject* data, PyObject* colors);

// Results (result_members.cpp).
PyRef get_centers(const Model& model);
PyRef get_cluster_labels(const Model& model);
PyRef get_assignment(const Model& model);
PyRef get_number_of_centers(const Model& model);
PyRef get_radius(const Model& model);
PyRef get_running_time(const Model& model);
PyRef save_clustering_to_file(const Model& model, PyObject* args, PyObject* kwargs);

// Solving (solving_members.cpp).
PyRef fit(Model& model, PyObject* args, PyObject* kwargs);
PyRef compute_clustering(Model& model, PyObject* args, PyObject* kwargs);
PyRef private_assignment_by_centers(Model& model, PyObject* args, PyObject* kwargs);

// Plotting (plotting_members.cpp).
PyRef plot2d(const Model& model, PyObject* args, PyObject* kwargs);

}  // namespace lomvar
