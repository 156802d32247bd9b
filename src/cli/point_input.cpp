/*
 * Reads a point file for the command line and turns whatever is wrong with it into one message
 * naming the file and line. read_cli_points drives the rest: the reader fills a failure record
 * before it throws, point_file_message words that record, and a successfully read space still has
 * to pass coordinate_problem. Positions travel as the number of points read before, counted from
 * 0, and become line numbers only through file_line.
 */
#include "cli/point_input.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <limits>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "utilities/error.hpp"
#include "utilities/format.hpp"

namespace lomvar {
namespace {

constexpr double kF32Max = std::numeric_limits<float>::max();
constexpr double kF32Epsilon = std::numeric_limits<float>::epsilon();

// Field `index` of a line split at every comma; the last one for `index` past the end.
std::string_view field_of(std::string_view line, std::uint64_t index) {
  // Each round drops one leading field: for index 1, "4,5,9" becomes "5,9" and the final cut at
  // the next comma gives "5".
  for (std::uint64_t i = 0; i < index; ++i) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return line.substr(0, line.find(','));
}

std::string_view last_field_of(std::string_view line) {
  const std::size_t comma = line.rfind(',');
  return comma == std::string_view::npos ? line : line.substr(comma + 1);
}

// Only spaces and tabs count as blanks, so a field ending in a carriage return gets no hint about
// spaces.
bool has_blank_edge(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                           text.back() == '\t');
}

// The file's line of the point read after `points` others.
std::uint64_t file_line(std::uint64_t points, bool header) { return points + 1 + (header ? 1 : 0); }

std::string where(const std::string& shown, std::uint64_t points, bool header) {
  return shown + ", line " + std::to_string(file_line(points, header)) + ": ";
}

// The likely fix for a field that is no number.
std::string hint_for(std::string_view field, std::uint64_t points, bool header) {
  // Blanks are tested first, so a first line such as "1, 2,0" gets the hint about spaces and not
  // the one about a header row.
  if (has_blank_edge(field)) return " (fields are separated by commas alone: remove the spaces)";
  if (points == 0 && !header) return " (if the first line is a header row, pass --header)";
  return "";
}

std::string value_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return format_f32(value);
}

}  // namespace

std::string point_file_message(const std::string& shown, const PointFileFailure& failure,
                               bool header, const std::string& reader_message) {
  using Kind = PointFileFailure::Kind;
  const std::string at = where(shown, failure.line, header);
  switch (failure.kind) {
    // There is no line to point at here, so the message leaves out the position.
    case Kind::empty:
      return shown + " holds no points" + (header ? " after its header row" : "") +
             " (one point per line: comma-separated coordinates, then the color label)";
    case Kind::too_long:
      return at + "longer than " + std::to_string(kMaxLineBytes) +
             " bytes, the longest line accepted (a point file holds one point per line)";
    case Kind::utf8:
      return at + "not valid UTF-8 text";
    case Kind::entries:
      if (failure.text.empty()) return at + "the line is blank (remove blank lines)";
      // Both counts cover coordinates only; adding 1 includes the color label, so 2 expected
      // coordinates read as 3 fields.
      return at + std::to_string(failure.found + 1) + " fields, but the lines before have " +
             std::to_string(failure.expected + 1) +
             " (every line holds the same number of coordinates, then the color label)";
    case Kind::coordinate: {
      const std::string_view field = field_of(failure.text, failure.field);
      return at + "field " + std::to_string(failure.field + 1) + " is not a number: " +
             single_quoted(field) + hint_for(field, failure.line, header);
    }
    case Kind::label: {
      const std::string_view field = last_field_of(failure.text);
      return at + "the color label (the last field) must be an unsigned integer, got " +
             single_quoted(field) + hint_for(field, failure.line, header);
    }
    // The reader left no details, so its own text is used below, with the file name put in front.
    case Kind::none:
      break;
  }
  // This must match the start of the reader's message exactly; otherwise the general form at the
  // end is used.
  constexpr std::string_view kOpen = "Cannot open file to read ndpoints.: ";
  if (reader_message.starts_with(kOpen)) {
    return "cannot read " + shown + ": " + reader_message.substr(kOpen.size());
  }
  return shown + ": " + reader_message;
}

