#pragma once
// The create, replace, upsert and delete of one entry in a project list whose
// entries carry a unique key (alarm rules, history groups, equipment). Every
// list edit of the change operations goes through these, so a duplicate key
// is always a conflict and a missing one always not found, with the list's
// own wording.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace halvane::changes {

enum class KeyedWrite {
  create,   // the key must be new
  replace,  // the key must exist; the entry is replaced in place
  upsert,   // replaced in place when the key exists, else appended
};

// The refusals of a list, each a format with one `{}` for the key.
struct KeyedWording {
  std::string_view taken;    // "… ID「{}」已存在"
  std::string_view missing;  // "找不到…：{}"
};

[[nodiscard]] inline quarn_core::Error key_taken(const KeyedWording& wording, std::string_view key) {
  return {quarn_core::ErrorKind::conflict, fmt::format(fmt::runtime(wording.taken), key)};
}

[[nodiscard]] inline quarn_core::Error key_missing(const KeyedWording& wording,
                                                   std::string_view key) {
  return {quarn_core::ErrorKind::not_found, fmt::format(fmt::runtime(wording.missing), key)};
}

// The first entry whose key is `key`, else null.
template <class T, class Key>
[[nodiscard]] T* find_keyed(std::vector<T>& list, std::string_view key, Key key_of) {
  const auto it =
      std::ranges::find_if(list, [&](const T& e) { return std::invoke(key_of, e) == key; });
  return it == list.end() ? nullptr : &*it;
}

// Puts `entry` under its own key as `mode` says; whether an entry was
// replaced. The list is left as it was on a refusal.
template <class T, class Key>
[[nodiscard]] quarn_core::Result<bool> put_keyed(std::vector<T>& list, T entry, KeyedWrite mode,
                                                 Key key_of, const KeyedWording& wording) {
  const std::string_view key = std::invoke(key_of, entry);
  T* same = find_keyed(list, key, key_of);
  if (same && mode == KeyedWrite::create) return std::unexpected(key_taken(wording, key));
  if (!same && mode == KeyedWrite::replace) return std::unexpected(key_missing(wording, key));
  if (same) {
    *same = std::move(entry);
    return true;
  }
  list.push_back(std::move(entry));
  return false;
}

// Takes the entry under `key` out of the list and returns it.
template <class T, class Key>
[[nodiscard]] quarn_core::Result<T> remove_keyed(std::vector<T>& list, std::string_view key,
                                                 Key key_of, const KeyedWording& wording) {
  T* same = find_keyed(list, key, key_of);
  if (!same) return std::unexpected(key_missing(wording, key));
  T removed = std::move(*same);
  list.erase(list.begin() + (same - list.data()));
  return removed;
}

}  // namespace halvane::changes
