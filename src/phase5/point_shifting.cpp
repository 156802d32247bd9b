/*
 * Moves each center's remainder modulo the privacy bound to its tree parent, taking the centers in
 * reverse of build_bfs_stack's order so that a parent's own remainder is computed after its
 * children's have been added to its load.
 */
#include "phase5/point_shifting.hpp"

#include <vector>

#include "phase5/assignment.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {

void point_shifting(const SpaceND& space, std::uint64_t privacy_bound, Clustering& clustering,
                    const RootedSpanningTree& tree, float radius) {
  const std::uint64_t L = privacy_bound;
  std::vector<std::uint64_t> load = clustering.sizes;
  const std::vector<std::size_t> order = build_bfs_stack(tree, radius);
  if (L == 0) return;

  std::vector<PointCenterLink> links;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    check_stop();
    const std::size_t v = *it;
    const std::optional<std::size_t> parent = get_parent(tree, v, radius);
    // With L = 5, a child of load 7 passes 2 on; a parent of load 4 then holds 6 and, if it has a
    // parent itself, passes 1 on.
    const std::uint64_t excess = checked_at(load, v) % L;
    if (excess == 0 || !parent) continue;
    const std::size_t p = *parent;

    const std::vector<Point> cluster = clustering.get_cluster(v, space);
    links.clear();
    if (!cluster.empty()) {
      const Point target = clustering.centers.get(p, space);
      for (const Point q : cluster) links.push_back(PointCenterLink{q, p, space.dist(q, target)});
    }
    keep_smallest(links, excess);
    for (const PointCenterLink& link : links) clustering.assign(link.point, p, space);

    checked_at(load, p) += excess;
    load[v] -= excess;
  }
}

}  // namespace lomvar
