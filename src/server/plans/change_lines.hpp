#pragma once
// What confirming a plan changes, one line per field, for the person who
// confirms it (PlanResult::changes, the lines of the chat's plan card). Each
// preview names its record's fields once, with a label and how a value
// reads; change_lines compares the stored record with the one the plan
// stores:
//   both       "标签：旧 → 新" for each field whose text differs;
//   new only   "标签：新" for the fields that always show, then any other
//              field set away from the record's default;
//   gone only  "标签：旧 → （删除）" for the fields that always show.
// capped keeps a list to the lines a card shows.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/write.hpp"

namespace halvane::plans::preview {

inline constexpr std::size_t kCardLines = 12;  // the lines a plan card shows

template <class T>
struct ChangeField {
  std::string label;
  std::function<std::string(const T&)> show;
  bool always_shown = false;  // shown for a new or removed record too
};

// "标签：旧 → 新".
[[nodiscard]] std::string change_line(std::string_view label, std::string_view from,
                                      std::string_view to);
// A stored value's text: a string as it is, anything else compact JSON.
[[nodiscard]] std::string shown_value(const quarn_core::json::Value& v);
// Words whose order says nothing, sorted and joined with "、"; "（无）" when empty.
[[nodiscard]] std::string shown_set(std::vector<std::string> words);
// At most kCardLines lines, the last saying how many more were left out.
[[nodiscard]] std::vector<std::string> capped(std::vector<std::string> lines);

namespace detail {
template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
}  // namespace detail

// A field's text: "（空）" for an empty text, "（无）" for an absent value,
// 是/否, a number as fmt writes it, else the value's stored word or JSON.
template <class V>
[[nodiscard]] std::string shown(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty() ? std::string("（空）") : v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? "是" : "否";
  } else if constexpr (std::is_integral_v<V>) {
    return fmt::format("{}", static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    return fmt::format("{}", v);
  } else if constexpr (detail::is_optional<V>::value) {
    return v ? shown(*v) : std::string("（无）");
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return shown_set(v);
  } else {
    return shown_value(quarn_core::record::to_value(v));
  }
}

// A field shown as its member's value, optionally with a unit after it.
template <class T, class M>
[[nodiscard]] ChangeField<T> field(std::string label, M T::*member, bool always_shown = false,
                                   std::string unit = {}) {
  return {std::move(label),
          [member, unit = std::move(unit)](const T& r) {
            return unit.empty() ? shown(r.*member) : fmt::format("{} {}", shown(r.*member), unit);
          },
          always_shown};
}

// A list member shown as the set of its elements' words (`word` of each).
template <class T, class M, class Word>
[[nodiscard]] ChangeField<T> set_field(std::string label, M T::*list, Word word,
                                       bool always_shown = false) {
  return {std::move(label),
          [list, word = std::move(word)](const T& r) {
            std::vector<std::string> words;
            for (const auto& element : r.*list) words.push_back(word(element));
            return shown_set(std::move(words));
          },
          always_shown};
}

template <class T>
[[nodiscard]] std::vector<std::string> change_lines(const std::vector<ChangeField<T>>& fields,
                                                    const T* old, const T* now,
                                                    std::string_view prefix = {}) {
  std::vector<std::string> lines;
  const T defaults{};
  for (const ChangeField<T>& f : fields) {
    const std::string label = fmt::format("{}{}", prefix, f.label);
    if (old != nullptr && now != nullptr) {
      std::string from = f.show(*old);
      std::string to = f.show(*now);
      if (from != to) lines.push_back(change_line(label, from, to));
    } else if (now != nullptr) {
      std::string to = f.show(*now);
      if (f.always_shown || to != f.show(defaults)) lines.push_back(fmt::format("{}：{}", label, to));
    } else if (old != nullptr && f.always_shown) {
      lines.push_back(change_line(label, f.show(*old), "（删除）"));
    }
  }
  return lines;
}

}  // namespace halvane::plans::preview
