// Opening lists: per center position of a clustering, how many whole groups of L points
// that center holds after loads were shifted up the spanning forest of edges no longer
// than `forrest_radius`.
//
// A clustering C_j has one list per forest radius (0 and every tree edge length,
// ascending), j + 1 entries each, so whole lists cost about k³/3 entries over all
// clusterings. Consecutive lists differ only on the tree paths that the newly attached
// edges change, so phases 3 and 4 hand them over as `OpeningListSteps`: the first list
// and, per later list, the entries that differ from the list before. Reading them in
// order (`OpeningListCursor`) rebuilds every list in one working copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lomvar {

struct OpeningList {
  std::vector<std::uint64_t> openings;  // one entry per center position
  float forrest_radius = 0.0f;          // the radius that limited the shifting
};

// "(1, 2, 1, 1) for forrest_radius = 0"
std::string to_string(const OpeningList& list);

// One entry that differs between a list and the list before it.
struct OpeningChange {
  std::uint64_t before = 0;    // the entry in the list before
  std::uint64_t after = 0;     // the entry in this list; never equal to `before`
  std::uint32_t position = 0;  // below `width`; at most once among the changes of a list
};

// The lists of one clustering in their order. Invariants: `starts` has size() + 1
// ascending entries with starts[0] = starts[1] = 0 (the first list is `first`); the
// changes of list t (t ≥ 1) against list t - 1 are changes[starts[t] .. starts[t + 1]);
// every list has `first.size()` entries.
struct OpeningListSteps {
  std::vector<std::uint64_t> first;
  std::vector<float> radii;  // forrest_radius per list
  std::vector<OpeningChange> changes;
  std::vector<std::size_t> starts{0};

  std::size_t size() const { return radii.size(); }
  std::size_t width() const { return first.size(); }
};

// The steps of whole lists. Lists of different lengths are an internal error.
OpeningListSteps steps_of(const std::vector<OpeningList>& lists);

// Every list in full (for the verbose log and for tests): size() · width() entries.
std::vector<OpeningList> whole_lists(const OpeningListSteps& steps);

// Reads the lists of `steps` one after the other in one working copy. `list()` is the
// list at `index()` until the next `advance()`; `sum()` is the sum of its openings,
// saturated at the largest 64-bit value.
class OpeningListCursor {
 public:
  explicit OpeningListCursor(const OpeningListSteps& steps);

  // False once every list has been read; the first call moves to list 0.
  bool advance();
  std::size_t index() const { return index_; }
  const OpeningList& list() const { return list_; }
  std::uint64_t sum() const {
    return sum_ > kSaturated ? kSaturated : static_cast<std::uint64_t>(sum_);
  }

  // True when some list before the current one is at least as large at every position.
  // Lists t and u < t differ only at positions changed in lists u + 1 .. t, so the lists
  // are walked back from the current one, one step at a time, counting the positions
  // where the earlier list is smaller; the walk ends at the first list without such a
  // position. Costs the changes walked over, nothing per position.
  bool dominated();

 private:
  static constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
  const OpeningListSteps& steps_;
  std::size_t index_ = 0;
  bool started_ = false;
  OpeningList list_;
  // The exact sum of the openings (at most width · 2^64, so 128 bits hold it).
  unsigned __int128 sum_ = 0;
};

}  // namespace lomvar
