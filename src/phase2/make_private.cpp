#include "phase2/make_private.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "phase2/batches.hpp"
#include "phase2/flow.hpp"
#include "phase2/warm_start.hpp"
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

// The checks of every run, before any work; returns whether the run uses 32-bit indices.
bool check_run(const SpaceND& space, std::uint64_t privacy_bound, const Centers& centers) {
  if (centers.empty()) fail("There need to be at least one center.");
  // Fails with "Error: Some center is not a point of the current space." before any work.
  centers.get_all(space);
  const std::uint64_t n = space.size();
  const std::uint64_t k = centers.size();
  if (auto message = assert_enough_points(n, k, privacy_bound)) fail(std::move(*message));
  refuse_beyond_memory(n, k);
  return phase2::fits_compact_indices(n, k);
}

std::vector<CompactClustering> run(const SpaceND& space, std::uint64_t privacy_bound,
                                   const Centers& centers, std::size_t thread_count, bool last_only,
                                   const PrivateEdges* earlier, PrivateEdges* keep) {
  const bool compact = check_run(space, privacy_bound, centers);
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
    const phase2::KeptRun<I>* prior =
        earlier != nullptr ? std::get_if<phase2::KeptRun<I>>(&earlier->kept) : nullptr;
    const phase2::EdgeSlabs<I>* slabs = prior != nullptr ? &prior->slabs : nullptr;
    phase2::KeptRun<I>* kept = nullptr;
    if (keep != nullptr) {
      keep->centers = centers;
      kept = &keep->kept.template emplace<phase2::KeptRun<I>>();
    }
    return phase2::make_private_with<I>(space, privacy_bound, centers, thread_count, last_only,
                                        slabs, slabs != nullptr ? &from_earlier : nullptr, kept);
  };
  return compact ? with(std::uint32_t{}) : with(std::uint64_t{});
}

// What a warm start from the kept run needs: for every center of `centers` its position in
// the kept run's list (kNotShared for none), step `from`'s private assignment in positions
// of `centers` (points whose center is not among them unassigned), and that step's bound.
struct WarmStart {
  std::vector<std::size_t> from_earlier;
  std::vector<std::uint32_t> start;
  float bound = 0.0f;
};

// None when the kept run has no such step or shares none of its centers 0..from.
template <class J>
std::optional<WarmStart> warm_start_of(ThreadPool& pool, const SpaceND& space,
                                       const Centers& centers, const Centers& before,
                                       const phase2::KeptRun<J>& kept, std::size_t from) {
  if (from >= kept.bounds.size() || from >= before.size()) return std::nullopt;
  WarmStart warm;
  warm.bound = kept.bounds[from];
  std::vector<std::uint32_t> to(from + 1, CompactClustering::kNoCenter);
  bool any = false;
  std::vector<char> taken(before.size(), 0);
  for (std::size_t r = 0; r < centers.size(); ++r) {
    // A center listed twice is shared once.
    std::size_t g = 0;
    while (g < before.size() && (taken[g] || before.indices[g] != centers.indices[r])) ++g;
    warm.from_earlier.push_back(g < before.size() ? g : phase2::kNotShared);
    if (g == before.size()) continue;
    taken[g] = 1;
    if (g <= from) {
      to[g] = static_cast<std::uint32_t>(r);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  const std::size_t n = space.size();
  warm.start = phase2::replay_changes(pool, kept.changes, n, from);
  const std::size_t chunk = std::size_t{1} << 16;
  phase2::run_batch(pool, (n + chunk - 1) / chunk, n, [&](std::size_t t) {
    std::uint32_t* entry = warm.start.data();
    const std::size_t end = std::min(n, (t + 1) * chunk);
    for (std::size_t p = t * chunk; p < end; ++p) {
      if (entry[p] != CompactClustering::kNoCenter) entry[p] = checked_at(to, entry[p]);
    }
  });
  return warm;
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
  const CompactClustering last =
      std::move(run(space, privacy_bound, centers, thread_count, true, earlier, nullptr).back());
  ThreadPool pool(thread_count);
  return last.expand(space, &pool);
}

Clustering make_private_warm(const SpaceND& space, std::uint64_t privacy_bound,
                             const Centers& centers, std::size_t thread_count,
                             const PrivateEdges& earlier, std::size_t from) {
  const bool compact = check_run(space, privacy_bound, centers);
  std::optional<Clustering> warm;
  const auto with = [&]<class I>(const phase2::KeptRun<I>& kept) {
    ThreadPool pool(thread_count);
    const std::optional<WarmStart> start =
        warm_start_of(pool, space, centers, earlier.centers, kept, from);
    if (!start) return;
    const std::vector<Point> points = centers.get_all(space);
    std::optional<std::vector<std::uint32_t>> assignment = phase2::warm_private_assignment<I>(
        pool, space, privacy_bound, points, kept.slabs, start->from_earlier, start->start,
        start->bound);
    if (!assignment) return;
    std::vector<CompactClustering> records(1);
    records[0].centers = centers;
    records[0].center_of = std::move(*assignment);
    phase2::complete_clusterings(pool, records, space, points);
    warm = records[0].expand(space, &pool);
  };
  // The kept run's index type serves when it is the one this list would use.
  if (privacy_bound != 0) {
    if (const auto* kept = std::get_if<phase2::KeptRun<std::uint32_t>>(&earlier.kept); kept && compact) {
      with(*kept);
    } else if (const auto* wide = std::get_if<phase2::KeptRun<std::uint64_t>>(&earlier.kept);
               wide && !compact) {
      with(*wide);
    }
  }
  if (warm) return std::move(*warm);
  return make_private_last(space, privacy_bound, centers, thread_count, &earlier);
}

}  // namespace lomvar
