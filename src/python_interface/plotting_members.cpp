// plot2d: the current clustering drawn in the plane by a fixed matplotlib script.
//
// The model is read into seven plain lists, which the script finds as its local
// variables; its globals are those of the interpreter's main module. A Python failure
// from then on (matplotlib missing, an unassigned point, a plotting error) ends the
// call as an internal error that names the exception; the Python exception itself is
// cleared.
#include <array>
#include <string>

#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/members.hpp"
#include "python_interface/messages.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

constexpr std::array kPlotParams{
    Param{"x_dim", ParamKind::keyword_only},
    Param{"y_dim", ParamKind::keyword_only},
};
constexpr Signature kPlot{"Lomvar.plot2d()", kPlotParams};

// "{type name}: {text}" of the set Python exception, which is cleared.
std::string take_python_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const PyRef owned_type = PyRef::steal(type);
  const PyRef owned_value = PyRef::steal(value);
  const PyRef owned_traceback = PyRef::steal(traceback);
  std::string text(messages::kUnknownPythonError);
  try {
    if (owned_type) {
      text = text_of_str(own(PyType_GetName(reinterpret_cast<PyTypeObject*>(type))).get());
    }
    if (owned_value) {
      const std::string detail = text_of_str(own(PyObject_Str(owned_value.get())).get());
      if (!detail.empty()) text += ": " + detail;
    }
  } catch (const PythonError&) {
    PyErr_Clear();
  }
  return text;
}

PyRef str_to_py(std::string_view text) {
  return own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The seven variables of the script, in the order they are set.
struct PlotLists {
  PyRef x, y, colors, x_centers, y_centers, colors_centers, cluster_labels;
};

PlotLists plot_lists(const Model& model, const SpaceND& space, std::uint64_t x_dim,
                     std::uint64_t y_dim) {
  std::array<PyRef, std::size(messages::kPlotColorNames)> names;
  for (std::size_t c = 0; c < names.size(); ++c) {
    names[c] = str_to_py(messages::kPlotColorNames[c]);
  }
  auto name_of = [&](std::uint64_t p) {
    return PyRef::borrow(names[space.color(Point{p}) % names.size()].get());
  };

  PlotLists lists;
  const std::uint64_t n = space.size();
  lists.x = new_list(n);
  lists.y = new_list(n);
  lists.colors = new_list(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    const auto row = space.row(Point{p});
    set_list_item(lists.x, p, float_to_py(row[x_dim]));
    set_list_item(lists.y, p, float_to_py(row[y_dim]));
    set_list_item(lists.colors, p, name_of(p));
  }
  const std::vector<Point> centers = model.require_clustering().centers.get_all(space);
  lists.x_centers = new_list(centers.size());
  lists.y_centers = new_list(centers.size());
  lists.colors_centers = new_list(centers.size());
  for (std::size_t j = 0; j < centers.size(); ++j) {
    const auto row = space.row(centers[j]);
    set_list_item(lists.x_centers, j, float_to_py(row[x_dim]));
    set_list_item(lists.y_centers, j, float_to_py(row[y_dim]));
    set_list_item(lists.colors_centers, j, name_of(centers[j].idx));
  }
  lists.cluster_labels = get_assignment(model);
  return lists;
}

void run_script(const PlotLists& lists) {
  PyRef locals = own(PyDict_New());
  const std::pair<const char*, const PyRef*> variables[] = {
      {"x", &lists.x},
      {"y", &lists.y},
      {"colors", &lists.colors},
      {"x_centers", &lists.x_centers},
      {"y_centers", &lists.y_centers},
      {"colors_centers", &lists.colors_centers},
      {"cluster_labels", &lists.cluster_labels},
  };
  for (const auto& [name, value] : variables) {
    check_status(PyDict_SetItemString(locals.get(), name, value->get()));
  }
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (main_module == nullptr) throw_python_error();
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  if (globals == nullptr) throw_python_error();
  const std::string script(messages::kPlotScript);
  const std::string file_name(messages::kPlotFileName);
  PyRef code = own(Py_CompileString(script.c_str(), file_name.c_str(), Py_file_input));
  own(PyEval_EvalCode(code.get(), globals, locals.get()));
}

}  // namespace

PyRef plot2d(const Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<2>(kPlot, args, kwargs);
  const std::uint64_t x_dim = convert_or("x_dim", given[0], std::uint64_t{0}, to_count);
  const std::uint64_t y_dim = convert_or("y_dim", given[1], std::uint64_t{1}, to_count);
  model.require_clustering();
  const SpaceND& space = model.require_space();
  if (x_dim >= space.dim || y_dim >= space.dim) {
    raise_user_error(UserError::dimension_mismatch, messages::kDimensionMismatch);
  }
  try {
    run_script(plot_lists(model, space, x_dim, y_dim));
  } catch (const PythonError&) {
    fail(take_python_exception());
  }
  return none();
}

}  // namespace lomvar
