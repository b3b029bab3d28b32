#pragma once
// The record rules, written once over a Source: the text source streams over
// the pull reader, the tree sources walk a parsed Value or buffered Content.
// A Source supplies the reading of scalars, the walk of arrays and objects,
// the messages that differ between inputs, and the error positions; this file
// supplies key matching, repeats, defaults, the array form and the nesting of
// lists, maps, optionals, words, untagged values, tagged and nested records.
//
// Source interface (all return DecodeStatus unless noted):
//   bool at_null()                        next value is null (text: by its first byte)
//   read_null()
//   read_string(std::string&)  read_bool(bool&)  read_f64(double&)
//   read_integer<I>(I&, std::string_view width = width_name<I>())  width names I in messages
//   read_value(json::Value&)              any value, null kept, under the nesting limit
//   read_content(Content&)                the same, buffered with source key order
//   skip()                                an unused value, without nesting limit
//   read_struct(const Shape&, on_key, on_index, on_end)
//       on_key(std::string_view key) reads or skips the value after the key;
//       on_index(i) reads element i < shape.size; on_end(bool array_form, count)
//       runs once the closing bracket has been consumed.
//   read_list(on_element(i), on_count(n))  read_map(on_entry(std::string_view key))
//       on_count is called before the first element by sources that know the count
//   read_word(std::span<const std::string_view> words, std::size_t& index)
//   read_untagged(std::string_view name, fits(const Content&) -> bool,
//                 fits_scalar(const json::Scalar&) -> std::optional<bool>)
//       fits_scalar answers nullopt when the value must be buffered first
//   read_identifier(words, index)         a variant's word: a string only
//   read_buffered(Content&, fn(TreeSource<Content>&))
//       decodes content the source buffered, positioned where the source stands
//   RecordDecodeError data_error(std::string message)   positioned where the source stands
//
// Paths: a failure inside a key's value or an element gets that key or index
// in front of its path on the way up; the faults of a record itself (repeated,
// missing or refused keys, a wrong length) carry no step of their own.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected_list.hpp"
#include "core/json/value.hpp"
#include "core/record/content.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "core/record/match.hpp"
#include "core/record/tagged.hpp"
#include "core/record/types.hpp"
#include "core/record/words.hpp"

namespace quarn_core::record {

// One step of a read; its failure is a decode error, not a quarn_core::Error.
using DecodeStatus = std::expected<void, RecordDecodeError>;

// What a reader of an array-or-object expects, named only when it fails.
struct Shape {
  std::string_view prefix;  // "struct " for records; empty for the pair
  std::string_view name;
  bool object_form = true;
  bool array_form = true;
  std::size_t size = 0;    // elements the array form takes at most
  std::string_view owner;  // the tagged record of a variant: "{prefix}{owner}::{name}"

