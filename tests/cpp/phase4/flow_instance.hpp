// A hand-made or random color flow instance for the tests, with an independent plain
// maximum flow and a brute force over edge subsets as references.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "phase4/color_flow/network.hpp"
#include "phase4/neighborhood.hpp"
#include "phase4/shift_centers.hpp"

namespace lomvar::testing {

inline std::uint64_t lower_sum_of(const ClusteringProblem& problem) {
  std::uint64_t sum = 0;
  for (const RepInterval& interval : problem.rep_intervals) sum += interval.lower;
  return sum;
}

// Owns everything the flow input points into, so it is neither copied nor moved.
struct FlowInstance {
  ClusteringProblem problem;
  Neighborhoods neighborhoods;
  OpeningList opening_list;
  std::vector<std::uint64_t> point_indices;
  color_flow::ColorFlowInput input;

  FlowInstance(ClusteringProblem problem_in, Neighborhoods neighborhoods_in,
               std::vector<std::uint64_t> openings, float forrest_radius = 0.0f)
      : problem(std::move(problem_in)),
        neighborhoods(std::move(neighborhoods_in)),
        opening_list{std::move(openings), forrest_radius} {
    const std::uint64_t j = opening_list.openings.size() - 1;
    input = build_color_flow_input(problem, lower_sum_of(problem), j, neighborhoods, point_indices);
    input.opening_list = &opening_list;
  }
  FlowInstance(const FlowInstance&) = delete;
  FlowInstance& operator=(const FlowInstance&) = delete;

  std::uint64_t j() const { return input.j; }
  std::uint64_t target() const { return input.j + 1 + input.lower_sum; }

  // The edges of positions 0..j in ascending order, by value.
  std::vector<ColorEdge> sorted_edges() const {
    std::vector<ColorEdge> edges;
    for (std::uint64_t i = 0; i <= j(); ++i) {
      edges.insert(edges.end(), neighborhoods[i].begin(), neighborhoods[i].end());
    }
    std::sort(edges.begin(), edges.end(), [](const ColorEdge& a, const ColorEdge& b) { return a < b; });
    return edges;
  }

  // The local number of a point index.
  std::uint32_t local(std::uint64_t point) const {
    const auto it = std::find(point_indices.begin(), point_indices.end(), point);
    return static_cast<std::uint32_t>(it - point_indices.begin());
  }
};

// Neighborhood lists from (point, dist) pairs per position and the color of each point.
inline Neighborhoods neighborhoods_of(
    const std::vector<std::vector<std::pair<std::uint32_t, float>>>& per_position,
    const std::vector<std::uint32_t>& colors) {
  Neighborhoods neighborhoods(per_position.size());
  for (std::uint32_t i = 0; i < per_position.size(); ++i) {
    for (const auto& [point, dist] : per_position[i]) {
      neighborhoods[i].push_back({dist, i, point, colors[point]});
    }
    std::sort(neighborhoods[i].begin(), neighborhoods[i].end(),
              [](const ColorEdge& a, const ColorEdge& b) { return a < b; });
  }
  return neighborhoods;
}

inline constexpr std::int64_t kUnlimited = 1'000'000'000;

inline std::int64_t capacity(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kUnlimited) ? kUnlimited : static_cast<std::int64_t>(value);
}

// Maximum flow of the lower-bound network when the first `available` edges are usable,
// by plain depth-first augmenting paths on a capacity matrix. Built from the raw edges
// and the problem, not from the local lists of the flow input.
inline std::int64_t plain_max_flow(const FlowInstance& instance, std::size_t available) {
  const std::vector<ColorEdge> edges = instance.sorted_edges();
  const ClusteringProblem& problem = instance.problem;
  const std::uint64_t positions = instance.j() + 1;
  const std::uint64_t lower_sum = lower_sum_of(problem);
  std::map<std::uint32_t, int> point_node;
  std::map<std::uint32_t, int> color_node;
  int next = 0;
  const int source = next++, hub = next++, collector = next++, sink = next++;
  const int first_center = next;
  next += static_cast<int>(positions);
  for (const ColorEdge& e : edges) {
    if (!point_node.count(e.point)) point_node[e.point] = next++;
    if (!color_node.count(e.color)) color_node[e.color] = next++;
  }
  std::vector<std::vector<std::int64_t>> cap(next, std::vector<std::int64_t>(next, 0));
  cap[source][hub] = capacity(lower_sum);
  cap[hub][sink] = capacity(positions);
  cap[collector][hub] = capacity(problem.k - lower_sum);
  for (std::uint64_t i = 0; i < positions; ++i) {
    cap[source][first_center + i] = 1;
    cap[hub][first_center + i] = capacity(instance.opening_list.openings[i] - 1);
  }
  for (std::size_t r = 0; r < edges.size(); ++r) {
    const ColorEdge& e = edges[r];
    if (r < available) cap[first_center + e.center_idx][point_node[e.point]] = 1;
    cap[point_node[e.point]][color_node[e.color]] = 1;
  }
  for (const auto& [label, node] : color_node) {
    std::uint64_t lower = 0;
    std::uint64_t upper = std::numeric_limits<std::uint64_t>::max();
    if (label < problem.rep_intervals.size()) {
      lower = problem.rep_intervals[label].lower;
      upper = problem.rep_intervals[label].upper;
    }
    cap[node][sink] = capacity(lower);
    cap[node][collector] = capacity(upper - lower);
  }
  std::int64_t flow = 0;
  for (;;) {
    std::vector<int> parent(next, -1);
    std::vector<int> stack{source};
    parent[source] = source;
    while (!stack.empty() && parent[sink] < 0) {
      const int u = stack.back();
      stack.pop_back();
      for (int v = 0; v < next; ++v) {
        if (parent[v] < 0 && cap[u][v] > 0) {
          parent[v] = u;
          stack.push_back(v);
        }
      }
    }
    if (parent[sink] < 0) return flow;
    std::int64_t push = kUnlimited;
    for (int v = sink; v != source; v = parent[v]) push = std::min(push, cap[parent[v]][v]);
    for (int v = sink; v != source; v = parent[v]) {
      cap[parent[v]][v] -= push;
      cap[v][parent[v]] += push;
    }
    flow += push;
  }
}

