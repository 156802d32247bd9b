// A gate that lets at most a fixed number of holders in at a time.
//
// Phase 5 bounds how many workers hold lists of a point each at once, so that memory does
// not grow with the thread count. The gate is a mutex, a count and a condition variable:
// every change of the count happens under the mutex and every wait re-checks it under the
// mutex, so a release can never be missed by a waiter (std::counting_semaphore of
// libstdc++ 12 waits on a futex without that guarantee and was seen to sleep for ever).
//
// Invariant: 0 <= free slots <= capacity; a holder owns exactly one slot from the return
// of acquire() to its release().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lomvar {

class Gate {
 public:
  explicit Gate(std::size_t capacity) : free_(capacity) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void acquire() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    opened_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::size_t free_;  // guarded by mutex_
};

// Holds one slot of a gate for its lifetime (nothing without a gate), also when an
// exception leaves the scope.
class GateSlot {
 public:
  explicit GateSlot(Gate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->acquire();
  }
  ~GateSlot() {
    if (gate_ != nullptr) gate_->release();
  }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

 private:
  Gate* gate_;
};

}  // namespace lomvar
