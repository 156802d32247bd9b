#include "phase2/buckets.hpp"

#include <algorithm>
#include <limits>

#include "phase2/batches.hpp"
#include "phase2/blocked_select.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::phase2 {
namespace {

// Where a piece of length m is split: the upper half of an odd length is the shorter.
std::size_t split_point(std::size_t m) { return (m - 1) / 2 + 1; }

// base^exponent by repeated squaring, saturating at the largest 64-bit value.
std::uint64_t saturating_power(std::uint64_t base, std::uint64_t exponent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1u) result = (base != 0 && result > kMax / base) ? kMax : result * base;
    exponent >>= 1;
    if (exponent > 0) base = (base != 0 && base > kMax / base) ? kMax : base * base;
  }
  return result;
}

}  // namespace

std::uint64_t max_bucket_size(std::uint64_t n, std::uint64_t k, std::uint64_t exponent) {
  if (k == 0) fail("There need to be at least one center.");
  if (n == 0) return 1;
  const std::uint64_t divisor = saturating_power(k, exponent);
  const unsigned __int128 four_n = static_cast<unsigned __int128>(n) * 4;
  const unsigned __int128 s = (four_n - 1) / divisor + 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return s > kMax ? kMax : static_cast<std::uint64_t>(s);
}

namespace {

// The sequential recursion: appends the buckets of the slice (which starts at `offset`
// in the edge list) to `out`, lower half first.
template <class I>
void split_recursively(std::span<Edge<I>> slice, std::uint64_t s, std::size_t offset,
                       std::vector<Bucket>& out) {
  const std::size_t m = slice.size();
  if (m == 0) return;
  if (m <= s) {
    out.push_back(Bucket{offset, m});
    return;
  }
  const std::size_t c = split_point(m);
  smallest_to_front(slice, c);
  split_recursively(slice.first(c), s, offset, out);
  split_recursively(slice.subspan(c), s, offset + c, out);
}

}  // namespace

template <class I>
std::vector<Bucket> put_into_buckets_recursion(std::span<Edge<I>> slice, std::uint64_t s,
                                               std::size_t offset) {
  std::vector<Bucket> buckets;
  split_recursively(slice, s, offset, buckets);
  return buckets;
}

template <class I>
std::vector<Bucket> put_into_buckets_on(ThreadPool& pool, std::span<Edge<I>> edges,
                                        std::uint64_t n, std::uint64_t k,
                                        std::uint64_t exponent) {
  const std::uint64_t s = max_bucket_size(n, k, exponent);
  std::vector<Bucket> level;
  if (!edges.empty()) level.push_back(Bucket{0, edges.size()});
  std::vector<Bucket> next;
  std::vector<std::size_t> to_split;
  for (;;) {
    check_stop();
    std::size_t longest = 0;
    for (const Bucket& piece : level) longest = std::max(longest, piece.length);
    if (longest <= s) return level;
    // Enough pieces to keep the pool busy, and none for the blocked selection: each
    // piece finishes its whole subtree in one task. The selections are those the levels
    // would make, so only the schedule changes, not the buckets.
    if (level.size() >= 4 * pool.size() && longest < kBlockedSelectFrom) {
      std::vector<std::vector<Bucket>> parts(level.size());
      run_batch(pool, level.size(), edges.size(), [&](std::size_t t) {
        split_recursively(bucket_edges(edges, level[t]), s, level[t].start, parts[t]);
      });
      std::vector<Bucket> buckets;
      for (const std::vector<Bucket>& part : parts) {
        buckets.insert(buckets.end(), part.begin(), part.end());
      }
      return buckets;
    }
    // One level: long pieces use the whole pool one after the other, the others one
    // task each.
    to_split.clear();
    std::size_t elements = 0;
    for (std::size_t b = 0; b < level.size(); ++b) {
      const Bucket& piece = level[b];
      if (piece.length <= s) continue;
      if (piece.length >= kBlockedSelectFrom) {
        blocked_select(pool, bucket_edges(edges, piece), split_point(piece.length));
        continue;
      }
      to_split.push_back(b);
      elements += piece.length;
    }
    run_batch(pool, to_split.size(), elements, [&](std::size_t t) {
      const Bucket& piece = level[to_split[t]];
      smallest_to_front(bucket_edges(edges, piece), split_point(piece.length));
    });
    next.clear();
    for (const Bucket& piece : level) {
      if (piece.length <= s) {
        next.push_back(piece);
        continue;
      }
      const std::size_t c = split_point(piece.length);
      next.push_back(Bucket{piece.start, c});
      next.push_back(Bucket{piece.start + c, piece.length - c});
    }
    level.swap(next);
  }
}

template <class I>
std::vector<Bucket> put_into_buckets(std::span<Edge<I>> edges, std::uint64_t n, std::uint64_t k,
                                     std::uint64_t exponent, std::size_t thread_count) {
  // Fail on k = 0 before any thread is started.
  max_bucket_size(n, k, exponent);
  ThreadPool pool(thread_count);
  return put_into_buckets_on(pool, edges, n, k, exponent);
}

#define LOMVAR_PHASE2_BUCKETS(I)                                                             \
  template std::vector<Bucket> put_into_buckets<I>(std::span<Edge<I>>, std::uint64_t,        \
                                                   std::uint64_t, std::uint64_t, std::size_t); \
  template std::vector<Bucket> put_into_buckets_on<I>(ThreadPool&, std::span<Edge<I>>,       \
                                                      std::uint64_t, std::uint64_t,          \
                                                      std::uint64_t);                        \
  template std::vector<Bucket> put_into_buckets_recursion<I>(std::span<Edge<I>>,             \
                                                             std::uint64_t, std::size_t);

LOMVAR_PHASE2_BUCKETS(std::uint32_t)
LOMVAR_PHASE2_BUCKETS(std::uint64_t)
#undef LOMVAR_PHASE2_BUCKETS

}  // namespace lomvar::phase2