// Whether choosing the given (position, point) edges meets every bound: distinct points,
// 1..openings[i] per position (no upper limit for an entry of 0), a..b per color with an
// interval, at most k in all.
inline bool feasible_choice(const FlowInstance& instance,
                            const std::vector<ColorEdge>& chosen) {
  const ClusteringProblem& problem = instance.problem;
  std::set<std::uint32_t> points;
  std::vector<std::uint64_t> per_position(instance.j() + 1, 0);
  std::map<std::uint64_t, std::uint64_t> per_color;
  for (const ColorEdge& e : chosen) {
    if (!points.insert(e.point).second) return false;
    ++per_position[e.center_idx];
    ++per_color[e.color];
  }
  for (std::uint64_t i = 0; i <= instance.j(); ++i) {
    const std::uint64_t opening = instance.opening_list.openings[i];
    if (per_position[i] < 1 || (opening != 0 && per_position[i] > opening)) return false;
  }
  for (std::uint64_t c = 0; c < problem.rep_intervals.size(); ++c) {
    const std::uint64_t count = per_color.count(c) ? per_color[c] : 0;
    if (count < problem.rep_intervals[c].lower || count > problem.rep_intervals[c].upper) return false;
  }
  return chosen.size() <= problem.k;
}

// The smallest number of leading edges that allows a feasible choice, by trying every
// subset; absent when none does.
inline std::optional<std::size_t> brute_force_threshold(const FlowInstance& instance) {
  const std::vector<ColorEdge> edges = instance.sorted_edges();
  std::optional<std::size_t> best;
  std::vector<ColorEdge> chosen;
  for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << edges.size()); ++mask) {
    chosen.clear();
    std::size_t needed = 0;
    for (std::size_t r = 0; r < edges.size(); ++r) {
      if (mask >> r & 1) {
        chosen.push_back(edges[r]);
        needed = r + 1;
      }
    }
    if ((!best || needed < *best) && feasible_choice(instance, chosen)) best = needed;
  }
  return best;
}

// Positions 1..3, up to 6 points of up to 3 labels, up to 4 edges per position with
// small integer distances, random intervals (lower sum at most k) and openings 0..3.
// Upper bounds of a random instance's size.
struct InstanceSizes {
  std::uint32_t positions = 3;
  std::uint32_t points = 6;
  std::uint32_t labels = 3;
  std::uint32_t edges = 4;  // per position
};

inline std::unique_ptr<FlowInstance> random_flow_instance(std::mt19937& rng,
                                                          InstanceSizes sizes = {}) {
  const std::uint64_t positions = 1 + rng() % sizes.positions;
  const std::uint64_t k = positions + rng() % 3;
  const std::uint32_t points = 1 + rng() % sizes.points;
  const std::uint32_t labels = 1 + rng() % sizes.labels;
  std::vector<std::uint32_t> colors(points);
  for (auto& c : colors) c = rng() % labels;
  ClusteringProblem problem{k, 1, {}};
  const std::size_t entries = rng() % (labels + 2);
  std::uint64_t lower_sum = 0;
  for (std::size_t c = 0; c < entries; ++c) {
    const std::uint64_t upper = rng() % 4;
    std::uint64_t lower = rng() % (upper + 1);
    if (lower_sum + lower > k) lower = 0;
    lower_sum += lower;
    problem.rep_intervals.push_back({lower, upper});
  }
  std::vector<std::vector<std::pair<std::uint32_t, float>>> per_position(positions);
  for (auto& list : per_position) {
    std::vector<std::uint32_t> order(points);
    for (std::uint32_t p = 0; p < points; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t size = 1 + rng() % std::min<std::uint32_t>(points, sizes.edges);
    for (std::size_t t = 0; t < size; ++t) list.push_back({order[t], static_cast<float>(rng() % 5)});
  }
  std::vector<std::uint64_t> openings(positions);
  for (auto& o : openings) o = rng() % 4;
  return std::make_unique<FlowInstance>(std::move(problem), neighborhoods_of(per_position, colors),
                                        std::move(openings));
}

}  // namespace lomvar::testing
