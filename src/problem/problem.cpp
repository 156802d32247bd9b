/*
 * Formats a clustering problem and tests whether it can be satisfied, first on its own and then
 * against a space. Each check returns the message of the first condition that fails, or nullopt
 * when all hold. assert_clustering_problem starts with the parameter check, so its later steps can
 * rely on k being at least 1 and on ordered intervals. The bounds are compared in forms that
 * cannot wrap around in 64 bits.
 */
#include "problem/problem.hpp"

#include <algorithm>

namespace lomvar {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// Sums saturate: an overflowing sum of lower bounds is certainly larger than k.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // a + b wraps exactly when a exceeds UINT64_MAX - b, and that difference itself cannot
  // underflow.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::string to_string(const ClusteringProblem& problem) {
  std::string text = "Clustering-Problem with k = " + str(problem.k) +
                     ", privacy_bound = " + str(problem.privacy_bound) +
                     " and representative_intervals: ";
  for (std::size_t c = 0; c < problem.rep_intervals.size(); ++c) {
    if (c != 0) text += ", ";
    text += '(';
    text += str(problem.rep_intervals[c].lower);
    text += ',';
    text += str(problem.rep_intervals[c].upper);
    text += ')';
  }
  text += ".";
  return text;
}

std::optional<std::string> assert_problem_parameters(const ClusteringProblem& problem) {
  if (problem.k == 0) {
    return "We have k = " + str(problem.k) + "! There should be at least one center.";
  }
  if (problem.rep_intervals.empty()) return std::nullopt;
  for (std::size_t c = 0; c < problem.rep_intervals.size(); ++c) {
    const auto& interval = problem.rep_intervals[c];
    if (interval.upper < interval.lower) {
      return "The interval of color " + str(c) + " is (" + str(interval.lower) + ", " +
             str(interval.upper) + "). Lower bound cannot be bigger than the upper bound.";
    }
  }
  std::uint64_t lower_sum = 0;
  for (const auto& interval : problem.rep_intervals) {
    lower_sum = saturating_add(lower_sum, interval.lower);
  }
  // A sum equal to k is accepted: the lower bounds then fix the color of every center.
  if (lower_sum > problem.k) {
    return "The sum of the lower bounds of the representative intervals is " + str(lower_sum) +
           ", which is larger than k = " + str(problem.k) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> assert_clustering_problem(const SpaceND& space,
                                                     const ClusteringProblem& problem) {
  if (auto message = assert_problem_parameters(problem)) return message;
  const std::uint64_t n = space.size();
  const std::uint64_t k = problem.k;
  const std::uint64_t L = problem.privacy_bound;
  if (n < k) {
    return "We have n < k (" + str(n) + " < " + str(k) +
           ")! We need more points than centers.";
  }
  // k·L may exceed 64 bits; then it certainly exceeds n.
  if (L != 0 && k > n / L) {
    // Rounding down keeps the test exact: for n = 10 and L = 3, n / L is 3, so k = 3 passes (9
    // points) and k = 4 is refused (12 points).
    return "We have n < k * L (" + str(n) + " < " + str(k) + " * " + str(L) +
           ")! We need enough points so that k center can satisfy the privacy condition.";
  }
  // Indexed by color without a check, so every color in the space must be below gamma.
  std::vector<std::uint64_t> count(space.gamma, 0);
  for (const std::uint64_t color : space.colors) ++count[color];

  const std::uint64_t gamma = space.gamma;
  const std::uint64_t r = problem.rep_intervals.size();
  // Colors below covered have both points and an interval. Beyond it lie either intervals without
  // points or colors without an interval, never both.
  const std::uint64_t covered = std::min(gamma, r);
  for (std::uint64_t c = 0; c < covered; ++c) {
    if (count[c] < problem.rep_intervals[c].lower) {
      return "There are " + str(count[c]) + " points of color " + str(c) +
             ", but we require a = " + str(problem.rep_intervals[c].lower) +
             " of the centers to be of this color.";
    }
  }
  // An interval for an absent color is accepted as long as its lower bound is 0.
  for (std::uint64_t c = gamma; c < r; ++c) {
    if (problem.rep_intervals[c].lower != 0) {
      return "We want " + str(problem.rep_intervals[c].lower) + " centers of color " + str(c) +
             ", but there is not a single point of that color. We have gamma = " + str(gamma) +
             ".";
    }
  }
  // Counts the points that could serve as centers at once. With counts 5, 4, 2 and intervals
  // (0,2), (1,9), the sum is 2 + 4 + 2 = 8, so k may be at most 8. No term exceeds its color's
  // count, so this sum needs no saturation.
  std::uint64_t s = 0;
  for (std::uint64_t c = 0; c < covered; ++c) s += std::min(problem.rep_intervals[c].upper, count[c]);
  for (std::uint64_t c = covered; c < gamma; ++c) s += count[c];
  if (s < k) {
    return "The sum of the upper bounds of the representative intervals (or the number of "
           "points of that color) is " +
           str(s) + ", which is smaller than k = " + str(k) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> assert_enough_points(std::uint64_t n, std::uint64_t m,
                                                std::uint64_t privacy_bound) {
  // The zero test also guards the division. m = 0 passes for any n.
  if (privacy_bound == 0 || m <= n / privacy_bound) return std::nullopt;
  return "Not enough points (n = " + str(n) + ") to satisfy the privacy_bound of " +
         str(privacy_bound) + " for k = " + str(m) + " centers.";
}

}  // namespace lomvar
