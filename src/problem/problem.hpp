// The statement of one privacy-preserving representative k-center problem and its
// two validations.
//
// Choose `k` centers among the points and assign points to them so that every center
// serves at least `privacy_bound` points and, for every color c with an entry in
// `rep_intervals`, between lower and upper of the centers have color c. Colors without
// an entry are unconstrained.
//
// Validations return a message instead of failing; the callers decide how to report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "space/space.hpp"

namespace lomvar {

struct RepInterval {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  friend bool operator==(const RepInterval&, const RepInterval&) = default;
};

struct ClusteringProblem {
  std::uint64_t k = 0;
  std::uint64_t privacy_bound = 0;
  std::vector<RepInterval> rep_intervals;
};

// "Clustering-Problem with k = 3, privacy_bound = 2 and representative_intervals: (0,1), (1,2)."
std::string to_string(const ClusteringProblem& problem);

// Checks the statement alone: k ≥ 1, lower ≤ upper per interval, sum of lowers ≤ k.
std::optional<std::string> assert_problem_parameters(const ClusteringProblem& problem);

// Checks the statement against a space: the above, then enough points for k centers of
// L points each, enough points of every color for its lower bound, no lower bound on an
// absent color, and enough admissible points to fill k centers. One pass over the points.
std::optional<std::string> assert_clustering_problem(const SpaceND& space,
                                                     const ClusteringProblem& problem);

// Checks that n points can give each of m given centers privacy_bound points (n ≥ m·L,
// compared without forming the product, which could wrap).
std::optional<std::string> assert_enough_points(std::uint64_t n, std::uint64_t m,
                                                std::uint64_t privacy_bound);

}  // namespace lomvar
