#include "phase5/spreading.hpp"

#include <cstdint>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

// The quota of every color among one old cluster's phase-4 centers. Slot `none()` stands
// for every other color and stays 0, so a lookup needs no branch.
struct Quota {
  std::vector<std::uint64_t> colors;  // distinct candidate colors, first seen first
  std::vector<std::uint64_t> left;    // per slot: picks still to make; last slot 0

  std::size_t none() const { return colors.size(); }

  std::size_t slot_of(std::uint64_t color) const {
    for (std::size_t s = 0; s < colors.size(); ++s) {
      if (colors[s] == color) return s;
    }
    return none();
  }
};

}  // namespace

NewCenters spread_centers_within_cluster(const SpaceND& space, const Clustering& clustering,
                                         const NewCenters& new_centers) {
  const std::size_t m = clustering.number_of_centers();
  const std::uint64_t n = space.size();
  const std::vector<std::vector<std::uint64_t>>& lists = new_centers.centers_in_cluster;

  NewCenters out;
  out.forrest_radius = new_centers.forrest_radius;
  out.assignment_radius = new_centers.assignment_radius;
  out.centers_in_cluster.reserve(m);

  // taken[q] = 1: q is a center of this candidate already and may not be picked later.
  // Cluster e's own phase-4 centers are released while e is spread.
  std::vector<std::uint8_t> taken(n, 0);
  auto mark = [&](const std::vector<std::uint64_t>& list, std::uint8_t value) {
    for (const std::uint64_t position : list) {
      const std::uint64_t idx = checked_at(new_centers.centers.indices, position);
      if (idx < n) taken[idx] = value;
    }
  };
  for (std::size_t e = 0; e < m && e < lists.size(); ++e) mark(lists[e], 1);

  Quota quota;
  std::vector<Point> cand;
  std::vector<std::size_t> cand_slot;
  std::vector<Point> picks;
  std::vector<float> minimum;
  std::vector<std::size_t> slot;

  for (std::size_t e = 0; e < m; ++e) {
    const std::vector<Point> cluster = clustering.get_cluster(e, space);
    const std::vector<std::uint64_t>& list = checked_at(lists, e);
    cand.clear();
    for (const std::uint64_t position : list) cand.push_back(new_centers.centers.get(position, space));
    if (cand.empty()) {
      fail("Old center " + std::to_string(e) + " has no new center to spread.");
    }
    mark(list, 0);

    quota.colors.clear();
    quota.left.clear();
    cand_slot.clear();
    for (const Point c : cand) {
      std::size_t s = quota.slot_of(space.color(c));
      if (s == quota.none()) {
        quota.colors.push_back(space.color(c));
        quota.left.push_back(0);
      }
      ++quota.left[s];
      cand_slot.push_back(s);
    }
    quota.left.push_back(0);  // the slot of every other color

    // First pick: the candidate nearest to the old center; the first wins ties.
    const Point old_center = clustering.centers.get(e, space);
    std::size_t first = 0;
    float nearest = kMaxF32;
    for (std::size_t t = 0; t < cand.size(); ++t) {
      const float d = space.dist(cand[t], old_center);
      if (d < nearest) {
        nearest = d;
        first = t;
      }
    }
    picks.clear();
    picks.push_back(cand[first]);
    --quota.left[cand_slot[first]];
    taken[cand[first].idx] = 1;

    minimum.assign(cluster.size(), kMaxF32);
    slot.resize(cluster.size());
    for (std::size_t t = 0; t < cluster.size(); ++t) slot[t] = quota.slot_of(space.color(cluster[t]));

    while (picks.size() < cand.size()) {
      const Point last = picks.back();
      float best_value = kMinF32;
      std::size_t best = cluster.size();
      // Farthest from the picks among the eligible points; the earlier point wins ties.
      for (std::size_t t = 0; t < cluster.size(); ++t) {
        const float d = space.dist(cluster[t], last);
        if (d < minimum[t]) minimum[t] = d;
        if (minimum[t] > best_value && quota.left[slot[t]] != 0 && !taken[cluster[t].idx]) {
          best = t;
          best_value = minimum[t];
        }
      }
      Point pick;
      std::size_t pick_slot = 0;
      if (best < cluster.size()) {
        pick = cluster[best];
        pick_slot = slot[best];
      } else {
        std::size_t fallback = cand.size();
        for (std::size_t t = 0; t < cand.size(); ++t) {
          const float d = space.dist_set(cand[t], picks);
          if (d > best_value && quota.left[cand_slot[t]] != 0 && !taken[cand[t].idx]) {
            fallback = t;
            best_value = d;
          }
        }
        if (fallback == cand.size()) {
          fail("No point of old cluster " + std::to_string(e) +
               " is eligible as its next spread center.");
        }
        pick = cand[fallback];
        pick_slot = cand_slot[fallback];
      }
      picks.push_back(pick);
      --quota.left[pick_slot];
      taken[pick.idx] = 1;
    }

    const std::uint64_t start = out.centers.size();
    std::vector<std::uint64_t> positions;
    positions.reserve(picks.size());
    for (std::size_t t = 0; t < picks.size(); ++t) {
      out.centers.push_back(picks[t].idx);
      positions.push_back(start + t);
    }
    out.centers_in_cluster.push_back(std::move(positions));
    mark(list, 1);
  }
  return out;
}

}  // namespace lomvar
