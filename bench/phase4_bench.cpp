// Phase-4 timings and how often a clustering ends without new centers.
//
//   lomvar_phase4_bench time [--n N] [--k 5,10,...] [--threads 1,8] [--rare]
//     Gaussian blobs in d = 5, three colors 5:3:2, L = n / (4k), intervals scaled with k;
//     with --rare a fourth color that lives in one blob only needs k/8 centers, which
//     makes the first flows reach far and leaves more opening lists to evaluate.
//     Phases 1 to 3 prepare the input once per k; phase 4 is timed at each thread count.
//   lomvar_phase4_bench absent [--instances N]
//     Small random instances through phases 1 to 4: how many clusterings get no new
//     centers, and how many color flows run out of edges.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "phase1/gonzalez.hpp"
#include "phase2/make_private.hpp"
#include "phase3/algebraic_pushing.hpp"
#include "phase4/neighborhood.hpp"
#include "phase4/phase4.hpp"
#include "phase4/shift_centers.hpp"
#include "problem/problem.hpp"
#include "utilities/format.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

// Splits the text at commas and keeps the given order. An empty text gives an empty list, and a
// trailing comma adds no entry, because getline finds nothing left to extract after it.
std::vector<std::uint64_t> parse_list(const std::string& text) {
  std::vector<std::uint64_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stoull(item));
  return values;
}

// With `rare`, a fourth color holds one in thirty points of the first blob and nothing
// elsewhere.
SpaceND blobs(std::uint64_t n, std::uint64_t seed, bool rare) {
  constexpr std::size_t kDim = 5;
  constexpr std::size_t kBlobs = 30;
  // The seed alone fixes the sequence of draws, so calls with the same arguments give the same
  // points. Adding, removing or reordering a draw changes every value after it.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> where(-50.0f, 50.0f);
  std::normal_distribution<float> spread(0.0f, 3.0f);
  // The weights add up to 10, so labels 0, 1 and 2 come up with chances 0.5, 0.3 and 0.2. Label 3
  // is never drawn here and stays free for the rare color.
  std::discrete_distribution<std::uint64_t> color({5, 3, 2});
  std::vector<float> centers(kBlobs * kDim);
  // The blob centers are drawn before any point, so they depend on the seed but not on n.
  for (float& c : centers) c = where(rng);
  PointRows rows;
  rows.count = n;
  rows.dim = kDim;
  rows.values.resize(n * kDim);
  std::vector<std::uint64_t> colors(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    // Each point picks its blob independently, so the blobs hold about n / 30 points each, not
    // exactly equal shares.
    const std::size_t blob = rng() % kBlobs;
    for (std::size_t d = 0; d < kDim; ++d) {
      rows.values[p * kDim + d] = centers[blob * kDim + d] + spread(rng);
    }
    colors[p] = color(rng);
    // Overwrites the color drawn above. About 1 in 900 points gets it (1/30 for the blob times
    // 1/30 within it), some 111 of 100000. The last draw happens only for points of blob 0 with
    // `rare` set, so from the first such point on the two kinds of space differ in more than this
    // color.
    if (rare && blob == 0 && rng() % 30 == 0) colors[p] = 3;
  }
  return SpaceND::by_ndpoints(std::move(rows), std::move(colors));
}

// Lower bounds a quarter, a fifth and an eighth of k; upper bounds about twice that. With
// `rare`, the rare color needs an eighth of k as well.
ClusteringProblem scaled_problem(std::uint64_t n, std::uint64_t k, bool rare) {
  // Integer division: n = 100000 and k = 5 give L = 5000, so all k centers together claim about a
  // quarter of the points.
  ClusteringProblem problem{k, n / (4 * k), {}};
  // Holds the last place for the rare color, whose label 3 must match index 3 of the intervals.
  // The loop below inserts in front of it, and its bounds are filled in at the end.
  if (rare) problem.rep_intervals.push_back({0, k});
  for (const auto& [lower, upper] : {std::pair{0.25, 0.45}, {0.2, 0.4}, {0.125, 0.3}}) {
    const auto a = static_cast<std::uint64_t>(lower * static_cast<double>(k));
    // Adding 0.999 before the cut rounds fractions up, while the lower bound is cut down. For k =
    // 10 the pairs become {2, 5}, {2, 4} and {1, 3}: the lower bounds sum to 5 and the upper ones
    // to 12, so 10 centers fit between them.
    const auto b = static_cast<std::uint64_t>(upper * static_cast<double>(k) + 0.999);
    // With `rare` the insertion point is just before the placeholder, otherwise it is the end.
    // Either way colors 0, 1 and 2 keep their order.
    problem.rep_intervals.insert(problem.rep_intervals.end() - (rare ? 1 : 0), {a, b});
  }
  if (rare) {
    // Replaces the placeholder; k = 80 gives {10, 20} and k = 10 gives {1, 2}.
    const auto a = static_cast<std::uint64_t>(0.125 * static_cast<double>(k));
    problem.rep_intervals.back() = {a, 2 * a};
  }
  return problem;
}

