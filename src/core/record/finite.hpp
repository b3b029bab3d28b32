#pragma once
// Before a record is saved: the first float that is not finite and sits where
// its reader would refuse the null it is written as. A plain float key, a pair
// element, a float in a list or map qualify; optional floats and untagged
// values do not, since they read null back as absent.

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "core/record/types.hpp"

namespace quarn_core::record {

namespace detail {

// Walks v; on a hit leaves its path in `path` and returns true.
template <class T>
bool find_non_finite(const T& v, std::string& path) {
  if constexpr (std::is_same_v<T, double>) {
    return !std::isfinite(v);
  } else if constexpr (std::is_same_v<T, Pair>) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (!std::isfinite(v[i])) {
        path += '[' + std::to_string(i) + ']';
        return true;
      }
    }
    return false;
  } else if constexpr (is_optional_v<T>) {
    if constexpr (std::is_same_v<typename T::value_type, double>) {
      return false;  // written null, read back absent
    } else {
      return v && find_non_finite(*v, path);
    }
  } else if constexpr (is_list<T>::value) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t mark = path.size();
      path += '[' + std::to_string(i) + ']';
      if (find_non_finite(v[i], path)) return true;
      path.resize(mark);
    }
    return false;
  } else if constexpr (is_text_map<T>::value) {
    for (const auto& [k, e] : v) {
      const std::size_t mark = path.size();
      if (!path.empty()) path += '.';
      path += k;
      if (find_non_finite(e, path)) return true;
      path.resize(mark);
    }
    return false;
  } else if constexpr (Record<T>) {
    bool hit = false;
    for_each_field(table_of<T>, [&](const auto& f) {
      if (hit) return;
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::fallback_type,
                                   Inline>) {
        hit = find_non_finite(v.*f.member, path);  // its keys stand at this level
        return;
      }
      const std::size_t mark = path.size();
      if (!path.empty()) path += '.';
      path += f.key;
      hit = find_non_finite(v.*f.member, path);
      if (!hit) path.resize(mark);
    });
    return hit;
  } else {
    return false;  // texts, integers, words, JSON values, untagged values
  }
}

}  // namespace detail

// The path of the first refused non-finite float ("b.c[1]"), or none.
template <class T>
[[nodiscard]] std::optional<std::string> non_finite_path(const T& v) {
  std::string path;
  if (detail::find_non_finite(v, path)) return path;
  return std::nullopt;
}

// Fails with "{path} is not a finite number" where non_finite_path finds one.
template <class T>
[[nodiscard]] quarn_core::Status check_finite(const T& v) {
  if (auto path = non_finite_path(v)) return quarn_core::fail(*path + " is not a finite number");
  return {};
}

}  // namespace quarn_core::record
