#include "phase5/links.hpp"

#include <algorithm>
#include <limits>

#include "space/blocked_distance.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

// Floats of distance rows one block may hold, and the bounds of a block's length.
constexpr std::size_t kRowScratch = std::size_t{1} << 16;
constexpr std::size_t kMinBlock = 256;
constexpr std::size_t kMaxBlock = 4096;

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// One candidate's new-center lists, flattened: old center e owns the entries
// [offsets[e], offsets[e + 1]), in the order of centers_in_cluster[e].
struct LinkTable {
  const std::uint64_t* wide = nullptr;    // center_of of a full clustering, or
  const std::uint32_t* narrow = nullptr;  // the entries of a shifted record
  std::vector<std::size_t> offsets;
  std::vector<std::uint64_t> positions;  // position in new_centers.centers
  std::vector<Point> points;             // its point
  std::vector<std::uint32_t> rows;       // its row among the distinct points
};

struct LinkPlan {
  std::vector<Point> distinct;  // every new center point, once, ascending
  std::vector<LinkTable> tables;
  bool by_rows = false;   // look distances up in rows instead of computing pairs
  std::size_t block = 0;  // points per block
};

// The blocks 0, every, 2·every, ... of `block` points each that lie below n.
std::size_t read_blocks(std::uint64_t n, std::size_t block, std::size_t every) {
  const std::uint64_t blocks = (n + block - 1) / block;
  return static_cast<std::size_t>((blocks + every - 1) / every);
}

LinkPlan make_plan(const SpaceND& space, std::span<const LinkCandidate> candidates) {
  const std::uint64_t n = space.size();
  LinkPlan plan;
  std::vector<std::uint64_t> all;
  std::uint64_t pairs = 0;
  for (const LinkCandidate& candidate : candidates) {
    if ((candidate.clustering == nullptr) == (candidate.record == nullptr)) {
      fail("A link candidate needs exactly one of a clustering and a shifted record");
    }
    const NewCenters& new_centers = *candidate.new_centers;
    LinkTable table;
    std::size_t entries = 0;
    std::size_t m = 0;
    const std::vector<std::uint64_t>* sizes = nullptr;
    if (candidate.clustering != nullptr) {
      table.wide = candidate.clustering->center_of.data();
      entries = candidate.clustering->center_of.size();
      m = candidate.clustering->number_of_centers();
      sizes = &candidate.clustering->sizes;
    } else {
      table.narrow = candidate.record->entry.data();
      entries = candidate.record->entry.size();
      m = candidate.record->number_of_centers();
      sizes = &candidate.record->sizes;
    }
    if (entries != n) {
      fail_eq(entries, n, "The assignment center_of must have an entry for each point");
    }
    table.offsets.push_back(0);
    for (std::size_t e = 0; e < m; ++e) {
      const std::uint64_t size = checked_at(*sizes, e);
      const std::vector<std::uint64_t>& list = checked_at(new_centers.centers_in_cluster, e);
      if (size != 0) {
        if (list.empty()) fail_index(0, 0);
        for (const std::uint64_t position : list) {
          const Point point = new_centers.centers.get(position, space);
          table.positions.push_back(position);
          table.points.push_back(point);
          all.push_back(point.idx);
        }
        pairs += size * list.size();
      }
      table.offsets.push_back(table.positions.size());
    }
    plan.tables.push_back(std::move(table));
  }
  // The rows: the rank of each point among the distinct ones. Many candidates (large k)
  // name the same few points again and again (k²/2 entries for k candidates, about k
  // distinct): then a table by point index finds them, instead of a sort of every entry
  // and a search per entry.
  if (all.size() >= n / 8 && n <= kMax32) {
    std::vector<std::uint32_t> row_of(static_cast<std::size_t>(n), kNoRow);
    std::vector<std::uint64_t> distinct;
    for (const std::uint64_t idx : all) {
      if (row_of[idx] == kNoRow) {
        row_of[idx] = 0;
        distinct.push_back(idx);
      }
    }
    std::sort(distinct.begin(), distinct.end());
    for (std::size_t r = 0; r < distinct.size(); ++r) {
      row_of[distinct[r]] = static_cast<std::uint32_t>(r);
      plan.distinct.push_back(Point{distinct[r]});
    }
    for (LinkTable& table : plan.tables) {
      table.rows.reserve(table.points.size());
      for (const Point point : table.points) table.rows.push_back(row_of[point.idx]);
    }
  } else {
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const std::uint64_t idx : all) plan.distinct.push_back(Point{idx});
    for (LinkTable& table : plan.tables) {
      table.rows.reserve(table.points.size());
      for (const Point point : table.points) {
        const auto at = std::lower_bound(all.begin(), all.end(), point.idx) - all.begin();
        table.rows.push_back(static_cast<std::uint32_t>(at));
      }
    }
  }
  const std::uint64_t d = plan.distinct.size();
  plan.by_rows = d != 0 && d <= pairs / std::max<std::uint64_t>(n, 1);
  plan.block = plan.by_rows ? std::clamp(kRowScratch / d, kMinBlock, kMaxBlock) : kMaxBlock;
  return plan;
}

