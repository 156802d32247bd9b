/*
 * Turns stored center indices into points of a space the caller passes in, and into text. An index
 * the space does not have ends the lookup with an error.
 */
#include "clustering/centers.hpp"

#include "utilities/error.hpp"

namespace lomvar {

Point Centers::get(std::size_t j, const SpaceND& space) const {
  const std::uint64_t idx = checked_at(indices, j);
  const auto point = space.get_point(idx);
  if (!point) fail("Error: Center is not a point of the current space.");
  return *point;
}

// Points come back in the order of the indices; one bad index fails the whole call.
std::vector<Point> Centers::get_all(const SpaceND& space) const {
  std::vector<Point> points;
  points.reserve(indices.size());
  for (const std::uint64_t idx : indices) {
    const auto point = space.get_point(idx);
    if (!point) fail("Error: Some center is not a point of the current space.");
    points.push_back(*point);
  }
  return points;
}

std::string to_string(const Centers& centers) {
  std::string text;
  for (std::size_t j = 0; j < centers.size(); ++j) {
    if (j != 0) text += ", ";
    text += std::to_string(centers[j]);
  }
  return text;
}

}  // namespace lomvar