// Generates the points once and reuses them for every k, so the rows differ only by the problem.
// The first k whose problem is rejected ends the run with status 1, and the rows printed before it
// stand.
int run_time(std::uint64_t n, const std::vector<std::uint64_t>& ks,
             const std::vector<std::uint64_t>& threads, bool rare) {
  const SpaceND space = blobs(n, 1, rare);
  std::printf("phase 4 at n = %llu, d = 5 (%s, L = n/(4k))\n", static_cast<unsigned long long>(n),
              rare ? "three colors 5:3:2 and a rare one inside one blob needing k/8 centers"
                   : "three colors 5:3:2");
  std::printf("%6s %14s %14s %10s %9s", "k", "neighborhoods", "lists", "flows", "absent");
  // One column per thread count, in list order; the times collected below are printed in that same
  // order.
  for (const std::uint64_t t : threads) std::printf(" %12s", ("T=" + std::to_string(t)).c_str());
  std::printf("\n");
  for (const std::uint64_t k : ks) {
    const ClusteringProblem problem = scaled_problem(n, k, rare);
    if (const auto message = assert_clustering_problem(space, problem)) {
      std::printf("k = %llu: %s\n", static_cast<unsigned long long>(k), message->c_str());
      return 1;
    }
    const Centers centers = gonzalez_heuristic(space, k);
    // Uses every available CPU whatever `threads` says, because this step is only preparation and
    // is not timed.
    const std::vector<CompactClustering> clusterings =
        make_private(space, problem.privacy_bound, centers, available_cpus());
    const PhaseThreeResult pushed = algebraic_pushing(space, problem, clusterings);
    // Sums the opening lists over all clusterings, as a measure of how much work phase 4 is given.
    std::uint64_t lists = 0;
    for (const auto& per_clustering : pushed.opening_lists) lists += per_clustering.size();

    // Measured on its own for the "neighborhoods" column. The phase4 call below takes the centers
    // and the opening lists, not this result.
    const Clock::time_point n0 = Clock::now();
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers);
    const Clock::time_point n1 = Clock::now();

    std::vector<std::string> times;
    std::uint64_t flows = 0;
    std::uint64_t absent = 0;
    for (const std::uint64_t t : threads) {
      const Clock::time_point r0 = Clock::now();
      const PhaseFourResult result = phase4(space, problem, pushed.opening_lists, centers, t);
      const Clock::time_point r1 = Clock::now();
      times.push_back(format_duration(elapsed(r0, r1)));
      // Starts again from zero for every thread count, so the row shows the counts of the last run
      // rather than a sum over all runs.
      flows = 0;
      absent = 0;
      for (const std::uint64_t f : result.flow_problems) flows += f;
      // An empty entry means that this clustering got no new centers.
      for (const auto& entry : result.new_centers) absent += entry ? 0 : 1;
    }
    std::printf("%6llu %14s %14llu %10llu %9llu", static_cast<unsigned long long>(k),
                format_duration(elapsed(n0, n1)).c_str(), static_cast<unsigned long long>(lists),
                static_cast<unsigned long long>(flows), static_cast<unsigned long long>(absent));
    for (const std::string& t : times) std::printf(" %12s", t.c_str());
    std::printf("\n");
    // Shows each row as soon as its k is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  return 0;
}

// A random valid problem on a random small space, or nullopt when the draw is invalid.
std::optional<std::pair<SpaceND, ClusteringProblem>> small_instance(std::mt19937_64& rng) {
  // The remainder is 0 to 180, so n lies in 20..200.
  const std::uint64_t n = 20 + rng() % 181;
  const std::uint64_t labels = 2 + rng() % 3;
  std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
  PointRows rows;
  rows.count = n;
  rows.dim = 2;
  for (std::uint64_t p = 0; p < 2 * n; ++p) rows.values.push_back(coordinate(rng));
  std::vector<double> weights;
  // Weights run from 1 to 5, so every label can occur, though a small space may still miss one.
  for (std::uint64_t c = 0; c < labels; ++c) weights.push_back(1.0 + static_cast<double>(rng() % 5));
  std::discrete_distribution<std::uint64_t> color(weights.begin(), weights.end());
  std::vector<std::uint64_t> colors(n);
  for (auto& c : colors) c = color(rng);
  SpaceND space = SpaceND::by_ndpoints(std::move(rows), std::move(colors));
  const std::uint64_t k = 2 + rng() % 7;
  // With n at least 20 and k at most 8, n / (2k) is at least 1, so the remainder is always
  // defined. L stays within 1..n/(2k), and k centers claim at most half of the points.
  ClusteringProblem problem{k, 1 + rng() % (n / (2 * k)), {}};
  // Every other draw has tight intervals (lower = upper), whose lower bounds often add up
  // to k.
  const bool tight = rng() % 2 == 0;
  // In a loose draw the lower bound is at most half the upper one: upper = 5 gives a lower bound
  // of 0, 1 or 2. The + 1 keeps the divisor above zero when upper is 0.
  for (std::uint64_t c = 0; c < labels; ++c) {
    const std::uint64_t upper = rng() % (k + 1);
    problem.rep_intervals.push_back({tight ? upper : rng() % (upper / 2 + 1), upper});
  }
  if (assert_clustering_problem(space, problem)) return std::nullopt;
  return std::pair{std::move(space), std::move(problem)};
}

