// A first-in first-out queue over one reused vector.
//
// The live entries are items[head .. items.size()). Taking from the front only moves
// `head`; the dead prefix is dropped when the queue runs empty (the vector is cleared,
// its capacity kept) or, before the vector would grow, when it is at least half of the
// entries. Each entry is therefore moved at most once per compaction that frees at least
// as many slots, so pushes are amortised O(1), and a queue whose length stays bounded
// stops allocating once its capacity has reached that bound.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar::phase2 {

template <class T>
struct FifoQueue {
  std::vector<T> items;
  std::size_t head = 0;  // invariant: head ≤ items.size()

  bool empty() const { return head == items.size(); }
  std::size_t size() const { return items.size() - head; }

  // The live entries, front first.
  std::span<const T> live() const { return {items.data() + head, items.size() - head}; }

  const T& front() const {
    if (empty()) fail_missing("the front of an empty queue");
    return items[head];
  }

  void push(T value) {
    if (items.size() == items.capacity() && head > 0 && 2 * head >= items.size()) {
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    items.push_back(value);
  }

  T pop() {
    if (empty()) fail_missing("the front of an empty queue");
    const T value = items[head];
    if (++head == items.size()) {
      items.clear();
      head = 0;
    }
    return value;
  }

  void clear() {
    items.clear();
    head = 0;
  }
};

}  // namespace lomvar::phase2
