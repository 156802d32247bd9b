// The maximum flow of a private assignment on point types instead of points.
//
// Problem. m centers, each must serve at least L points; T point types, type t held by
// count[t] points and adjacent to the centers of its bit set (W 64-bit words a type, bit
// j in word j / 64). The network is source → t (capacity min(count[t], m·L)) → c for
// every center c of t (capacity min(count[t], L)) → sink (capacity L). A private
// assignment exists exactly when no point has the empty type and this flow reaches m·L
// (the distributed route's feasibility test); the flow on the arcs t → c says how many
// points of t serve c in one such assignment.
//
// Method: Dinic's algorithm (breadth-first levels, then blocking flows by depth-first
// search with per-node arc pointers), integral capacities in 64 bits.
//
// Cost: O(V²·E) in the worst case with V = T + m + 2 and E = T + m + (number of set
// bits); on these unit-depth networks (every path has three arcs) a few phases in
// practice. It depends on the table, never on the number of points.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lomvar {

struct TypeFlow {
  std::uint64_t value = 0;            // the maximum flow, at most m·L
  std::vector<std::uint64_t> served;  // per set bit, types ascending then centers
                                      // ascending: the flow on that arc t → c
};

// `types` holds T·W words (W = ceil(m / 64), at least 1), `counts` T values. Fails with
// an InternalError when the sizes do not match or a type has a bit at or above m.
TypeFlow type_flow(std::span<const std::uint64_t> types, std::span<const std::uint64_t> counts,
                   std::uint64_t m, std::uint64_t L);

}  // namespace lomvar
