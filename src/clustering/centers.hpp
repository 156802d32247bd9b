// An ordered list of center points.
//
// Inside the phases a center is named by its position j in such a list (0..m-1), never
// by its point index; the point of position j is `get(j, space)`. The same point may
// stand at several positions; nothing here removes duplicates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "space/space.hpp"

namespace lomvar {

struct Centers {
  std::vector<std::uint64_t> indices;  // point index of every position

  std::size_t size() const { return indices.size(); }
  bool empty() const { return indices.empty(); }
  std::uint64_t operator[](std::size_t j) const { return indices[j]; }
  auto begin() const { return indices.begin(); }
  auto end() const { return indices.end(); }
  void push_back(std::uint64_t idx) { indices.push_back(idx); }

  // The point of position j; fails with "Error: Center is not a point of the current
  // space." when its index is outside the space (a position ≥ m is an index error).
  Point get(std::size_t j, const SpaceND& space) const;

  // The points of all positions in order; fails with "Error: Some center is not a point
  // of the current space." when one index is outside the space.
  std::vector<Point> get_all(const SpaceND& space) const;
};

// The indices in order separated by ", " ("4, 17, 2"); empty for no centers.
std::string to_string(const Centers& centers);

}  // namespace lomvar
