#include "phase4/shift_centers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include "phase2/edge_slabs.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();


// Prefix sums of per-key counts: entry key is where key's segment starts, the last entry
// is the total.
template <class KeyOf>
std::vector<std::uint32_t> segment_starts(std::size_t key_count, std::size_t count, KeyOf key_of) {
  std::vector<std::uint32_t> starts(key_count + 1, 0);
  for (std::size_t at = 0; at < count; ++at) ++starts[key_of(at) + 1];
  for (std::size_t key = 0; key < key_count; ++key) starts[key + 1] += starts[key];
  return starts;
}

// Buckets the edges by key; rank order keeps each list ascending.
template <class KeyOf>
color_flow::EdgeLists lists_by(const std::vector<color_flow::LocalEdge>& local,
                               std::size_t key_count, KeyOf key_of) {
  color_flow::EdgeLists lists;
  lists.offsets =
      segment_starts(key_count, local.size(), [&](std::size_t r) { return key_of(local[r]); });
  lists.entries.resize(local.size());
  std::vector<std::uint32_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
  for (std::size_t r = 0; r < local.size(); ++r) {
    const auto rank = static_cast<color_flow::EdgeRank>(r);
    lists.entries[next[key_of(local[r])]++] = {rank, local[r].center, local[r].point};
  }
  return lists;
}

// Local numbers in order of first occurrence for 32-bit keys: a table indexed by the key
// where the keys are few enough for one (point indices below n, color labels), a hash map
// for keys spread far wider than their count.
class FirstNumbers {
 public:
  FirstNumbers(std::uint32_t largest, std::size_t count) {
    if (static_cast<std::uint64_t>(largest) < 8 * static_cast<std::uint64_t>(count) + 65536) {
      table_.assign(std::size_t{largest} + 1, kNoNumber);
    } else {
      map_.reserve(count);
    }
  }

  std::uint32_t number_of(std::uint32_t key) {
    if (!table_.empty()) {
      std::uint32_t& number = table_[key];
      if (number == kNoNumber) number = static_cast<std::uint32_t>(count_++);
      return number;
    }
    const auto [it, inserted] = map_.try_emplace(key, static_cast<std::uint32_t>(count_));
    if (inserted) ++count_;
    return it->second;
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> table_;
  std::unordered_map<std::uint32_t, std::uint32_t> map_;
  std::size_t count_ = 0;
};

}  // namespace

namespace {

// Whether the keys of `edges` (their neighborhoods one after the other) are their order:
// every neighborhood ascending, every distance a non-negative number and fewer than 2^32
// edges. Then the ColorEdge order of all edges is the order of (distance, position in
// this concatenation), and the bits of a non-negative float order like the float.
bool keys_give_the_order(const std::vector<const ColorEdge*>& edges) {
  if (edges.size() > kMax32) return false;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const float d = edges[e]->dist;
    if (!(d >= 0.0f) || std::signbit(d)) return false;
    if (e > 0 && edges[e - 1]->center_idx == edges[e]->center_idx &&
        !(*edges[e - 1] < *edges[e])) {
      return false;
    }
  }
  return true;
}

// Sorts the edges into ascending ColorEdge order, stable, as std::stable_sort with
// OrderedLess would (a NaN distance that gets compared is an internal error).
void sort_edges(std::vector<const ColorEdge*>& edges) {
  if (!keys_give_the_order(edges)) {
    const OrderedLess less;
    std::stable_sort(edges.begin(), edges.end(),
                     [&](const ColorEdge* a, const ColorEdge* b) { return less(*a, *b); });
    return;
  }
  // One 64-bit key per edge, distance bits above its position: a radix sort of these keys
  // instead of comparisons through the pointers (k² edges at k centers).
  std::vector<std::uint64_t> keys(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    keys[e] = std::uint64_t{std::bit_cast<std::uint32_t>(edges[e]->dist)} << 32 | e;
  }
  std::vector<std::uint64_t> scratch;
  phase2::sort_keys(keys.data(), keys.data() + keys.size(), scratch);
  std::vector<const ColorEdge*> in_order(edges.size());
  for (std::size_t e = 0; e < keys.size(); ++e) in_order[e] = edges[keys[e] & kMax32];
  edges.swap(in_order);
}

}  // namespace