// Runs a visitor over every assigned point of every table, blocks spread over the pool.
// Each task makes its own visitor with make(block); within the block it calls
// visitor.link(point, position, distance) for the assigned points of table t in order and
// visitor.skip(point) for the others, followed by visitor.done(t). Before each point, visitor.cut() bounds what the visitor needs: a
// search may stop at the first distance no larger than it, and report that distance and
// its center instead of the link (a cut below every distance asks for the link itself).
// A visitor keeps its running values in its own members, which the compiler holds in
// registers instead of re-reading memory the rows might alias.
// Only every `every`-th block (0, every, 2·every, ...) is read; make(s) gets the task's
// index s among them.
template <class MakeVisitor>
void for_each_link(const SpaceND& space, const LinkPlan& plan, ThreadPool* pool,
                   const MakeVisitor& make, std::size_t every = 1) {
  const std::uint64_t n = space.size();
  const std::size_t blocks = read_blocks(n, plan.block, every);
  const std::size_t d = plan.distinct.size();
  const auto task = [&](std::size_t s) {
    const std::size_t b = s * every;
    const std::uint64_t begin = b * plan.block;
    const std::uint64_t end = std::min<std::uint64_t>(n, begin + plan.block);
    const std::size_t len = static_cast<std::size_t>(end - begin);
    std::vector<float> rows;
    if (plan.by_rows) {
      rows.resize(d * len);
      dist_block(space, plan.distinct, begin, end, rows.data(), len);
    }
    auto visitor = make(s);
    for (std::size_t t = 0; t < plan.tables.size(); ++t) {
      const LinkTable& table = plan.tables[t];
      const std::size_t old_centers = table.offsets.size() - 1;
      for (std::uint64_t p = begin; p < end; ++p) {
        std::uint64_t e = kUnassigned;
        if (table.wide != nullptr) {
          e = table.wide[p];
        } else if (table.narrow[p] != ShiftedRecord::kNoCenter) {
          e = table.narrow[p] & ShiftedRecord::kPositionMask;
        }
        if (e == kUnassigned) {
          visitor.skip(p);
          continue;
        }
        if (e >= old_centers) fail_index(old_centers, e);
        const std::size_t lo = table.offsets[e];
        const std::size_t hi = table.offsets[e + 1];
        if (lo == hi) fail_index(0, 0);
        // A distance no larger than the visitor's cut ends the search: the visitor has
        // said that it only needs to know the minimum is that small.
        const float cut = visitor.cut();
        float best = kMaxF32;
        std::size_t at = lo;
        if (plan.by_rows) {
          const float* column = rows.data() + (p - begin);
          for (std::size_t x = lo; x < hi; ++x) {
            const float dist = column[table.rows[x] * len];
            if (dist <= best) {
              best = dist;
              at = x;
              if (dist <= cut) break;
            }
          }
        } else {
          for (std::size_t x = lo; x < hi; ++x) {
            const float dist = space.dist(Point{p}, table.points[x]);
            if (dist <= best) {
              best = dist;
              at = x;
              if (dist <= cut) break;
            }
          }
        }
        visitor.link(p, table.positions[at], best);
      }
      visitor.done(t);
    }
  };
  if (pool == nullptr) {
    for (std::size_t b = 0; b < blocks; ++b) task(b);
  } else {
    pool->run_indexed(blocks, task);
  }
}

