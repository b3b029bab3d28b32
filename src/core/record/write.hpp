#pragma once
// Record writers, generated from the field tables. Text keeps the declared key
// order, then the kept keys in byte order; the value form's objects are sorted
// like every Value. A Sink is json::Emitter (pretty or compact text) or
// ValueBuilder (the value form).

#include <string>
#include <type_traits>
#include <variant>

#include "core/json/emitter.hpp"
#include "core/json/value.hpp"
#include "core/record/content.hpp"
#include "core/record/fields.hpp"
#include "core/record/tagged.hpp"
#include "core/record/types.hpp"
#include "core/record/value_builder.hpp"
#include "core/record/words.hpp"

namespace quarn_core::record {

template <class Sink, class T>
void write(Sink& sink, const T& v);

namespace detail {

template <class T>
bool empty_value(const T& v) {
  if constexpr (is_optional_v<T>) {
    return !v || empty_value(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Sink, class R, class F>
void write_member(Sink& sink, const F& field, const R& rec) {
  const auto& v = rec.*field.member;
  if constexpr (std::is_same_v<typename F::fallback_type, Inline>) {
    for_each_field(table_of<typename F::member_type>,
                   [&](const auto& f) { write_member(sink, f, v); });
  } else {
    if constexpr (is_optional_v<typename F::member_type>) {
      if (!v && field.rule == Write::when_present) return;
      if constexpr (std::is_same_v<Sink, ValueBuilder>) {
        if (!v && field.rule == Write::null_in_text) return;
      }
    }
    if (field.rule == Write::when_not_empty && empty_value(v)) return;
    sink.key(field.key);
    write(sink, v);
  }
}

template <class Sink, Record R>
void write_record(Sink& sink, const R& rec) {
  static constexpr auto& tab = table_of<R>;
  sink.begin_object();
  for_each_field(tab, [&](const auto& f) { write_member(sink, f, rec); });
  if constexpr (tab.undeclared == Undeclared::keep) {
    for (const auto& [k, v] : rec.*tab.kept) {
      sink.key(k);
      sink.value(v);
    }
  }
  sink.end_object();
}

// The tag first, then the variant's keys.
template <class Sink, Tagged T>
void write_tagged(Sink& sink, const T& v) {
  static constexpr auto& tab = tagged_table_of<T>;
  static constexpr auto words = tab.words();
  sink.begin_object();
  sink.key(tab.tag);
  sink.value(words[v.index()]);
  std::visit(
      [&](const auto& alt) {
        for_each_field(table_of<std::remove_cvref_t<decltype(alt)>>,
                       [&](const auto& f) { write_member(sink, f, alt); });
      },
      v);
  sink.end_object();
}

}  // namespace detail

template <class Sink, class T>
void write(Sink& sink, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || Integer<T> ||
                std::is_same_v<T, double> || std::is_same_v<T, json::Value>) {
    sink.value(v);
  } else if constexpr (std::is_same_v<T, Content>) {
    sink.value(v.to_value());
  } else if constexpr (std::is_same_v<T, Pair>) {
    sink.begin_array();
    sink.value(v[0]);
    sink.value(v[1]);
    sink.end_array();
  } else if constexpr (is_optional_v<T>) {
    if (v) {
      write(sink, *v);
    } else {
      sink.null();
    }
  } else if constexpr (is_list<T>::value) {
    sink.begin_array();
    for (const auto& e : v) write(sink, e);
    sink.end_array();
  } else if constexpr (is_text_map<T>::value) {
    sink.begin_object();
    for (const auto& [k, e] : v) {
      sink.key(k);
      write(sink, e);
    }
    sink.end_object();
  } else if constexpr (Word<T>) {
    sink.value(word_of(v));
  } else if constexpr (Untagged<T>) {
    sink.value(untagged_table(std::type_identity<T>{}).to_value(v));
  } else if constexpr (Tagged<T>) {
    detail::write_tagged(sink, v);
  } else if constexpr (Record<T>) {
    detail::write_record(sink, v);
  } else {
    static_assert(sizeof(T) == 0, "no writer for this key type");
  }
}

// Pretty text for files: two spaces per level, no final line feed.
template <class T>
[[nodiscard]] std::string to_pretty(const T& v) {
  json::Emitter e(json::Style::pretty);
  write(e, v);
  return std::move(e).take();
}

// Compact text for replies, stored plans and socket messages.
template <class T>
[[nodiscard]] std::string to_compact(const T& v) {
  json::Emitter e(json::Style::compact);
  write(e, v);
  return std::move(e).take();
}

// The value form (tool results, previews): every object's keys in byte order.
template <class T>
[[nodiscard]] json::Value to_value(const T& v) {
  ValueBuilder b;
  write(b, v);
  return std::move(b).take();
}

}  // namespace quarn_core::record