  [[nodiscard]] std::string expected() const {
    if (prefix.empty() && name.empty()) return std::string(want::kPair);
    std::string s(prefix);
    if (!owner.empty()) {
      s += owner;
      s += "::";
    }
    s += name;
    return s;
  }
};

inline constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

// A failure below this point gets the key or index in front of its path. The
// step is built only on failure, so a successful read copies no key.
inline DecodeStatus under_key(DecodeStatus st, std::string_view key) {
  if (!st) st.error().prepend(PathStep::of_key(key));
  return st;
}
inline DecodeStatus under_index(DecodeStatus st, std::size_t i) {
  if (!st) st.error().prepend(PathStep::of_index(i));
  return st;
}

template <class Src, class T>
DecodeStatus read(Src& src, T& out);

namespace detail {

template <class Src, class R, class F>
DecodeStatus read_member(Src& src, const F& field, R& out) {
  if constexpr (Integer<typename F::member_type>) {
    if (!field.width.empty()) return src.read_integer(out.*field.member, field.width);
  }
  return read(src, out.*field.member);
}

// How a record is named in its messages: "struct {name}", or "struct variant
// {owner}::{name}" for the variant of a tagged record.
struct RecordLabel {
  std::string_view prefix = "struct ";
  std::string_view owner;
  std::string_view name;
};

template <Record R, class Src>
DecodeStatus read_record(Src& src, R& out, RecordLabel label = {"struct ", {}, table_of<R>.name}) {
  static constexpr auto& tab = table_of<R>;
  static_assert(!tab.flattens(), "a record with a flattened member is written, never read");
  constexpr std::size_t n = tab.size;
  std::array<bool, n> met{};
  const Shape shape{label.prefix, label.name, true, tab.undeclared != Undeclared::keep, n,
                    label.owner};

  // The record's own faults (an undeclared key refused, a repeat, a missing key,
  // a short array) carry no step; a failure inside a key's value names the key.
  // Documents mostly hold the keys in declared order: the key after the last
  // one matched is tried first.
  std::size_t hint = 0;
  auto on_key = [&](std::string_view key) -> DecodeStatus {
    const auto& keys = keys_of<R>;
    std::size_t i = hint;
    if (hint >= n || keys[hint] != key) {
      auto m = match_key<R>(key);
      if (!m) return std::unexpected(src.data_error(m.error().message()));
      if (!*m) {
        if constexpr (tab.undeclared == Undeclared::keep) {
          std::string name(key);  // the view may not outlive the value's reading
          json::Value v;
          if (auto st = src.read_value(v); !st) return under_key(std::move(st), name);
          (out.*tab.kept).insert_or_assign(std::move(name), std::move(v));
          return {};
        } else {
          return under_key(src.skip(), key);
        }
      }
      i = **m;
    }
    if (met[i]) return std::unexpected(src.data_error(msg::duplicate_field(key)));
    met[i] = true;
    hint = i + 1;
    return under_key(visit_field(tab, i, [&](const auto& f) { return read_member(src, f, out); }),
                     key);
  };

  auto on_index = [&](std::size_t i) -> DecodeStatus {
    met[i] = true;
    return under_index(visit_field(tab, i, [&](const auto& f) { return read_member(src, f, out); }),
                       i);
  };

  auto on_end = [&](bool array_form, std::size_t) -> DecodeStatus {
    DecodeStatus st;
    std::size_t i = 0;
    for_each_field(tab, [&](const auto& f) {
      const std::size_t at = i++;
      if (!st || met[at]) return;
      if (f.has_default()) {
        f.fill_default(out);
      } else if (array_form) {
        st = std::unexpected(
            src.data_error(msg::invalid_length(at, msg::length_text(shape.expected(), n))));
      } else if (f.kind == Kind::required) {
        st = std::unexpected(src.data_error(msg::missing_field(f.key)));
      } else {
        out.*f.member = {};
      }
    });
    return st;
  };

  return src.read_struct(shape, on_key, on_index, on_end);
}

template <Tagged T, class Src>
DecodeStatus read_tagged(Src& src, T& out);

template <class Src>
DecodeStatus read_pair(Src& src, Pair& out) {
  const Shape shape{{}, {}, false, true, 2, {}};
  return src.read_struct(
      shape, [](std::string_view) -> DecodeStatus { return {}; },
      [&](std::size_t i) -> DecodeStatus { return src.read_f64(out[i]); },
      [&](bool, std::size_t count) -> DecodeStatus {
        if (count < 2)
          return std::unexpected(src.data_error(msg::invalid_length(count, want::kPair)));
        return {};
      });
}

// The tag stage reads the whole object (or array) with the tag anywhere,
// buffering every other value; the variant's keys are then decoded from the
// buffer, positioned where the tagged value ended.
template <Tagged T, class Src>
DecodeStatus read_tagged(Src& src, T& out) {
  static constexpr auto& tab = tagged_table_of<T>;
  static constexpr auto words = tab.words();
  const Shape shape{"internally tagged enum ", tab.name, true, true, unbounded, {}};
  std::size_t which = no_word;
  Content::Object members;
  Content::Array items;

  auto read_tag = [&]() -> DecodeStatus {
    std::size_t index = no_word;
    if (auto st = src.read_identifier(std::span<const std::string_view>(words), index); !st)
      return st;
    which = index;
    return {};
  };

  auto on_key = [&](std::string_view key) -> DecodeStatus {
    if (key.size() == tab.tag.size() && key == tab.tag) {
      if (which != no_word) return std::unexpected(src.data_error(msg::duplicate_field(tab.tag)));
      return under_key(read_tag(), tab.tag);
    }
    std::string name(key);
    Content c;
    if (auto st = src.read_content(c); !st) return under_key(std::move(st), name);
    members.emplace_back(std::move(name), std::move(c));
    return {};
  };

  auto on_index = [&](std::size_t i) -> DecodeStatus {
    if (i == 0) return under_index(read_tag(), 0);
    Content c;
    if (auto st = src.read_content(c); !st) return under_index(std::move(st), i);
    items.push_back(std::move(c));
    return {};
  };

  auto on_end = [&](bool array_form, std::size_t) -> DecodeStatus {
    if (which == no_word) return std::unexpected(src.data_error(msg::missing_field(tab.tag)));
    Content buffered = array_form ? Content(std::move(items)) : Content(std::move(members));
    DecodeStatus st = src.read_buffered(buffered, [&](auto& inner) -> DecodeStatus {
      return visit_index<tab.size>(which, [&](auto I) -> DecodeStatus {
        auto& alt = out.template emplace<I.value>();
        return read_record(
            inner, alt,
            RecordLabel{"struct variant ", tab.name, std::get<I.value>(tab.variants).name});
      });
    });
    // The buffer holds the array's elements after the tag.
    if (!st && array_form) {
      auto& path = st.error().path();
      if (!path.empty() && path.front().kind == PathStep::Kind::index) ++path.front().index;
    }
    return st;
  };

  return src.read_struct(shape, on_key, on_index, on_end);
}

}  // namespace detail

template <class Src, class T>
DecodeStatus read(Src& src, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool(out);
  } else if constexpr (Integer<T>) {
    return src.read_integer(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return src.read_f64(out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return src.read_value(out);
  } else if constexpr (std::is_same_v<T, Content>) {
    return src.read_content(out);
  } else if constexpr (std::is_same_v<T, Pair>) {
    return detail::read_pair(src, out);
  } else if constexpr (is_optional_v<T>) {
    auto null = src.at_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return src.read_null();
    }
    out.emplace();
    return read(src, *out);
  } else if constexpr (is_list<T>::value) {
    out.clear();
    // A list read without its count would grow by 1, 2, 4: from its second
    // element on it gets room for four, so short lists move their records once.
    bool counted = false;
    return src.read_list(
        [&](std::size_t i) -> DecodeStatus {
          if (i == 1 && !counted) out.reserve(4);
          out.emplace_back();
          return under_index(read(src, out.back()), i);
        },
        [&](std::size_t count) {
          counted = true;
          out.reserve(count);
        });
  } else if constexpr (is_text_map<T>::value) {
    out.clear();
    return src.read_map([&](std::string_view key) -> DecodeStatus {
      std::string name(key);
      typename T::mapped_type v{};
      if (auto st = read(src, v); !st) return under_key(std::move(st), name);
      out.insert_or_assign(std::move(name), std::move(v));
      return {};
    });
  } else if constexpr (Word<T>) {
    static constexpr auto& words = word_table_of<T>.words;
    std::size_t index = 0;
    if (auto st = src.read_word(std::span<const std::string_view>(words), index); !st) return st;
    out = static_cast<T>(index);
    return {};
  } else if constexpr (Untagged<T>) {
    const auto& table = untagged_table(std::type_identity<T>{});
    return src.read_untagged(
        table.name,
        [&](const Content& c) {
          auto v = table.from_content(c);
          if (!v) return false;
          out = std::move(*v);
          return true;
        },
        [&](const json::Scalar& s) -> std::optional<bool> {
          if (table.from_scalar == nullptr) return std::nullopt;
          auto v = table.from_scalar(s);
          if (!v) return false;
          out = std::move(*v);
          return true;
        });
  } else if constexpr (Tagged<T>) {
    return detail::read_tagged(src, out);
  } else if constexpr (Record<T>) {
    return detail::read_record(src, out);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this key type");
  }
}

}  // namespace quarn_core::record