// The finiteness pass has to finish first: a NaN makes every comparison false, so the search for
// extremes below would overlook it.
std::string coordinate_problem(const std::string& shown, const SpaceND& space, bool header) {
  const std::uint64_t n = space.size();
  const std::uint64_t d = space.dim;
  if (d == 0) return "";
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < d; ++j) {
      const float value = space.values[i * d + j];
      if (!std::isfinite(value)) {
        return where(shown, i, header) + "coordinate " + std::to_string(j + 1) + " is " +
               value_text(value) +
               " (read as single precision); every coordinate must be a finite number of "
               "magnitude below 3.4e38";
      }
    }
  }
  // The engine sums squared coordinate differences in single precision; no pair differs
  // by more than a coordinate's range, so the squared diagonal of the bounding box bounds
  // every square, the factor covering the roundings of the d additions.
  std::vector<std::uint64_t> low(d, 0), high(d, 0);
  // Point 0 is the starting extreme of each coordinate, and the strict comparisons keep the
  // earliest line on ties.
  for (std::uint64_t i = 1; i < n; ++i) {
    for (std::uint64_t j = 0; j < d; ++j) {
      const float value = space.values[i * d + j];
      if (value < space.values[low[j] * d + j]) low[j] = i;
      if (value > space.values[high[j] * d + j]) high[j] = i;
    }
  }
  // Double precision is needed here, since the square of a large single-precision range would
  // overflow a float.
  double squares = 0;
  std::uint64_t widest = 0;
  double widest_range = -1;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double range = static_cast<double>(space.values[high[j] * d + j]) -
                         static_cast<double>(space.values[low[j] * d + j]);
    squares += range * range;
    if (range > widest_range) {
      widest_range = range;
      widest = j;
    }
  }
  // The box can be larger than the distance of any actual pair, so the test may refuse points that
  // would just fit. For (0,0) and (3e19,0) the sum is 9e38, above about 3.4e38, and is refused;
  // with 1e19 it is 1e38 and passes.
  if (squares * (1.0 + static_cast<double>(d + 3) * kF32Epsilon) <= kF32Max) return "";
  char figures[64];
  std::snprintf(figures, sizeof figures, "%.3g", std::sqrt(squares));
  char bound[64];
  std::snprintf(bound, sizeof bound, "%.3g", std::sqrt(kF32Max));
  return shown + ": the points lie too far apart: the diagonal of their bounding box is " +
         figures + " (widest in coordinate " + std::to_string(widest + 1) + ", from line " +
         std::to_string(file_line(low[widest], header)) + " to line " +
         std::to_string(file_line(high[widest], header)) +
         "), but distances are squared in single precision and must stay below " + bound +
         " (scale the coordinates down)";
}

SpaceND read_cli_points(const std::string& points, bool header, bool verbose) {
  const bool standard_input = points == kStandardStream;
  const std::string path = standard_input ? "/dev/stdin" : points;
  const std::string shown = standard_input ? "standard input" : points;
  PointFileFailure failure;
  PointFileReading reading;
  reading.header = header;
  // The reader writes through this pointer, so the record is declared outside the try block to be
  // readable in the handler.
  reading.failure = &failure;
  std::optional<SpaceND> space;
  try {
    space = read_point_file(path, 1000, verbose, reading);
  } catch (const InternalError& error) {
    fail(point_file_message(shown, failure, header, error.message()));
  }
  if (const std::string problem = coordinate_problem(shown, *space, header); !problem.empty()) {
    fail(problem);
  }
  // Dereferencing the optional does not name a local variable, so without the move the whole space
  // would be copied.
  return std::move(*space);
}

}  // namespace lomvar
