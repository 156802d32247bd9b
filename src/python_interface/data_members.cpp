// The points: insert, load_space_from_file and the properties data and colors.
//
// A new space is built completely before it replaces the old one, so a failure while
// converting, checking or reading leaves the model as it was.
#include <array>

#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/members.hpp"

namespace lomvar {
namespace {

// The order here fixes the indexes insert reads: given[0] is data and given[1] is colors.
constexpr std::array kInsertParams{
    Param{"data", ParamKind::required},
    Param{"colors", ParamKind::required},
};
constexpr Signature kInsert{"Lomvar.insert()", kInsertParams};

// Three entries, matching parse_arguments<3>; the two keyword-only ones are optional and get their
// defaults in load_space_from_file.
constexpr std::array kLoadParams{
    Param{"file_path", ParamKind::required},
    Param{"expected", ParamKind::keyword_only},
    Param{"verbose", ParamKind::keyword_only},
};
constexpr Signature kLoad{"Lomvar.load_space_from_file()", kLoadParams};

}  // namespace

// Data is converted first, so when both arguments are bad the error concerns data.
PointsInput convert_points(PyObject* data, PyObject* colors) {
  PointsInput input;
  input.rows = convert_argument("data", data, to_point_rows);
  input.colors = convert_argument("colors", colors, to_counts);
  return input;
}

PyRef insert(Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<2>(kInsert, args, kwargs);
  // Conversion can run Python code and throw, so it is finished before the model is touched; the
  // vectors are then moved into the new space.
  PointsInput input = convert_points(given[0].get(), given[1].get());
  model.replace_space(SpaceND::by_ndpoints(std::move(input.rows), std::move(input.colors)));
  return none();
}

PyRef load_space_from_file(Model& model, PyObject* args, PyObject* kwargs) {
  const auto given = parse_arguments<3>(kLoad, args, kwargs);
  const std::string path = convert_argument("file_path", given[0].get(), to_path);
  const std::uint64_t expected = convert_or("expected", given[1], std::uint64_t{1000}, to_count);
  // Values above 255 are refused by to_u8; the rest is reduced to off for 0 and on for anything
  // else.
  const std::uint8_t verbose = convert_or("verbose", given[2], std::uint8_t{1}, to_u8);
  model.replace_space(SpaceND::by_file(path, expected, verbose != 0));
  return none();
}

// Builds a fresh list of lists on each call, so edits made by the caller do not reach the space.
PyRef get_data(const Model& model) {
  const SpaceND& space = model.require_space();
  PyRef rows = new_list(space.size());
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    const auto coordinates = space.row(Point{p});
    PyRef row = new_list(coordinates.size());
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
      // Single-precision coordinates are widened to Python floats, so 0.1 rounded on input reads
      // back as 0.10000000149011612.
      set_list_item(row, i, float_to_py(coordinates[i]));
    }
    set_list_item(rows, p, std::move(row));
  }
  return rows;
}

PyRef get_colors(const Model& model) {
  const SpaceND& space = model.require_space();
  PyRef colors = new_list(space.size());
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    // The list owns the item afterwards, since set_list_item releases the reference to it.
    set_list_item(colors, p, count_to_py(space.color(Point{p})));
  }
  return colors;
}

}  // namespace lomvar