SortedNeighborhoods sort_neighborhoods(const Neighborhoods& neighborhoods, std::uint64_t last) {
  if (last >= neighborhoods.size()) fail_index(neighborhoods.size(), last);
  SortedNeighborhoods sorted;
  sorted.neighborhoods = last + 1;
  std::size_t total = 0;
  for (std::uint64_t i = 0; i <= last; ++i) total += neighborhoods[i].size();
  sorted.edges.reserve(total);
  for (std::uint64_t i = 0; i <= last; ++i) {
    for (const ColorEdge& edge : neighborhoods[i]) {
      if (edge.center_idx != i) fail_eq(edge.center_idx, i, "An edge lies in another neighborhood");
      sorted.edges.push_back(&edge);
    }
  }
  sort_edges(sorted.edges);
  std::uint32_t largest_point = 0;
  std::uint32_t largest_color = 0;
  for (const ColorEdge* edge : sorted.edges) {
    largest_point = std::max(largest_point, edge->point);
    largest_color = std::max(largest_color, edge->color);
  }
  FirstNumbers points(largest_point, total);
  FirstNumbers colors(largest_color, total);
  sorted.center.reserve(total);
  sorted.point_number.reserve(total);
  sorted.color_number.reserve(total);
  for (const ColorEdge* edge : sorted.edges) {
    sorted.center.push_back(edge->center_idx);
    sorted.point_number.push_back(points.number_of(edge->point));
    sorted.color_number.push_back(colors.number_of(edge->color));
  }
  sorted.point_count = points.size();
  sorted.color_count = colors.size();
  return sorted;
}

namespace {

// The flow input of C_j on the first `limit` of its edges (all of them when fewer);
// `all_edges` tells whether every edge of C_j is in. Local numbers follow first
// occurrence, so those of a shorter prefix are the same in a longer one.
color_flow::ColorFlowInput build_prefix(const ClusteringProblem& problem, std::uint64_t lower_sum,
                                        std::uint64_t j, const SortedNeighborhoods& sorted,
                                        std::vector<std::uint64_t>& point_indices,
                                        std::size_t limit, bool& all_edges) {
  if (j >= sorted.neighborhoods) fail_index(sorted.neighborhoods, j);
  color_flow::ColorFlowInput input;
  input.k = problem.k;
  input.j = j;
  input.lower_sum = lower_sum;

  // The edges of neighborhoods 0..j, in the order of the whole sorted list, are those
  // neighborhoods sorted on their own; local numbers follow first occurrence among them.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  if (sorted.edges.size() >= kMax32 || j >= kMax32) {
    fail("Too many neighborhood edges for one clustering");
  }
  std::vector<std::uint32_t> local_point(sorted.point_count, kNone);
  std::vector<std::uint32_t> local_color(sorted.color_count, kNone);
  point_indices.clear();
  all_edges = true;
  for (std::size_t g = 0; g < sorted.edges.size(); ++g) {
    if (sorted.center[g] > j) continue;
    if (input.edges.size() == limit) {
      all_edges = false;
      break;
    }
    const ColorEdge* edge = sorted.edges[g];
    input.edges.push_back(edge);
    std::uint32_t& color = local_color[sorted.color_number[g]];
    if (color == kNone) {
      color = static_cast<std::uint32_t>(input.lowers.size());
      if (edge->color < problem.rep_intervals.size()) {
        input.lowers.push_back(problem.rep_intervals[edge->color].lower);
        input.uppers.push_back(problem.rep_intervals[edge->color].upper);
      } else {
        input.lowers.push_back(0);
        input.uppers.push_back(std::numeric_limits<std::uint64_t>::max());
      }
    }
    std::uint32_t& point = local_point[sorted.point_number[g]];
    if (point == kNone) {
      point = static_cast<std::uint32_t>(point_indices.size());
      point_indices.push_back(edge->point);
      input.point_colors.push_back(color);
    }
    input.local_edges.push_back({edge->center_idx, point});
  }
  input.point_count = point_indices.size();
  input.color_count = input.lowers.size();

