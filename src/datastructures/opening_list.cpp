/*
 * Converts between whole opening lists and their step form, and replays the steps. `steps_of`
 * records the differences between neighboring lists; the cursor applies them one list at a time to
 * a single working copy, keeping the sum in step, and `whole_lists` copies that list out after
 * every advance. `dominated` reads the same changes backwards from the current list, so it needs
 * no earlier list in full.
 */
#include "datastructures/opening_list.hpp"

#include <limits>

#include "utilities/error.hpp"
#include "utilities/format.hpp"

namespace lomvar {

std::string to_string(const OpeningList& list) {
  std::string text = "(";
  for (std::size_t i = 0; i < list.openings.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(list.openings[i]);
  }
  text += ") for forrest_radius = ";
  text += format_f32(list.forrest_radius);
  return text;
}

OpeningListSteps steps_of(const std::vector<OpeningList>& lists) {
  OpeningListSteps steps;
  if (lists.empty()) return steps;
  steps.first = lists.front().openings;
  // Each change stores its position in 32 bits, so a wider list is refused before the narrowing
  // cast below.
  if (steps.width() > std::numeric_limits<std::uint32_t>::max()) {
    fail("Too many center positions for an opening list");
  }
  for (std::size_t t = 0; t < lists.size(); ++t) {
    const std::vector<std::uint64_t>& openings = lists[t].openings;
    if (openings.size() != steps.width()) fail_eq(openings.size(), steps.width(),
                                                  "Opening lists of one clustering differ in length");
    if (t != 0) {
      const std::vector<std::uint64_t>& before = lists[t - 1].openings;
      for (std::size_t x = 0; x < openings.size(); ++x) {
        if (before[x] != openings[x]) {
          steps.changes.push_back({before[x], openings[x], static_cast<std::uint32_t>(x)});
        }
      }
    }
    steps.radii.push_back(lists[t].forrest_radius);
    // The first list adds no change, so `starts` goes from {0} to {0, 0}; a second list with two
    // changes makes it {0, 0, 2}.
    steps.starts.push_back(steps.changes.size());
  }
  return steps;
}

std::vector<OpeningList> whole_lists(const OpeningListSteps& steps) {
  std::vector<OpeningList> lists;
  lists.reserve(steps.size());
  OpeningListCursor cursor(steps);
  while (cursor.advance()) lists.push_back(cursor.list());
  return lists;
}

// The cursor keeps a reference, so `steps` must outlive it.
OpeningListCursor::OpeningListCursor(const OpeningListSteps& steps) : steps_(steps) {
  if (steps.starts.size() != steps.size() + 1) {
    fail_eq(steps.starts.size(), steps.size() + 1, "Opening list steps need one start per list");
  }
}

bool OpeningListCursor::advance() {
  if (!started_) {
    if (steps_.size() == 0) return false;
    started_ = true;
    list_.openings = steps_.first;
    for (const std::uint64_t v : list_.openings) sum_ += v;
  } else {
    // At the end the index and the working copy stay on the last list.
    if (index_ + 1 >= steps_.size()) return false;
    ++index_;
    const std::size_t end = checked_at(steps_.starts, index_ + 1);
    for (std::size_t c = steps_.starts[index_]; c < end; ++c) {
      const OpeningChange& change = checked_at(steps_.changes, c);
      std::uint64_t& entry = checked_at(list_.openings, change.position);
      if (entry != change.before) fail_eq(entry, change.before, "An opening change does not fit its list");
      // The old entry must leave the sum before it is overwritten; it is part of the sum, so the
      // unsigned subtraction cannot wrap.
      sum_ = sum_ - entry + change.after;
      entry = change.after;
    }
  }
  list_.forrest_radius = steps_.radii[index_];
  return true;
}

bool OpeningListCursor::dominated() {
  if (!started_) fail_missing("a current opening list");
  const std::vector<std::uint64_t>& current = list_.openings;
  // Walking back from list u + 1 to list u undoes the changes of list u + 1, each of which
  // knows its entry in both lists; `smaller` counts the positions where list u is below
  // the current list.
  std::size_t smaller = 0;
  for (std::size_t u = index_; u-- > 0;) {
    const std::size_t end = steps_.starts[u + 2];
    for (std::size_t c = steps_.starts[u + 1]; c < end; ++c) {
      const OpeningChange& change = steps_.changes[c];
      const std::uint64_t now = current[change.position];
      // At a position now 5, undoing a change from 3 to 5 adds one, and undoing one from 3 to 6
      // also adds one. A subtraction happens only where list u + 1 was already counted as smaller,
      // so the count cannot go below zero.
      smaller = smaller - (change.after < now ? 1 : 0) + (change.before < now ? 1 : 0);
    }
    // An earlier list equal to the current one also ends here, as nothing in it is smaller.
    if (smaller == 0) return true;
  }
  return false;
}

}  // namespace lomvar