// Calls shift_centers for each clustering itself, because it needs the flow counters of every
// single result. The fixed seed makes the counts repeatable.
int run_absent(std::uint64_t wanted) {
  std::mt19937_64 rng(7);
  std::uint64_t instances = 0, clusterings = 0, absent = 0, any_absent = 0, all_absent = 0;
  std::uint64_t flows = 0, incomplete = 0, skipped_everything = 0;
  while (instances < wanted) {
    auto drawn = small_instance(rng);
    // A rejected draw does not count as an instance. The generator has moved on, so the next
    // attempt differs.
    if (!drawn) continue;
    const auto& [space, problem] = *drawn;
    ++instances;
    const Centers centers = gonzalez_heuristic(space, problem.k);
    const std::vector<CompactClustering> private_clusterings =
        make_private(space, problem.privacy_bound, centers, 2);
    PhaseThreeResult pushed = algebraic_pushing(space, problem, private_clusterings);
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers);
    // The sum of the lower bounds is the same for all clusterings of an instance, so it is
    // computed once.
    std::uint64_t lower_sum = 0;
    for (const RepInterval& interval : problem.rep_intervals) lower_sum += interval.lower;
    std::uint64_t absent_here = 0;
    // Index j selects the neighborhoods and the opening lists of the same clustering; the two must
    // stay paired.
    for (std::uint64_t j = 0; j < problem.k; ++j) {
      const ShiftResult result =
          shift_centers(problem, lower_sum, j, sort_neighborhoods(neighborhoods, j),
                        pushed.opening_lists[j]);
      ++clusterings;
      flows += result.flow_problems;
      incomplete += result.incomplete_flows;
      if (!result.best) {
        ++absent_here;
        // No result and no flow solved means that every opening list was passed over before a flow
        // was tried.
        if (result.flow_problems == 0) ++skipped_everything;
      }
    }
    absent += absent_here;
    // The comparisons add 1 or 0 per instance, whereas `absent` counts clusterings. As k is at
    // least 2, an instance in all_absent is also in any_absent.
    any_absent += absent_here != 0;
    all_absent += absent_here == problem.k;
  }
  // A zero total gives 0 percent instead of a division by zero, for instance when no instance was
  // asked for.
  const auto pct = [](std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  };
  std::printf("%llu random instances (n 20..200, d = 2, 2..4 colors, k 2..8, L 1..n/(2k), "
              "half with tight intervals)\n",
              static_cast<unsigned long long>(instances));
  std::printf("  clusterings without new centers: %llu of %llu (%.2f%%); every list skipped: %llu\n",
              static_cast<unsigned long long>(absent), static_cast<unsigned long long>(clusterings),
              pct(absent, clusterings), static_cast<unsigned long long>(skipped_everything));
  std::printf("  instances with such a clustering: %llu (%.2f%%); with no new centers at all: %llu\n",
              static_cast<unsigned long long>(any_absent), pct(any_absent, instances),
              static_cast<unsigned long long>(all_absent));
  std::printf("  color flows that ran out of edges: %llu of %llu (%.2f%%)\n",
              static_cast<unsigned long long>(incomplete), static_cast<unsigned long long>(flows),
              pct(incomplete, flows));
  return 0;
}

}  // namespace
}  // namespace lomvar

// The first argument is always taken as the mode, so options can only follow a mode. Usage errors
// return 2 and failed runs 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "time";
  std::uint64_t n = 100000;
  std::uint64_t instances = 300;
  std::vector<std::uint64_t> ks{5, 10, 20, 40, 80};
  std::vector<std::uint64_t> threads{1, 8};
  bool rare = false;
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rare") {
      rare = true;
      // This flag has no value, so the index steps back by one to offset the += 2 of the loop:
      // from i = 2 it goes to 1 and then to 3, the next argument.
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[i + 1];
    if (flag == "--n") n = std::stoull(value);
    else if (flag == "--k") ks = lomvar::parse_list(value);
    else if (flag == "--threads") threads = lomvar::parse_list(value);
    else if (flag == "--instances") instances = std::stoull(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  try {
    // Options of the other mode are accepted and have no effect: run_absent looks only at
    // `instances`, and run_time never sees it.
    if (mode == "time") return lomvar::run_time(n, ks, threads, rare);
    if (mode == "absent") return lomvar::run_absent(instances);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s (time or absent)\n", mode.c_str());
  return 2;
}