  // List pass.
  using color_flow::LocalEdge;
  const std::vector<LocalEdge>& local = input.local_edges;
  input.center_lists = lists_by(local, j + 1, [](const LocalEdge& e) { return e.center; });
  input.color_lists = lists_by(local, input.color_count,
                               [&](const LocalEdge& e) { return input.point_colors[e.point]; });
  input.point_lists =
      lists_by(local, input.point_count, [](const LocalEdge& e) { return e.point; });
  input.color_points = segment_starts(input.color_count, input.point_count,
                                      [&](std::size_t p) { return input.point_colors[p]; });
  return input;
}

}  // namespace

color_flow::ColorFlowInput build_color_flow_input(const ClusteringProblem& problem,
                                                  std::uint64_t lower_sum, std::uint64_t j,
                                                  const SortedNeighborhoods& sorted,
                                                  std::vector<std::uint64_t>& point_indices) {
  bool all_edges = true;
  return build_prefix(problem, lower_sum, j, sorted, point_indices,
                      std::numeric_limits<std::size_t>::max(), all_edges);
}

color_flow::ColorFlowInput build_color_flow_input(const ClusteringProblem& problem,
                                                  std::uint64_t lower_sum, std::uint64_t j,
                                                  const Neighborhoods& neighborhoods,
                                                  std::vector<std::uint64_t>& point_indices) {
  return build_color_flow_input(problem, lower_sum, j, sort_neighborhoods(neighborhoods, j),
                                point_indices);
}

ShiftResult shift_centers(const ClusteringProblem& problem, std::uint64_t lower_sum,
                          std::uint64_t j, const Neighborhoods& neighborhoods,
                          const std::vector<OpeningList>& opening_lists) {
  return shift_centers(problem, lower_sum, j, sort_neighborhoods(neighborhoods, j),
                       steps_of(opening_lists));
}

ShiftResult shift_centers(const ClusteringProblem& problem, std::uint64_t lower_sum,
                          std::uint64_t j, const SortedNeighborhoods& sorted,
                          const OpeningListSteps& opening_lists,
                          std::optional<std::size_t> first_prefix) {
  ShiftResult result;
  if (opening_lists.size() != 0 && opening_lists.width() < j + 1) {
    fail_index(opening_lists.width(), j);
  }
  // The input starts with a prefix of C_j's edges and doubles while a flow uses it up
  // without completing; that flow then runs again on the longer prefix.
  std::size_t limit = first_prefix.value_or(std::max<std::size_t>(kFirstPrefix, 4 * (j + 1)));
  if (limit == 0) fail("The first prefix needs at least one edge");
  bool all_edges = true;
  color_flow::ColorFlowInput input =
      build_prefix(problem, lower_sum, j, sorted, result.point_indices, limit, all_edges);
  color_flow::ColorFlowWorkspace workspace;
  float best_score = kMaxF32;
  OpeningListCursor cursor(opening_lists);
  while (cursor.advance()) {
    check_stop();
    const OpeningList& list = cursor.list();
    if (list.forrest_radius >= best_score) continue;
    if (cursor.sum() < lower_sum) continue;
    if (cursor.dominated()) continue;
    input.opening_list = &list;
    color_flow::FlowOutcome outcome = color_flow::run_color_flow(input, workspace);
    while (!outcome.complete && !all_edges) {
      limit *= 2;
      input = build_prefix(problem, lower_sum, j, sorted, result.point_indices, limit, all_edges);
      input.opening_list = &list;
      outcome = color_flow::run_color_flow(input, workspace);
    }
    ++result.flow_problems;
    if (!outcome.complete) {
      ++result.incomplete_flows;
      continue;
    }
    const float score = list.forrest_radius + outcome.assignment_radius;
    if (score < best_score) {
      result.best = color_flow::shifted_centers_of(workspace.state, input, outcome);
      best_score = score;
    }
  }
  return result;
}

}  // namespace lomvar
