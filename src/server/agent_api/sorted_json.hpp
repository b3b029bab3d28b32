#pragma once
// A record written straight into compact text the way its value form reads
// (quarn_core::record::to_value): every object's keys in byte order, absent
// optionals and "value form leaves it out" keys left out. The session replies
// promise that order; building the value tree first cost more than the store
// read itself on a long session.
//
// Only records of plain members (texts, booleans, integers, optionals, lists
// and nested records) are taken; anything else fails to compile rather than
// being written differently.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "core/record/types.hpp"

namespace halvane::agent_api {

namespace sorted_json_detail {

namespace r = quarn_core::record;

template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};

// The table positions of R's fields in byte order of their keys.
template <r::Record R>
inline constexpr auto kSortedFields = [] {
  constexpr auto& keys = r::keys_of<R>;
  std::array<std::size_t, std::tuple_size_v<std::remove_cvref_t<decltype(keys)>>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}();

template <class T>
bool is_empty(const T& v) {
  if constexpr (r::is_optional_v<T>) {
    return !v || is_empty(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void write_value(quarn_core::json::Emitter& e, const T& v);

template <class R, class F>
void write_member(quarn_core::json::Emitter& e, const F& field, const R& rec) {
  static_assert(!std::is_same_v<typename F::fallback_type, r::Inline>,
                "inline members would have to be sorted among the outer keys");
  const auto& v = rec.*field.member;
  if constexpr (r::is_optional_v<typename F::member_type>) {
    if (!v && (field.rule == r::Write::when_present || field.rule == r::Write::null_in_text))
      return;
  }
  if (field.rule == r::Write::when_not_empty && is_empty(v)) return;
  e.key(field.key);
  write_value(e, v);
}

template <class T>
void write_value(quarn_core::json::Emitter& e, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                r::Integer<T>) {
    e.value(v);
  } else if constexpr (r::is_optional_v<T>) {
    if (v) {
      write_value(e, *v);
    } else {
      e.null();
    }
  } else if constexpr (is_list<T>::value) {
    e.begin_array();
    for (const auto& item : v) write_value(e, item);
    e.end_array();
  } else if constexpr (r::Record<T>) {
    static constexpr auto& tab = r::table_of<T>;
    static_assert(tab.undeclared != r::Undeclared::keep, "kept keys are not sorted here");
    e.begin_object();
    for (const std::size_t i : kSortedFields<T>)
      r::visit_field(tab, i, [&](const auto& field) { write_member(e, field, v); });
    e.end_object();
  } else {
    static_assert(sizeof(T) == 0, "not a plain member");
  }
}

}  // namespace sorted_json_detail

template <quarn_core::record::Record R>
void write_sorted(quarn_core::json::Emitter& e, const R& record) {
  sorted_json_detail::write_value(e, record);
}

}  // namespace halvane::agent_api
