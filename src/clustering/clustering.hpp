// A set of centers with an assignment of points to them and the resulting radius.
//
// Invariants: `center_of` has one entry per point of the space the clustering was built
// for, each a position below m or kUnassigned; `clusters` and `sizes` have m entries;
// sizes[j] is the number of points whose center_of is j; every point assigned to j is
// listed in clusters[j]. A list of `clusters` may also hold stale entries (points since
// moved elsewhere) and repeated entries; readers go through `get_cluster`, which filters
// by `center_of`. `radius` bounds every assigned point's distance to its center from
// above and is exact while `radius_up_to_date` holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "clustering/centers.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// The entry of `center_of` for a point without a center.
inline constexpr std::uint64_t kUnassigned = std::numeric_limits<std::uint64_t>::max();

struct Clustering {
  Centers centers;
  std::vector<std::uint64_t> center_of;           // per point: position or kUnassigned
  std::vector<std::vector<std::uint64_t>> clusters;  // per position: point indices
  std::vector<std::uint64_t> sizes;               // per position: assigned points
  float radius = kMinF32;
  bool radius_up_to_date = true;

  // Takes over `centers` and `center_of` and derives clusters, sizes and radius. With a
  // pool, by ranges of points on it; the result is the same. Fails with an equality
  // assertion when center_of does not have one entry per point.
  static Clustering make(Centers centers, std::vector<std::uint64_t> center_of,
                         const SpaceND& space, ThreadPool* pool = nullptr);

  std::size_t number_of_centers() const { return centers.size(); }

  // Assigns point p to position j, moving it when it had another center. Moving away the
  // point that may have defined the radius marks the radius outdated.
  void assign(Point p, std::size_t j, const SpaceND& space);

  // Assigns every unassigned point to its nearest center (ties to the lowest position).
  void fill_up(const SpaceND& space);

  // The points now assigned to position center_idx, in the order of clusters[center_idx].
  std::vector<Point> get_cluster(std::size_t center_idx, const SpaceND& space) const;

  // The radius; prints the outdated-radius warning to standard output when it may be
  // outdated.
  float get_radius() const;

  // Writes the clustering file (see clustering_file.cpp). `interrupted` decides after a
  // signal interrupted a blocking open or write (see write_text_file).
  void save_to_file(const std::string& path,
                    const std::function<bool()>& interrupted = {}) const;
};

// The text of the clustering file: per center position a line "idx:" followed by each
// assigned point index and ",", lines joined by "\n", no line break at the end.
std::string clustering_file_text(const Clustering& clustering);

}  // namespace lomvar
