#include "phase2/make_private.hpp"

#include <string>

#include "phase2/sweep.hpp"
#include "utilities/error.hpp"

namespace lomvar {

namespace {

std::vector<Clustering> run(const SpaceND& space, std::uint64_t privacy_bound,
                            const Centers& centers, std::size_t thread_count, bool last_only) {
  if (centers.empty()) fail("There need to be at least one center.");
  // Fails with "Error: Some center is not a point of the current space." before any work.
  centers.get_all(space);
  const std::uint64_t n = space.size();
  const std::uint64_t k = centers.size();
  if (privacy_bound != 0 && k > n / privacy_bound) {
    fail("Not enough points (n = " + std::to_string(n) + ") to satisfy the privacy_bound of " +
         std::to_string(privacy_bound) + " for k = " + std::to_string(k) + " centers.");
  }
  if (phase2::fits_compact_indices(n, k)) {
    return phase2::make_private_with<std::uint32_t>(space, privacy_bound, centers, thread_count,
                                                    last_only);
  }
  return phase2::make_private_with<std::uint64_t>(space, privacy_bound, centers, thread_count,
                                                  last_only);
}

}  // namespace

std::vector<Clustering> make_private(const SpaceND& space, std::uint64_t privacy_bound,
                                     const Centers& centers, std::size_t thread_count) {
  return run(space, privacy_bound, centers, thread_count, false);
}

Clustering make_private_last(const SpaceND& space, std::uint64_t privacy_bound,
                             const Centers& centers, std::size_t thread_count) {
  return std::move(run(space, privacy_bound, centers, thread_count, true).back());
}

}  // namespace lomvar
