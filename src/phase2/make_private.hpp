// Phase 2: private clusterings for every prefix of a center list.
//
// For centers c_0..c_{k-1}, C_i uses c_0..c_i, every center serves at least L points,
// and its radius is the smallest at which such an assignment exists for those centers
// (points beyond the private core go to their nearest center). All k clusterings come
// out of one sweep over the point-center edges in order of distance, which builds only
// the edges it reaches (sweep.hpp, edge_slabs.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "phase2/edge_slabs.hpp"
#include "phase2/sweep.hpp"
#include "space/space.hpp"

namespace lomvar {

// What a make_private run leaves for a later run on a list with some of the same centers:
// the point-center edges it built (in order, up to the distance its sweep reached), which a
// later list with the shared centers in the same order reads instead of computing them
// again, and the private assignments of its steps (as the sweep's changes, with each step's
// bound), from which make_private_warm starts. Eight bytes per edge built and twelve per
// change (with 32-bit indices), a few per point.
struct PrivateEdges {
  Centers centers;
  std::variant<std::monostate, phase2::KeptRun<std::uint32_t>, phase2::KeptRun<std::uint64_t>>
      kept;
};

// Requires n ≥ k·L and k ≥ 1 (both checked first: "There need to be at least one center."
// and "Not enough points (n = ..) ..." end the call, as does a center outside the space,
// before any work). Returns C_0..C_{k-1} as compact records; every point assigned in
// each. Builds the edges and completes the clusterings on a pool of exactly
// `thread_count` workers (≥ 1) made for the call and joined before it returns; the sweep
// itself runs on the calling thread, and with two workers or more one to three more
// threads, joined when the sweep ends, first-touch the records' entries meanwhile. The result is the same for every thread count, and
// C_{m-1} is the same as the last clustering of a run on the first m centers.
//
// With `keep`, the edges its sweep built are kept there (see PrivateEdges).
std::vector<CompactClustering> make_private(const SpaceND& space, std::uint64_t privacy_bound,
                                     const Centers& centers, std::size_t thread_count,
                                     PrivateEdges* keep = nullptr);

// The last clustering of make_private alone (the one that uses every center), the same as
// make_private(...).back().expand(space): the sweep still settles every prefix, but only
// the last assignment is kept and completed.
//
// With `earlier` (edges kept by a make_private on the same space), the edges of the
// centers this list shares with that run's list are taken from there and only the other
// centers need a distance pass; the result is the same as without. Each center is matched
// with the first of the earlier centers after the last match, so the matches keep their order.
Clustering make_private_last(const SpaceND& space, std::uint64_t privacy_bound,
                             const Centers& centers, std::size_t thread_count,
                             const PrivateEdges* earlier = nullptr);

// The last clustering of make_private on `centers`, started from the private assignment of
// step `from` of the run kept in `earlier` (every step kept, the same space): each of that
// assignment's points whose center is also in `centers` keeps it, and the search goes on from
// that step's bound with every center open (warm_start.hpp). The threshold, and with it the
// radius and every point outside the private assignment, is that of make_private_last; the
// private assignment is a maximum one at that threshold, not necessarily the same one. Where
// nothing is shared, or the threshold lies below the bound, it is make_private_last with
// `earlier`. The result is the same for every thread count.
Clustering make_private_warm(const SpaceND& space, std::uint64_t privacy_bound,
                             const Centers& centers, std::size_t thread_count,
                             const PrivateEdges& earlier, std::size_t from);

}  // namespace lomvar
