/*
 * Answers the descent's reads from a tree already in memory through one cursor, `cur_`, which
 * points at the node to be read next. The scalar reads look only at that node, while the struct,
 * list and map reads set the cursor to a child, call back, and let the callback read the child
 * through this same source. After a full pass they put the cursor back on the container; a failed
 * callback ends the walk at once and leaves it on the child. Faults found here are built by
 * `data_error`, with the place fixed at construction.
 */
#pragma once
// The tree sources of the record descent: they walk a parsed json::Value (the
// value reader) or buffered Content, consuming it as they go, so texts move
// into the record instead of being copied. A Value shows its object keys in
// byte order and never repeats one; Content keeps the source's order and
// repeats. Tree errors carry no position of their own.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/expected_list.hpp"
#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/record/content.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/descent.hpp"

namespace quarn_core::record {

// The found part of a type error for a tree node.
[[nodiscard]] std::string describe(const Content& c);

template <class Node>
class TreeSource {
  static constexpr bool is_content = std::is_same_v<Node, Content>;

 public:
  // Keeps the address of `root`, not a copy: the tree must outlive the source, and its nodes may
  // be left moved-from afterwards.
  explicit TreeSource(Node& root, Place place = {}) noexcept : cur_(&root), place_(place) {}

  [[nodiscard]] RecordDecodeError data_error(std::string message) const {
    return RecordDecodeError(ErrorClass::data, std::move(message), place_.position());
  }

  DecodeResult<bool> at_null() { return cur_->is_null(); }
  // Checks no kind and succeeds on any node, so the answer of `at_null` is what tells a null
  // apart.
  DecodeStatus read_null() { return {}; }

  DecodeStatus read_string(std::string& out) {
    if (cur_->kind() != json::Kind::string) return wrong(want::kString);
    // The node stays in the tree with its text moved out, so a string can be read only once.
    out = std::move(cur_->as_string());
    return {};
  }

  DecodeStatus read_bool(bool& out) {
    if (cur_->kind() != json::Kind::boolean) return wrong(want::kBoolean);
    out = cur_->as_bool();
    return {};
  }

  // `width` only words the messages; the range comes from `I`. An f64 node is a wrong type even
  // when whole, so 3.0 is not taken for 3.
  template <Integer I>
  DecodeStatus read_integer(I& out, std::string_view width = width_name<I>()) {
    if (cur_->kind() == json::Kind::u64) {
      const auto u = cur_->as_u64();
      // The maximum is cast to unsigned so that both sides compare unsigned: for an 8-bit signed
      // target 127 passes and 128 is an invalid value.
      if (u <= static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(u);
        return {};
      }
      return std::unexpected(data_error(msg::invalid_value(json::found_integer(u), width)));
    }
    if (cur_->kind() == json::Kind::i64) {
      const auto i = cur_->as_i64();
      // Only the lower bound is tested, which relies on i64 nodes holding negative numbers: for an
      // 8-bit target -128 passes and -129 fails. An unsigned target refuses this kind outright.
      if constexpr (std::is_signed_v<I>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(i);
          return {};
        }
      }
      return std::unexpected(data_error(msg::invalid_value(json::found_integer(i), width)));
    }
    return wrong(width);
  }

  // Integers are accepted and widened; beyond 2^53 they may round, so 9007199254740993 becomes
  // 9007199254740992.
  DecodeStatus read_f64(double& out) {
    switch (cur_->kind()) {
      case json::Kind::u64:
        out = static_cast<double>(cur_->as_u64());
        return {};
      case json::Kind::i64:
        out = static_cast<double>(cur_->as_i64());
        return {};
      case json::Kind::f64:
        out = cur_->as_f64();
        return {};
      default:
        return wrong(want::kF64);
    }
  }

  DecodeStatus read_value(json::Value& out) {
    if constexpr (is_content) {
      // Conversion builds a new value and leaves the content node intact, whereas the other branch
      // empties the node.
      out = cur_->to_value();
    } else {
      out = std::move(*cur_);
    }
    return {};
  }

  DecodeStatus read_content(Content& out) {
    if constexpr (is_content) {
      out = std::move(*cur_);
    } else {
      out = Content::from_value(std::move(*cur_));
    }
    return {};
  }

  // Nothing to step over: the enclosing loop points the cursor at the next child itself.
  DecodeStatus skip() { return {}; }

