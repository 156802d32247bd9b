#include "utilities/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>

#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

// Many more holders than slots, on a pool larger than the slots: every holder gets in,
// never more than the capacity at once, and a slot left by an exception is free again.
TEST(Gate, AdmitsEveryHolderButNeverMoreThanItsCapacity) {
  for (const std::size_t capacity : {1u, 2u, 3u}) {
    Gate gate(capacity);
    std::atomic<std::size_t> inside{0};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> entered{0};
    ThreadPool pool(8);
    pool.run_indexed(2000, [&](std::size_t i) {
      try {
        const GateSlot slot(&gate);
        const std::size_t now = inside.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        entered.fetch_add(1);
        inside.fetch_sub(1);
        if (i % 7 == 0) throw std::runtime_error("leaves the slot");
      } catch (const std::runtime_error&) {
      }
    });
    EXPECT_EQ(entered.load(), 2000u);
    EXPECT_GE(most.load(), 1u);
    EXPECT_LE(most.load(), capacity);
    // Every slot came back: capacity holders get in at once on this thread.
    for (std::size_t s = 0; s < capacity; ++s) gate.acquire();
    for (std::size_t s = 0; s < capacity; ++s) gate.release();
  }
  const GateSlot none(nullptr);  // no gate: nothing to hold
}

}  // namespace
}  // namespace lomvar
