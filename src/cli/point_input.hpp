// Reading the tool's point file and explaining what is wrong with it.
//
// The engine's reader keeps the texts of the `lomvar` module; the tool says the same in
// words for its users: the file and the line (counted from 1, as editors count, header
// row included), what the line holds, and the likely fix (a header row: --header; spaces
// after commas; a blank line). It also refuses up front what the engine cannot measure:
// a coordinate that is not finite (nan, inf, or beyond the single-precision range), and
// points so far apart that their squared distance overflows single precision. Both would
// otherwise end the run with a text about ordering NaN distances or a radius bound.
#pragma once

#include <string>

#include "space/point_file.hpp"
#include "space/space.hpp"

namespace lomvar {

// "-" names standard input.
inline constexpr const char* kStandardStream = "-";

// Reads `points` ("-": standard input); throws InternalError with the tool's message.
SpaceND read_cli_points(const std::string& points, bool header, bool verbose);

// The tool's message for the reader failure `failure` of the file shown as `shown`.
std::string point_file_message(const std::string& shown, const PointFileFailure& failure,
                               bool header, const std::string& reader_message);

// The problem with coordinates the engine cannot measure, or empty.
std::string coordinate_problem(const std::string& shown, const SpaceND& space, bool header);

}  // namespace lomvar
