#include "phase2/buckets.hpp"

#include <limits>

#include "utilities/error.hpp"
#include "utilities/select.hpp"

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

template <class I>
std::vector<Bucket> put_into_buckets_recursion(std::span<Edge<I>> slice, std::uint64_t s,
                                               std::size_t offset) {
  const std::size_t m = slice.size();
  if (m == 0) return {};
  if (m <= s) return {Bucket{offset, m}};
  const std::size_t c = split_point(m);
  smallest_to_front(slice, c);
  std::vector<Bucket> buckets = put_into_buckets_recursion(slice.first(c), s, offset);
  const std::vector<Bucket> upper = put_into_buckets_recursion(slice.subspan(c), s, offset + c);
  buckets.insert(buckets.end(), upper.begin(), upper.end());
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
    to_split.clear();
    for (std::size_t b = 0; b < level.size(); ++b) {
      if (level[b].length > s) to_split.push_back(b);
    }
    if (to_split.empty()) return level;
    pool.run_indexed(to_split.size(), [&](std::size_t t) {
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
