#include "phase2/make_private.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "phase2/flow.hpp"
#include "phase2/sweep.hpp"
#include "problem/problem.hpp"
#include "utilities/error.hpp"
#include "utilities/system.hpp"

namespace lomvar {

namespace {

std::string gib(long double bytes) {
  const auto tenths = static_cast<unsigned long long>(bytes / (1024.0L * 1024 * 1024) * 10 + 0.5L);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Whatever share of the edges the sweep reaches, the k×n presence bits and the k×k
// queues of the flow are held at once. When they alone exceed the machine's memory the
// run would end in swapping or in the system killing the process, so it is refused up
// front with the figures.
void refuse_beyond_memory(std::uint64_t n, std::uint64_t k) {
  const std::uint64_t memory = physical_memory_bytes();
  if (memory == 0) return;
  const long double needed =
      static_cast<long double>(n) * static_cast<long double>(k) * 0.125L +
      static_cast<long double>(k) * static_cast<long double>(k) *
          static_cast<long double>(sizeof(phase2::FifoQueue<std::uint32_t>));
  if (needed <= static_cast<long double>(memory)) return;
  fail("The private assignment for " + std::to_string(k) + " centers and " + std::to_string(n) +
       " points needs " + gib(needed) + " GiB for its point-center edges, more than the " +
       gib(static_cast<long double>(memory)) + " GiB of memory of this machine.");
}

std::vector<CompactClustering> run(const SpaceND& space, std::uint64_t privacy_bound,
                                   const Centers& centers, std::size_t thread_count, bool last_only,
                                   const PrivateEdges* earlier, PrivateEdges* keep) {
  if (centers.empty()) fail("There need to be at least one center.");
  // Fails with "Error: Some center is not a point of the current space." before any work.
  centers.get_all(space);
  const std::uint64_t n = space.size();
  const std::uint64_t k = centers.size();
  if (auto message = assert_enough_points(n, k, privacy_bound)) fail(std::move(*message));
  const bool compact = phase2::fits_compact_indices(n, k);
  refuse_beyond_memory(n, k);
  // The earlier position of every center, kNotShared for none: each center is matched
  // with the first of the earlier run's centers after the last match, if any, so that the
  // matched positions ascend.
  std::vector<std::size_t> from_earlier;
  if (earlier != nullptr) {
    const std::vector<std::uint64_t>& before = earlier->centers.indices;
    std::size_t next = 0;
    for (const std::uint64_t center : centers.indices) {
      const auto at = std::find(before.begin() + static_cast<std::ptrdiff_t>(next), before.end(), center);
      if (at == before.end()) {
        from_earlier.push_back(phase2::kNotShared);
      } else {
        from_earlier.push_back(static_cast<std::size_t>(at - before.begin()));
        next = from_earlier.back() + 1;
      }
    }
  }
  const auto with = [&]<class I>(I) {
    const phase2::EdgeSlabs<I>* slabs =
        earlier != nullptr ? std::get_if<phase2::EdgeSlabs<I>>(&earlier->slabs) : nullptr;
    phase2::EdgeSlabs<I>* kept = nullptr;
    if (keep != nullptr) {
      keep->centers = centers;
      kept = &keep->slabs.template emplace<phase2::EdgeSlabs<I>>();
    }
    return phase2::make_private_with<I>(space, privacy_bound, centers, thread_count, last_only,
                                        slabs, slabs != nullptr ? &from_earlier : nullptr, kept);
  };
  return compact ? with(std::uint32_t{}) : with(std::uint64_t{});
}

}  // namespace

std::vector<CompactClustering> make_private(const SpaceND& space, std::uint64_t privacy_bound,
                                     const Centers& centers, std::size_t thread_count,
                                     PrivateEdges* keep) {
  return run(space, privacy_bound, centers, thread_count, false, nullptr, keep);
}

Clustering make_private_last(const SpaceND& space, std::uint64_t privacy_bound,
                             const Centers& centers, std::size_t thread_count,
                             const PrivateEdges* earlier) {
  return run(space, privacy_bound, centers, thread_count, true, earlier, nullptr)
      .back()
      .expand(space);
}

}  // namespace lomvar
