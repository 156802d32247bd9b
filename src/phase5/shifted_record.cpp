/*
 * Shifts points between the clusters of a compact record and turns the result back into a full
 * clustering. The moves are first planned from the sizes alone, so a record whose loads divide
 * evenly returns before any distance is computed or list built. Otherwise shift_record carries the
 * moves out in the planned order, rewriting entries and sizes and appending to the arrival lists.
 * expand later combines entries and arrivals, and relies on that append order to list moved points
 * correctly.
 */
#include "phase5/shifted_record.hpp"

#include <string>

#include "phase5/assignment.hpp"
#include "clustering/cluster_lists.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"

namespace lomvar {
namespace {

// One move of point shifting, from `from` to `to`.
struct Move {
  std::size_t from = 0;
  std::size_t to = 0;
  std::uint64_t excess = 0;
};

// The moves the loads ask for, in the order point_shifting makes them.
std::vector<Move> moves_of(std::uint64_t L, std::vector<std::uint64_t> load,
                           const RootedSpanningTree& tree, float radius) {
  const std::vector<std::size_t> order = build_bfs_stack(tree, radius);
  std::vector<Move> moves;
  if (L == 0) return moves;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::size_t v = *it;
    const std::optional<std::size_t> parent = get_parent(tree, v, radius);
    const std::uint64_t excess = checked_at(load, v) % L;
    if (excess == 0 || !parent) continue;
    moves.push_back(Move{v, *parent, excess});
    checked_at(load, *parent) += excess;
    load[v] -= excess;
  }
  return moves;
}

void check_shape(const SpaceND& space, std::size_t entries, std::size_t m, std::size_t sizes) {
  if (entries != space.size()) {
    fail_eq(entries, space.size(), "The assignment center_of must have an entry for each point");
  }
  if (sizes != m) fail_eq(sizes, m, "One size per center is expected");
  // A position shares its 32-bit entry with the flag bits, so it has to fit in the low 30 bits
  // that the mask covers.
  if (m > ShiftedRecord::kPositionMask) {
    fail("A shifted record names at most " + std::to_string(ShiftedRecord::kPositionMask) +
         " centers, not " + std::to_string(m) + ".");
  }
}

// The record's own points of every position in expansion order (private by index, then
// filled by index), back to back: position j owns [start[j], start[j + 1]).
struct OwnPoints {
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> points;
};

// A counting sort by position. Entries at positions 1, 0, 1 with m = 2 give the counts 0, 1, 2
// and, once summed, start = 0, 1, 3: position 0 owns slot 0 and position 1 owns slots 1 and 2.
OwnPoints own_points(const std::vector<std::uint32_t>& entry, std::size_t m) {
  OwnPoints own;
  own.start.assign(m + 1, 0);
  for (const std::uint32_t e : entry) {
    if (e == ShiftedRecord::kNoCenter) continue;
    const std::uint32_t j = e & ShiftedRecord::kPositionMask;
    // The count below writes to start[j + 1] without a check, so a position outside the centers
    // has to stop here.
    if (j >= m) fail_index(m, j);
    ++own.start[j + 1];
  }
  for (std::size_t j = 0; j < m; ++j) own.start[j + 1] += own.start[j];
  own.points.resize(own.start[m]);
  // One write cursor per position, beginning at its first slot; start itself must stay unchanged
  // because it is returned.
  std::vector<std::uint64_t> next(own.start.begin(), own.start.end() - 1);
  // Two passes put the points without kFilledBit before the filled ones, and walking p upwards
  // keeps each group sorted by index.
  for (const bool filled : {false, true}) {
    for (std::size_t p = 0; p < entry.size(); ++p) {
      const std::uint32_t e = entry[p];
      if (e == ShiftedRecord::kNoCenter) continue;
      if (((e & ShiftedRecord::kFilledBit) != 0) != filled) continue;
      own.points[next[e & ShiftedRecord::kPositionMask]++] = static_cast<std::uint32_t>(p);
    }
  }
  return own;
}

}  // namespace

