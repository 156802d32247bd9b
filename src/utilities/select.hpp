// Linear-time selection on lists with a partial order.
//
// Both routines reorder in place with an unstable introselect, so the order among
// the kept elements carries no meaning. Elements are compared with `<=>`; a pair
// without an order (a NaN distance) ends the call with an InternalError instead of
// corrupting the selection. Detecting it costs nothing on the common path: only a
// comparison that is neither `less` nor `greater` looks further.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <span>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar {

// Strict "less" over `<=>` that fails on unordered pairs.
struct OrderedLess {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    const auto c = a <=> b;
    if (c < 0) return true;
    if (c > 0 || c == 0) return false;
    fail_unordered();
  }
};

// Reorders `list` so that its `n` smallest elements come first and the element at
// position n is the one a full sort would put there. Leaves the list alone when n is 0
// or n equals its length; an n above the length is an internal error.
template <class T, class Less = OrderedLess>
void smallest_to_front(std::span<T> list, std::size_t n, Less less = {}) {
  if (n > list.size()) fail_index(list.size(), n);
  if (n == 0 || n == list.size()) return;
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), less);
}

template <class T, class Less = OrderedLess>
void smallest_to_front(std::vector<T>& list, std::size_t n, Less less = {}) {
  smallest_to_front(std::span<T>(list), n, less);
}

// Keeps the `n` smallest elements of `list` (all when it has at most n) and drops the rest.
template <class T, class Less = OrderedLess>
void keep_smallest(std::vector<T>& list, std::size_t n, Less less = {}) {
  if (list.size() <= n) return;
  if (n > 0) {
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n - 1), list.end(),
                     less);
  }
  list.resize(n);
}

// Stable ascending sort that fails on unordered pairs.
template <class T, class Less = OrderedLess>
void stable_sort_ordered(std::span<T> list, Less less = {}) {
  std::stable_sort(list.begin(), list.end(), less);
}

}  // namespace lomvar
