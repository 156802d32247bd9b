/*
 * Finds, inside one bucket of edges, the shortest distance-ordered prefix that lifts the flow to
 * its target, and reads off the assignment there. settle first makes the bucket wholly present or
 * wholly absent, then search_for_radius bisects it by adding and removing edges in the shared
 * State. Both reorder the bucket in place, and pos counts the edges at its front that are present.
 * clustering_of turns such an assignment into a Clustering over the first i+1 centers.
 */
#include "phase2/settle.hpp"

#include <limits>
#include <vector>

#include "utilities/error.hpp"
#include "utilities/select.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::phase2 {

std::uint64_t flow_target(std::size_t i, std::uint64_t privacy_bound) {
  const std::uint64_t open = static_cast<std::uint64_t>(i) + 1;
  // Dividing the maximum tests for overflow without overflowing; a zero bound skips the test,
  // since it would divide by zero.
  if (privacy_bound != 0 && open > std::numeric_limits<std::uint64_t>::max() / privacy_bound) {
    fail("The flow target " + std::to_string(open) + " times " + std::to_string(privacy_bound) +
         " does not fit into 64 bits.");
  }
  return open * privacy_bound;
}

template <class I>
float search_for_radius(bool all_in, std::span<Edge<I>> bucket, std::size_t& pos, std::size_t i,
                        std::uint64_t privacy_bound, State<I>& state) {
  // With an empty slice the loop would never see size 1, and m - 1 would wrap around.
  if (bucket.empty()) fail_index(0, 0);
  const std::uint64_t target = flow_target(i, privacy_bound);
  std::span<Edge<I>> slice = bucket;
  // all_in says whether the current slice is present. With five absent edges and the threshold at
  // the fourth: h = 3 adds three (pos 3, short), then h = 1 adds one (pos 4, reached), leaving
  // that edge as the result.
  while (slice.size() != 1) {
    check_stop();
    const std::size_t m = slice.size();
    const std::size_t h = (m - 1) / 2 + 1;
    smallest_to_front(slice, h);
    if (all_in) {
      for (std::size_t q = m; q-- > h;) remove_edge(slice[q], i, privacy_bound, state);
      pos -= m - h;
    } else {
      for (std::size_t q = 0; q < h; ++q) add_edge(slice[q], i, privacy_bound, state);
      pos += h;
    }
    if (state.flow >= target) {
      slice = slice.first(h);
      all_in = true;
    } else {
      slice = slice.subspan(h);
      all_in = false;
    }
  }
  // A last edge still absent was never tested, but every shorter prefix fell short, so it must
  // belong to the answer.
  if (!all_in) {
    add_edge(slice[0], i, privacy_bound, state);
    ++pos;
  }
  return slice[0].dist;
}

template <class I>
std::vector<I> settle(std::size_t pos, std::span<Edge<I>> bucket, std::size_t i,
                      std::uint64_t privacy_bound, State<I>& state) {
  const std::size_t m = bucket.size();
  if (m == 0) fail_index(0, 0);
  if (pos > m) fail_index(m, pos);
  check_stop();
  // Start from none or all of the bucket, whichever is fewer changes away.
  const std::size_t half = m / 2;
  const bool all_in = pos >= half;
  if (!all_in) {
    for (std::size_t q = pos; q-- > 0;) remove_edge(bucket[q], i, privacy_bound, state);
    pos = 0;
  } else {
    for (std::size_t q = pos; q < m; ++q) add_edge(bucket[q], i, privacy_bound, state);
    pos = m;
  }
  search_for_radius(all_in, bucket, pos, i, privacy_bound, state);
  // Catches a bucket that falls short even when whole, which the search itself does not notice.
  if (state.flow < flow_target(i, privacy_bound)) {
    fail("The flow of " + std::to_string(state.flow) + " points fell short of the target " +
         std::to_string(flow_target(i, privacy_bound)) + " at the end of its bucket.");
  }
  // Copied before the removals below, which change the flow's assignment.
  std::vector<I> assignment = state.assignment;
  for (std::size_t q = pos; q-- > 0;) remove_edge(bucket[q], i, privacy_bound, state);
  return assignment;
}

template <class I>
Clustering clustering_of(const std::vector<I>& assignment, std::size_t i, const Centers& centers,
                         const SpaceND& space) {
  if (i >= centers.size()) fail_index(centers.size(), i);
  Centers prefix;
  prefix.indices.assign(centers.indices.begin(),
                        centers.indices.begin() + static_cast<std::ptrdiff_t>(i + 1));
  std::vector<std::uint64_t> center_of(assignment.size());
  for (std::size_t p = 0; p < center_of.size(); ++p) {
    const I c = assignment[p];
    center_of[p] = c == State<I>::kNone ? kUnassigned : c;
  }
  return Clustering::make(std::move(prefix), std::move(center_of), space);
}

// The template bodies live in this source file, so both index widths are instantiated here for
// other files to link against.
#define LOMVAR_PHASE2_SETTLE(I)                                                               \
  template std::vector<I> settle<I>(std::size_t, std::span<Edge<I>>, std::size_t,            \
                                    std::uint64_t, State<I>&);                                \
  template Clustering clustering_of<I>(const std::vector<I>&, std::size_t, const Centers&,    \
                                       const SpaceND&);                                       \
  template float search_for_radius<I>(bool, std::span<Edge<I>>, std::size_t&, std::size_t,   \
                                      std::uint64_t, State<I>&);

LOMVAR_PHASE2_SETTLE(std::uint32_t)
LOMVAR_PHASE2_SETTLE(std::uint64_t)
#undef LOMVAR_PHASE2_SETTLE

}  // namespace lomvar::phase2