  template <class OnKey, class OnIndex, class OnEnd>
  DecodeStatus read_struct(const Shape& shape, OnKey&& on_key, OnIndex&& on_index, OnEnd&& on_end) {
    // Kept aside because the callbacks, and the reads nested in them, move `cur_`.
    Node* const self = cur_;
    if (self->kind() == json::Kind::object && shape.object_form) {
      for (auto& [key, value] : self->as_object()) {
        cur_ = &value;
        if (auto st = on_key(std::string_view(key)); !st) return st;
      }
      cur_ = self;
      return on_end(false, 0);
    }
    if (self->kind() == json::Kind::array && shape.array_form) {
      auto& items = self->as_array();
      // The smaller of the two counts: with a shape of 3, a list of 5 has 3 elements read and then
      // fails on its length, while a list of 2 reaches `on_end` with 2, which judges the missing
      // one.
      const std::size_t n = items.size() < shape.size ? items.size() : shape.size;
      for (std::size_t i = 0; i < n; ++i) {
        cur_ = &items[i];
        if (auto st = on_index(i); !st) return st;
      }
      cur_ = self;
      // Tested after the loop, so a fault inside a declared element is reported before the surplus
      // length.
      if (items.size() > shape.size) {
        if constexpr (is_content) {
          return std::unexpected(
              data_error(msg::invalid_length(items.size(), msg::elements_in_sequence(shape.size))));
        } else {
          return std::unexpected(
              data_error(msg::invalid_length(items.size(), msg::kFewerElements)));
        }
      }
      return on_end(true, n);
    }
    return wrong(shape.expected());
  }

  template <class OnElement, class OnCount>
  DecodeStatus read_list(OnElement&& on_element, OnCount&& on_count) {
    Node* const self = cur_;
    if (self->kind() != json::Kind::array) return wrong(want::kSequence);
    auto& items = self->as_array();
    // Called once before the first element, also with 0 for an empty list, so the caller knows the
    // size in advance.
    on_count(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      cur_ = &items[i];
      if (auto st = on_element(i); !st) return st;
    }
    cur_ = self;
    return {};
  }

  // Repeated keys are not filtered here; `on_entry` meets each entry in the order the node holds
  // them.
  template <class OnEntry>
  DecodeStatus read_map(OnEntry&& on_entry) {
    Node* const self = cur_;
    if (self->kind() != json::Kind::object) return wrong(want::kMap);
    for (auto& [key, value] : self->as_object()) {
      cur_ = &value;
      if (auto st = on_entry(std::string_view(key)); !st) return st;
    }
    cur_ = self;
    return {};
  }

  // Takes "a" or {"a": null} for the word a, without moving the cursor.
  DecodeStatus read_word(std::span<const std::string_view> words, std::size_t& index) {
    if (cur_->kind() == json::Kind::string) return match(words, cur_->as_string(), index);
    if (cur_->kind() != json::Kind::object) return wrong(want::kWord);
    auto& members = cur_->as_object();
    // Must precede `begin()` below, since an empty object has no first member; it gets the same
    // message as one with two keys.
    if (members.size() != 1)
      return std::unexpected(data_error(msg::invalid_value(json::kFoundMap, want::kSingleKey)));
    auto& [word, inner] = *members.begin();
    // Matched before the value is looked at, so an unknown word wins over a bad value, and
    // `words[index]` below is in range.
    if (auto st = match(words, word, index); !st) return st;
    if (inner.is_null()) return {};
    if constexpr (is_content) {
      // Buffered content also accepts an empty object as the unit, as in {"a": {}}.
      if (inner.kind() == json::Kind::object && inner.as_object().empty()) return {};
    }
    auto err = data_error(msg::invalid_type(found(inner), want::kUnit));
    err.prepend(PathStep::of_key(words[index]));  // the word names the value under it
    return std::unexpected(std::move(err));
  }

  DecodeStatus read_identifier(std::span<const std::string_view> words, std::size_t& index) {
    if (cur_->kind() != json::Kind::string) return wrong(want::kIdentifier);
    return match(words, cur_->as_string(), index);
  }

  template <class Fn>
  DecodeStatus read_buffered(Content& content, Fn&& fn) {
    // A separate source with its own cursor: this one's stays where it is, and faults inside keep
    // the same place.
    TreeSource<Content> inner(content, place_);
    return fn(inner);
  }

  // The scalar matcher goes unused: the node is already in memory, so the content matcher serves
  // scalars too.
  template <class Fits, class FitsScalar>
  DecodeStatus read_untagged(std::string_view name, Fits&& fits, FitsScalar&&) {
    bool ok = false;
    if constexpr (is_content) {
      ok = fits(*cur_);
    } else {
      // Passed without a move, so the node keeps its value after the match, unlike in
      // `read_content`.
      ok = fits(Content::from_value(*cur_));
    }
    if (!ok) return std::unexpected(data_error(msg::untagged_mismatch(name)));
    return {};
  }

 private:
  static std::string found(const Node& n) {
    if constexpr (is_content) {
      return record::describe(n);
    } else {
      return json::describe(n);
    }
  }

  // Describes the node under the cursor, so it must be called before the cursor moves to a child.
  DecodeStatus wrong(std::string_view wanted) const {
    return std::unexpected(data_error(msg::invalid_type(found(*cur_), wanted)));
  }

  DecodeStatus match(std::span<const std::string_view> words, std::string_view word,
                     std::size_t& index) {
    // Written on failure too, where it holds `no_word`; callers may index with it only after
    // success.
    index = word_index(words, word);
    if (index == no_word) return std::unexpected(data_error(unknown_variant_message(word, words)));
    return {};
  }

  // Borrowed and never owned: points at the root or at a node inside its tree.
  Node* cur_;
  Place place_;
};

using ValueSource = TreeSource<json::Value>;

}  // namespace quarn_core::record
