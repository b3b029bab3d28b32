#pragma once
// Looks keys up in an ordered map in the order they usually come: a screen's
// points in id order, a history group's or the rules' tags in name order, as
// a rule. The answer is tried where the last one was and just after it
// before the whole map is searched, so a walk in order costs a few compares
// per key, and one out of order no more than a search.

#include <iterator>
#include <string_view>

namespace quarn_core {

// map.lower_bound(key), trying `cursor` and the entry after it first;
// `cursor` is left at the answer. Start with begin().
template <class Map, class It>
It lower_bound_near(Map& map, It& cursor, std::string_view key) {
  const auto before = [](const auto& entry, std::string_view k) {
    return std::string_view(entry.first) < k;
  };
  // `it` is the answer when nothing before it is >= key and it is not < key.
  const auto answers = [&](It it) {
    if (it != map.end() && before(*it, key)) return false;
    return it == map.begin() || before(*std::prev(it), key);
  };
  if (answers(cursor)) return cursor;
  if (cursor != map.end()) {
    const It next = std::next(cursor);
    if (answers(next)) return cursor = next;
  }
  return cursor = map.lower_bound(key);
}

}  // namespace quarn_core
