// The private assignment search with every center open, started from a given assignment
// instead of from nothing.
//
// Problem. For centers 0..m-1, points and L ≥ 1, the search finds the shortest prefix of
// the ordered edges (dist, center, point) with which every center can receive L points,
// and a maximum assignment over it (sweep.hpp, last step). Here a start assignment is
// given that uses only edges below a distance `bound`: each point at most one center, each
// center at most L points. A search that already knows such an assignment, and that the
// threshold is not below the bound, need not read the edges below the bound one by one,
// nor augment again for the flow the start already has.
//
// Method. One pass of the blocked distance kernel over ranges of points (a task each)
// builds the flow state of exactly the edges below the bound, with the start as its flow
// (the edges of centers that an earlier run shares come from its slabs, renamed):
// the presence bits, the assignment (a start entry whose own edge is not below the bound
// is dropped), the count of each queue's entries, and the edges from the bound up to a
// little above it (the tail, kept and sorted as edge slabs are, with later slabs built on
// demand). A second pass writes the queues complete and without stale entries, each in
// ascending point order: every assigned point q at c into reassign[c][d] for every other
// present d, every unassigned point into unassigned[d] for every present d. Augmentations
// then raise the flow to the maximum over the edges below the bound: with complete queues,
// `augment_flow` finds a path while one exists (flow.hpp). If that maximum already serves
// every center, the threshold lies below the bound and the start is of no use (the caller
// searches from nothing). Otherwise the state is a sweep's with every center open at the
// first edge at or above the bound, and the search reads on from there; as the flow is
// maximal after every edge in both, it stops at the very edge a search from nothing stops
// at. Its assignment is a maximum one over the same edges, possibly another one.
//
// Invariants of the built state: those of flow.hpp (`check_invariants`). Which entries
// the queues hold, in which order, and the tail depend only on the inputs, never on the
// thread count.
//
// Cost: two passes over the points (n·m distances, k·n bits), one queue entry per present
// edge other than an assigned point's own, then one augmentation per unit of flow the start
// lacks, against reading every edge below the bound and augmenting for all m·L units.
// Memory: the flow state (flow.hpp), the tail, and per task m² + m counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "phase2/edge_slabs.hpp"
#include "phase2/flow.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

template <class I>
struct WarmState {
  State<I> state;
  // The edges with dist ≥ the bound in their order, as far as they are built: `keys` holds
  // exactly those with dist ≤ `upper` (every one once `complete`), and `extend` appends
  // the next slab above.
  EdgeSlabs<I> tail;
};

// The state of the edges below `bound` with `start` as its flow, before any augmentation
// (see the header). The edges of the centers shared with an earlier run come from its
// slabs `earlier` (from_earlier[r]: the earlier position of center r, or kNotShared; any
// order), which must hold every edge up to the bound; only the other centers need a
// distance pass. start[p] is a position below centers.size() or
// CompactClustering::kNoCenter. Requires privacy_bound ≥ 1; fails when start does not have
// one entry per point, names another position, or gives a center more than privacy_bound
// points, when a shared center differs or the earlier slabs end below the bound, and on a
// NaN distance.
template <class I>
WarmState<I> warm_state(ThreadPool& pool, const SpaceND& space, std::uint64_t privacy_bound,
                        const std::vector<Point>& centers, const EdgeSlabs<I>& earlier,
                        const std::vector<std::size_t>& from_earlier,
                        const std::vector<std::uint32_t>& start, float bound);

// The private assignment of the search with every center open (per point a position or
// CompactClustering::kNoCenter), from `start` at `bound`; none when the edges below the
// bound already serve every center.
template <class I>
std::optional<std::vector<std::uint32_t>> warm_private_assignment(
    ThreadPool& pool, const SpaceND& space, std::uint64_t privacy_bound,
    const std::vector<Point>& centers, const EdgeSlabs<I>& earlier,
    const std::vector<std::size_t>& from_earlier, const std::vector<std::uint32_t>& start,
    float bound);

}  // namespace lomvar::phase2
