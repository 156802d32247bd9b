// Times the private assignment search stage by stage on uniform random points.
//
// Not part of any build target or package. Build it against the core library of a
// CMake build directory, for example:
//   cmake -S . -B build/dev -G Ninja && cmake --build build/dev
//   g++ -O3 -std=c++20 -ffp-contract=off -Isrc bench/private_assignment_timing.cpp
//       build/dev/src/liblomvar_core.a -lpthread -o build/private_assignment_timing
// (one command line).
// Run: build/private_assignment_timing MODE n k d threads [L]   (L defaults to n/(4k); the
// centers are the first k points). MODE "stages" times the stages one by one, MODE
// "entry" only the public entry make_private. Prints one line "key=value ..." with the
// times in seconds, the radius of the last clustering and the peak resident set in MiB
// (one run per process, so that the peak is that of the one run).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "phase2/make_private.hpp"
#include "phase2/sweep.hpp"
#include "utilities/system.hpp"

namespace {

double seconds_since(lomvar::Clock::time_point from) {
  return std::chrono::duration<double>(lomvar::Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s stages|entry n k d threads [L]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t k = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t d = std::strtoull(argv[4], nullptr, 10);
  const std::size_t threads = std::strtoull(argv[5], nullptr, 10);
  const std::uint64_t L = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : n / (4 * k);

  lomvar::PointRows rows;
  rows.count = n;
  rows.dim = d;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  rows.values.resize(n * d);
  for (float& v : rows.values) v = uniform(rng);
  const lomvar::SpaceND space =
      lomvar::SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(n, 0));
  lomvar::Centers centers;
  for (std::uint64_t j = 0; j < k; ++j) centers.push_back(j);
  const std::vector<lomvar::Point> points = centers.get_all(space);

  std::string times;
  float radius = 0;
  if (mode == "entry") {
    const auto t = lomvar::Clock::now();
    const auto result = lomvar::make_private(space, L, centers, threads);
    times = "make_private=" + std::to_string(seconds_since(t));
    radius = result.back().radius;
  } else if (mode == "stages") {
    // The sweep builds the edge slabs it reaches, so their passes count into its time.
    namespace phase2 = lomvar::phase2;
    const auto start = lomvar::Clock::now();
    double sample_s = 0, sweep_s = 0;
    std::size_t passes = 0;
    std::vector<std::vector<std::uint32_t>> settled;
    lomvar::ThreadPool pool(threads);
    {
      auto t = lomvar::Clock::now();
      auto slabs = phase2::make_edge_slabs<std::uint32_t>(space, points, L);
      sample_s = seconds_since(t);
      t = lomvar::Clock::now();
      settled = phase2::sweep(pool, L, k, slabs);
      sweep_s = seconds_since(t);
      passes = slabs.passes;
    }
    const auto t = lomvar::Clock::now();
    std::vector<lomvar::CompactClustering> result(settled.size());
    for (std::size_t r = 0; r < result.size(); ++r) {
      result[r].centers.indices.assign(centers.indices.begin(), centers.indices.begin() + static_cast<std::ptrdiff_t>(r + 1));
      result[r].center_of = std::move(settled[r]);
    }
    phase2::complete_clusterings(pool, result, space, points);
    const double clusterings_s = seconds_since(t);
    times = "sample=" + std::to_string(sample_s) + " slabs=" + std::to_string(passes) +
            " sweep=" + std::to_string(sweep_s) + " clusterings=" + std::to_string(clusterings_s) +
            " total=" + std::to_string(seconds_since(start));
    radius = result.back().radius;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("n=%llu k=%llu d=%llu L=%llu threads=%zu %s radius=%.6g peak_mib=%.1f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(k),
              static_cast<unsigned long long>(d), static_cast<unsigned long long>(L), threads,
              times.c_str(), static_cast<double>(radius),
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
