/*
 * Two Python entry points that compute over an engine space and hand back raw bytes: one runs the
 * farthest-first selection, the other fills a matrix of distances. Each reads its arguments and
 * raises on bad ones first, then computes inside `run_released` into a C++ container declared
 * outside the lambda. The result is copied into a bytearray only after that call returns, because
 * creating Python objects needs the interpreter lock.
 */
#include "lomvar_ml_native/bounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/python_run.hpp"
#include "lomvar_ml_native/space_object.hpp"
#include "phase1/gonzalez.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "space/blocked_distance.hpp"
#include "utilities/system.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::ml {
namespace {

constexpr auto kFarthestParams = std::array{
    Param{"space", ParamKind::required},
    Param{"count", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kFarthest{"farthest_first()", kFarthestParams};

constexpr auto kRowsParams = std::array{
    Param{"space", ParamKind::required},
    Param{"points", ParamKind::required},
    Param{"thread_count", ParamKind::keyword_only},
};
constexpr Signature kRows{"distance_rows()", kRowsParams};

// Points of a row range per task: a few hundred kilobytes of output per task.
constexpr std::uint64_t kRowRange = 1 << 14;

// Leaving the count out and passing 0 come to the same thing: one thread per available CPU.
std::size_t threads_of(const PyRef& given) {
  const std::uint64_t threads = convert_or("thread_count", given, std::uint64_t{0}, to_count);
  return threads == 0 ? available_cpus() : static_cast<std::size_t>(threads);
}

// A bytearray holding a copy of `bytes` bytes (its storage has no alignment guarantee, so
// values are computed elsewhere and copied in).
PyRef bytearray_of(const void* data, std::size_t bytes) {
  PyRef array = own(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  char* out = PyByteArray_AsString(array.get());
  if (out == nullptr) throw_python_error();
  // An empty vector may hand over a null `data`, which memcpy must not be given even for zero
  // bytes.
  if (bytes != 0) std::memcpy(out, data, bytes);
  return array;
}

}  // namespace

PyObject* farthest_first(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kFarthest, args, kwargs);
    const SpaceND& space = convert_argument("space", given[0].get(), space_of);
    const std::uint64_t count = convert_argument("count", given[1].get(), to_count);
    const std::size_t threads = threads_of(given[2]);
    // An empty space is refused too, since no count satisfies 1 <= count <= 0.
    if (count == 0 || count > space.size()) {
      raise_problem("count must lie in 1..n = " + std::to_string(space.size()) + ", got " +
                    std::to_string(count));
    }
    Centers chosen;
    run_released(Callbacks{}, [&] {
      ThreadPool pool(threads);
      chosen = gonzalez_heuristic(space, count, &pool, 0);
    });
    return bytearray_of(chosen.indices.data(), chosen.size() * sizeof(std::uint64_t));
  });
}

PyObject* distance_rows(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<3>(kRows, args, kwargs);
    const SpaceND& space = convert_argument("space", given[0].get(), space_of);
    const std::vector<std::uint64_t> indices =
        convert_argument("points", given[1].get(), to_counts);
    const std::size_t threads = threads_of(given[2]);
    const std::uint64_t n = space.size();
    std::vector<Point> points;
    points.reserve(indices.size());
    // Indices are checked before the result is allocated; n itself is refused, as positions run
    // from 0 to n - 1.
    for (const std::uint64_t p : indices) {
      if (p >= n) {
        raise_problem("point " + std::to_string(p) + " is not a point index below n = " +
                      std::to_string(n));
      }
      points.push_back(Point{p});
    }
    std::vector<float> rows(points.size() * n);
    run_released(Callbacks{}, [&] {
      if (points.empty()) return;
      // Rounded up so a partial last range gets its own task: n = 40000 gives 56383 / 16384 = 3
      // ranges, the last covering 32768 to 40000.
      const std::size_t ranges = static_cast<std::size_t>((n + kRowRange - 1) / kRowRange);
      run_indexed(std::min(threads, ranges), ranges, [&](std::size_t r) {
        const std::uint64_t begin = r * kRowRange;
        const std::uint64_t end = std::min(n, begin + kRowRange);
        // Row i starts at i·n, so starting at column `begin` with stride n puts this range into
        // columns begin to end - 1 of each row. Tasks therefore write disjoint elements and need
        // no lock.
        dist_block(space, points, begin, end, rows.data() + begin, n);
      });
    });
    return bytearray_of(rows.data(), rows.size() * sizeof(float));
  });
}

}  // namespace lomvar::ml