// The largest link distance per block and table, and the first point that reaches it.
// A point whose minimum is no larger than the largest so far cannot change it, so the
// search for that point may stop there.
struct LargestLink {
  float* slots;              // this block's slot of every table
  std::uint64_t* farthest;   // the same for the points
  float largest = kMinF32;
  std::uint64_t at = kUnassigned;
  float cut() const { return largest; }
  void link(std::uint64_t p, std::uint64_t, float dist) {
    if (dist > largest || at == kUnassigned) at = p;
    largest = std::max(largest, dist);
  }
  void skip(std::uint64_t) {}
  void done(std::size_t t) {
    slots[t] = largest;
    farthest[t] = at;
    largest = kMinF32;
    at = kUnassigned;
  }
};

// Every link into two lists by point.
struct WriteLink {
  std::span<std::uint64_t> position;
  std::span<float> distance;
  float cut() const { return kMinF32; }  // no distance is that small: every link is exact
  void link(std::uint64_t p, std::uint64_t at, float dist) {
    position[p] = at;
    distance[p] = dist;
  }
  void skip(std::uint64_t p) {
    position[p] = kUnassigned;
    distance[p] = kMaxF32;
  }
  void done(std::size_t) {}
};

}  // namespace

std::vector<float> covering_radii(const SpaceND& space, std::span<const LinkCandidate> candidates,
                                  ThreadPool* pool, std::size_t every, bool* exact,
                                  std::vector<std::uint64_t>* farthest) {
  if (every == 0) fail("Every block count of the covering radii must be positive");
  const LinkPlan plan = make_plan(space, candidates);
  const std::size_t c = candidates.size();
  const std::size_t all_blocks = read_blocks(space.size(), plan.block, 1);
  if (exact != nullptr) *exact = all_blocks <= 1 || every == 1;
  if (all_blocks <= 1) every = 1;
  const std::size_t blocks = read_blocks(space.size(), plan.block, every);
  // Slot b·c + t: the largest link distance of candidate t in block b.
  std::vector<float> largest(blocks * c, kMinF32);
  std::vector<std::uint64_t> points(blocks * c, kUnassigned);
  for_each_link(
      space, plan, pool,
      [&](std::size_t b) { return LargestLink{largest.data() + b * c, points.data() + b * c}; },
      every);
  std::vector<float> radii(c, kMinF32);
  std::vector<std::uint64_t> at(c, kUnassigned);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t t = 0; t < c; ++t) {
      const float value = largest[b * c + t];
      if (value > radii[t] || (at[t] == kUnassigned && points[b * c + t] != kUnassigned)) {
        at[t] = points[b * c + t];
      }
      radii[t] = std::max(radii[t], value);
    }
  }
  if (farthest != nullptr) *farthest = std::move(at);
  return radii;
}

float link_distance(const SpaceND& space, const LinkCandidate& candidate, std::uint64_t p) {
  std::uint64_t e = kUnassigned;
  std::size_t m = 0;
  if (candidate.clustering != nullptr) {
    e = checked_at(candidate.clustering->center_of, p);
    m = candidate.clustering->number_of_centers();
  } else {
    if (p >= candidate.record->entry.size()) fail_index(candidate.record->entry.size(), p);
    e = candidate.record->position_of(p);
    m = candidate.record->number_of_centers();
  }
  if (e == kUnassigned) return kMinF32;
  if (e >= m) fail_index(m, e);
  const NewCenters& new_centers = *candidate.new_centers;
  float best = kMaxF32;
  for (const std::uint64_t position : checked_at(new_centers.centers_in_cluster, e)) {
    const float dist = space.dist(Point{p}, new_centers.centers.get(position, space));
    if (dist <= best) best = dist;
  }
  return best;
}

void link_to_nearest(const SpaceND& space, const LinkCandidate& candidate, ThreadPool* pool,
                     std::span<std::uint64_t> position, std::span<float> distance) {
  const std::uint64_t n = space.size();
  if (position.size() != n) fail_eq(position.size(), n, "One link position per point");
  if (distance.size() != n) fail_eq(distance.size(), n, "One link distance per point");
  const LinkPlan plan = make_plan(space, std::span<const LinkCandidate>(&candidate, 1));
  for_each_link(space, plan, pool, [&](std::size_t) { return WriteLink{position, distance}; });
}

}  // namespace lomvar
