// The cluster lists of a clustering built from one entry per point, on a pool.
//
// Problem. Every point p has a position j (or none) and a class c; lists[j] must hold the
// points of position j ordered by class, then by index (a compact record lists its
// private points before its filled ones), and center_of[p] the position.
//
// Method. A counting sort over ranges of points, one task per range: every range counts
// its points per position and class, the counts give every range its offsets in every
// list (ordered by class, then range), and every range writes its points there. The lists
// are exactly those of one ascending pass per class, whatever the number of threads.
//
// Cost: two passes over the entries, one write per listed point; counts of
// positions·classes per range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "clustering/clustering.hpp"
#include "utilities/error.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// What a point contributes: its position (kUnassigned for none) and its class; a class of
// `classes` or more leaves the point out of every list (its position is still written).
struct ListEntry {
  std::uint64_t position = kUnassigned;
  std::size_t cls = 0;
};

// Points per task of the list building.
inline constexpr std::size_t kListRange = std::size_t{1} << 16;

// task(0) .. task(count-1) on the pool, or on this thread without one or for one task.
inline void run_ranges(ThreadPool* pool, std::size_t count,
                       const std::function<void(std::size_t)>& task) {
  if (pool == nullptr || count <= 1) {
    for (std::size_t t = 0; t < count; ++t) task(t);
    return;
  }
  pool->run_indexed(count, task);
}

// entry(p) for every p < n. With `center_of`, center_of[p] is set to the position (the
// vector is sized to n). lists gets m entries, each with `spare[j]` capacity beyond its
// points when `spare` is not empty. Fails with an index error for a position not below m.
template <class Entry>
void build_cluster_lists(ThreadPool* pool, std::size_t n, std::size_t m, std::size_t classes,
                         const Entry& entry, std::vector<std::uint64_t>* center_of,
                         std::vector<std::vector<std::uint64_t>>& lists,
                         const std::vector<std::uint64_t>& spare = {}) {
  const std::size_t tasks = (n + kListRange - 1) / kListRange;
  const std::size_t slots = m * classes;
  // at[t · slots + j · classes + c]: first the count of range t, then its next offset.
  std::vector<std::size_t> at(tasks * slots, 0);
  std::vector<std::uint64_t> bad(tasks, kUnassigned);
  if (center_of != nullptr) center_of->resize(n);
  run_ranges(pool, tasks, [&](std::size_t t) {
    std::size_t* count = at.data() + t * slots;
    const std::size_t end = std::min(n, (t + 1) * kListRange);
    for (std::size_t p = t * kListRange; p < end; ++p) {
      const ListEntry e = entry(p);
      if (center_of != nullptr) (*center_of)[p] = e.position;
      if (e.position == kUnassigned) continue;
      if (e.position >= m) {
        if (bad[t] == kUnassigned) bad[t] = e.position;
        continue;
      }
      if (e.cls < classes) ++count[e.position * classes + e.cls];
    }
  });
  for (const std::uint64_t b : bad) {
    if (b != kUnassigned) fail_index(m, b);
  }
  std::vector<std::size_t> listed(m, 0);
  for (std::size_t j = 0; j < m; ++j) {
    std::size_t offset = 0;
    for (std::size_t c = 0; c < classes; ++c) {
      for (std::size_t t = 0; t < tasks; ++t) {
        offset += std::exchange(at[t * slots + j * classes + c], offset);
      }
    }
    listed[j] = offset;
  }
  lists.assign(m, {});
  run_ranges(pool, m, [&](std::size_t j) {
    if (!spare.empty()) lists[j].reserve(listed[j] + spare[j]);
    lists[j].resize(listed[j]);
  });
  run_ranges(pool, tasks, [&](std::size_t t) {
    std::size_t* next = at.data() + t * slots;
    const std::size_t end = std::min(n, (t + 1) * kListRange);
    for (std::size_t p = t * kListRange; p < end; ++p) {
      const ListEntry e = entry(p);
      if (e.position == kUnassigned || e.cls >= classes) continue;
      lists[e.position][next[e.position * classes + e.cls]++] = p;
    }
  });
}

}  // namespace lomvar