Clustering ShiftedRecord::expand(const SpaceND& space, ThreadPool* pool) const {
  const std::size_t m = centers.size();
  check_shape(space, entry.size(), m, sizes.size());
  // Fails with "Error: Some center is not a point of the current space." as make does.
  centers.get_all(space);
  if (arrivals.size() != m) fail_eq(arrivals.size(), m, "One arrival list per center is expected");
  Clustering c;
  c.centers = centers;
  // Class 0: the record's own private points, class 1: its filled ones; moved points are
  // listed after them, from the arrivals.
  std::vector<std::uint64_t> arriving(m);
  // These counts include points that arrived at j and later moved on, so they can exceed the
  // number finally listed from the arrivals.
  for (std::size_t j = 0; j < m; ++j) arriving[j] = arrivals[j].size();
  build_cluster_lists(
      pool, entry.size(), m, 2,
      [&](std::size_t p) {
        const std::uint32_t e = entry[p];
        if (e == kNoCenter) return ListEntry{};
        const std::uint32_t bits = e & (kMovedBit | kFilledBit);
        // Any entry with kMovedBit gets class 2, which lies outside the two listed classes.
        return ListEntry{e & kPositionMask, bits == 0 ? 0u : bits == kFilledBit ? 1u : 2u};
      },
      &c.center_of, c.clusters, arriving);
  for (std::size_t j = 0; j < m; ++j) {
    for (const std::uint32_t q : arrivals[j]) {
      // Arrival lists are never pruned. A point that went from a to b and then to c stands in the
      // lists of both b and c, and only c, its current center, may list it.
      if (checked_at(c.center_of, q) == j) c.clusters[j].push_back(q);
    }
    if (c.clusters[j].size() != sizes[j]) {
      fail_eq(c.clusters[j].size(), sizes[j], "The size of a cluster must count its points");
    }
  }
  c.sizes = sizes;
  c.radius = kMinF32;
  c.radius_up_to_date = false;
  return c;
}

bool shift_moves_points(std::uint64_t privacy_bound, const std::vector<std::uint64_t>& sizes,
                        const RootedSpanningTree& tree, float radius) {
  return !moves_of(privacy_bound, sizes, tree, radius).empty();
}

// m is read before the record's members are moved out. The plan works on a copy of out.sizes,
// which is still the unshifted state when the moves below start to update it.
ShiftedRecord shift_record(const SpaceND& space, std::uint64_t privacy_bound,
                           CompactClustering record, const RootedSpanningTree& tree, float radius,
                           Gate* gate) {
  const std::size_t m = record.centers.size();
  check_shape(space, record.center_of.size(), m, record.sizes.size());
  ShiftedRecord out;
  out.centers = std::move(record.centers);
  out.entry = std::move(record.center_of);
  out.sizes = std::move(record.sizes);
  out.arrivals.assign(m, {});
  const std::vector<Move> moves = moves_of(privacy_bound, out.sizes, tree, radius);
  if (moves.empty()) return out;
  const GateSlot slot(gate);  // held until the lists below are released

  // The points now at v, in the order of the full clustering's list of v.
  const OwnPoints own = own_points(out.entry, m);
  std::vector<PointCenterLink> links;
  for (const Move& move : moves) {
    const std::size_t v = move.from;
    const std::size_t p = move.to;
    if (v >= m) fail_index(m, v);
    if (p >= m) fail_index(m, p);
    links.clear();
    const Point target = out.centers.get(p, space);
    const auto link = [&](std::uint32_t q) {
      links.push_back(PointCenterLink{Point{q}, p, space.dist(Point{q}, target)});
    };
    // Own points come first and arrivals second, the order in which the full clustering lists
    // them, so keep_smallest is given the same sequence of links as in point_shifting.
    for (std::uint64_t t = own.start[v]; t < own.start[v + 1]; ++t) {
      const std::uint32_t q = own.points[t];
      if ((out.entry[q] & ShiftedRecord::kMovedBit) == 0) link(q);
    }
    for (const std::uint32_t q : out.arrivals[v]) {
      if ((out.entry[q] & ShiftedRecord::kPositionMask) == v) link(q);
    }
    keep_smallest(links, move.excess);
    for (const PointCenterLink& l : links) {
      const auto q = static_cast<std::uint32_t>(l.point.idx);
      // The entry is replaced as a whole, so a filled point loses kFilledBit when it moves; from
      // then on its place in the cluster follows from the arrival list alone.
      out.entry[q] = static_cast<std::uint32_t>(p) | ShiftedRecord::kMovedBit;
      --out.sizes[v];
      ++out.sizes[p];
      out.arrivals[p].push_back(q);
    }
  }
  return out;
}

}  // namespace lomvar
