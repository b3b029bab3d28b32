#pragma once
// The text source of the record descent: streams over the pull reader and
// positions every failure in the text. A value of the wrong kind is placed just
// past it when it is a scalar and just before it when it is a list or object;
// faults found when an object or list closes sit just past its bracket; a
// repeated or refused key sits just past the key. A fault where a key should
// stand (a bad separator, the end of the text) is put on an unnamed path step,
// one where an element should stand on that element's index.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/expected_list.hpp"
#include "core/json/describe.hpp"
#include "core/json/reader.hpp"
#include "core/record/content.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/descent.hpp"
#include "core/record/tree_source.hpp"

namespace quarn_core::record {

class TextSource {
 public:
  explicit TextSource(std::string_view text) noexcept : r_(text) {}

  [[nodiscard]] json::Reader& reader() noexcept { return r_; }

  [[nodiscard]] RecordDecodeError data_error(std::string message) const {
    return at(r_.offset(), std::move(message));
  }

  DecodeResult<bool> at_null() {
    auto n = r_.peek();
    if (!n) return std::unexpected(RecordDecodeError(std::move(n.error())));
    return *n == json::Next::null;
  }

  DecodeStatus read_null() {
    auto s = r_.read_scalar();
    if (!s) return fail(std::move(s.error()));
    return {};
  }

  // Strings are most of what records hold: they are read without the Scalar.
  DecodeStatus read_string(std::string& out) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n == json::Next::string) {
      auto t = r_.read_string_at();
      if (!t) return fail(std::move(t.error()));
      out.assign(t->view);
      return {};
    }
    if (*n == json::Next::array || *n == json::Next::object) return wrong_kind(*n, want::kString);
    auto s = r_.read_scalar(*n);
    if (!s) return fail(std::move(s.error()));
    return wrong(*s, want::kString);
  }

  DecodeStatus read_bool(bool& out) {
    return with_scalar(want::kBoolean, [&](const json::Scalar& s) -> DecodeStatus {
      if (s.kind != json::Next::boolean) return wrong(s, want::kBoolean);
      out = s.boolean;
      return {};
    });
  }

  template <Integer I>
  DecodeStatus read_integer(I& out, std::string_view width = width_name<I>()) {
    return with_scalar(width, [&](const json::Scalar& s) -> DecodeStatus {
      if (s.kind != json::Next::number || s.number.kind == json::NumberKind::f64)
        return wrong(s, width);
      if (!fits(s.number, out))
        return std::unexpected(data_error(msg::invalid_value(json::found_number(s.number), width)));
      return {};
    });
  }

  DecodeStatus read_f64(double& out) {
    return with_scalar(want::kF64, [&](const json::Scalar& s) -> DecodeStatus {
      if (s.kind != json::Next::number) return wrong(s, want::kF64);
      out = s.number.to_double();
      return {};
    });
  }

  DecodeStatus read_value(json::Value& out) {
    auto v = r_.read_value();
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  }

  DecodeStatus read_content(Content& out) {
    auto c = record::read_content(r_);
    if (!c) return fail(std::move(c.error()));
    out = std::move(*c);
    return {};
  }

  DecodeStatus skip() {
    if (auto st = r_.skip_value(); !st) return fail(std::move(st.error()));
    return {};
  }

  template <class OnKey, class OnIndex, class OnEnd>
  DecodeStatus read_struct(const Shape& shape, OnKey&& on_key, OnIndex&& on_index, OnEnd&& on_end) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n == json::Next::object && shape.object_form) {
      if (auto st = r_.begin_object(); !st) return fail(std::move(st.error()));
      std::string held;
      while (true) {
        auto key = r_.next_key();
        if (!key) return fail(std::move(key.error()), PathStep::unnamed());
        if (!*key) break;
        if (auto st = on_key(stable(**key, held)); !st) return st;
      }
      return on_end(false, 0);
    }
    if (*n == json::Next::array && shape.array_form) {
      if (auto st = r_.begin_array(); !st) return fail(std::move(st.error()));
      std::size_t i = 0;
      for (; i < shape.size; ++i) {
        auto more = r_.next_element();
        if (!more) return fail(std::move(more.error()), PathStep::of_index(i));
        if (!*more) return on_end(true, i);
        if (auto st = on_index(i); !st) return st;
      }
      if (auto st = r_.finish_array(); !st) return fail(std::move(st.error()));
      return on_end(true, i);
    }
    return wrong_kind(*n, shape.expected());
  }

  // The count is not known before the closing bracket: the list grows in place.
  template <class OnElement, class OnCount>
  DecodeStatus read_list(OnElement&& on_element, OnCount&&) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n != json::Next::array) return wrong_kind(*n, want::kSequence);
    if (auto st = r_.begin_array(); !st) return fail(std::move(st.error()));
    for (std::size_t i = 0;; ++i) {
      auto more = r_.next_element();
      if (!more) return fail(std::move(more.error()), PathStep::of_index(i));
      if (!*more) return {};
      if (auto st = on_element(i); !st) return st;
    }
  }

  template <class OnEntry>
  DecodeStatus read_map(OnEntry&& on_entry) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n != json::Next::object) return wrong_kind(*n, want::kMap);
    if (auto st = r_.begin_object(); !st) return fail(std::move(st.error()));
    std::string held;
    while (true) {
      auto key = r_.next_key();
      if (!key) return fail(std::move(key.error()), PathStep::unnamed());
      if (!*key) return {};
      if (auto st = on_entry(stable(**key, held)); !st) return st;
    }
  }

  // A variant's word: a string and nothing else.
  DecodeStatus read_identifier(std::span<const std::string_view> words, std::size_t& index) {
    return with_scalar(want::kIdentifier, [&](const json::Scalar& s) -> DecodeStatus {
      if (s.kind != json::Next::string) return wrong(s, want::kIdentifier);
      return match(words, s.text.view, index);
    });
  }

  // Buffered content is decoded after the whole enclosing value was read: its
  // faults sit where the reader now stands, counted out only for a fault.
  template <class Fn>
  DecodeStatus read_buffered(Content& content, Fn&& fn) {
    TreeSource<Content> inner(content, Place::in_text(r_.input(), r_.offset()));
    return fn(inner);
  }

  // A word is a string, or an object whose one key is the word with null under
  // it. Any other value stands where no word can start: "expected value".
  DecodeStatus read_word(std::span<const std::string_view> words, std::size_t& index) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n == json::Next::string) {
      auto s = r_.read_scalar(*n);
      if (!s) return fail(std::move(s.error()));
      return match(words, s->text.view, index);
    }
    if (*n != json::Next::object) {
      if (*n == json::Next::end_of_input || *n == json::Next::other) {
        // The reader names these faults itself.
        if (auto s = r_.read_scalar(); !s) return fail(std::move(s.error()));
      }
      return std::unexpected(syntax_past(r_.offset(), msg::kExpectedValue));
    }
    if (auto st = r_.begin_object(); !st) return fail(std::move(st.error()));
    auto key = r_.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key)
      return std::unexpected(at(r_.offset(), std::string(msg::kExpectedValue),
                                ErrorClass::syntax));  // just past "}"
    if (auto st = match(words, (*key)->view, index); !st) return st;
    // A fault in the value under the word is named by the word.
    const std::string_view word = words[index];
    auto inner = r_.peek();
    if (!inner) return fail(std::move(inner.error()), PathStep::of_key(word));
    if (*inner != json::Next::null) {
      if (auto st = wrong_kind(*inner, want::kUnit); !st) return under_key(std::move(st), word);
    } else if (auto st = read_null(); !st) {
      return under_key(std::move(st), word);
    }
    // A second key stands where the object should close.
    const std::string_view in = r_.input();
    std::size_t p = r_.offset();
    while (p < in.size() && (in[p] == ' ' || in[p] == '\t' || in[p] == '\n' || in[p] == '\r')) ++p;
    if (p < in.size() && in[p] == ',') return std::unexpected(syntax_past(p, msg::kExpectedValue));
    auto end = r_.next_key();
    if (!end) return fail(std::move(end.error()));
    if (*end) return std::unexpected(syntax_past(p, msg::kExpectedValue));
    return {};
  }

  // A scalar whose form the scalar alone decides is matched as read.
  template <class Fits, class FitsScalar>
  DecodeStatus read_untagged(std::string_view name, Fits&& fits, FitsScalar&& fits_scalar) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n != json::Next::array && *n != json::Next::object) {
      auto s = r_.read_scalar(*n);
      if (!s) return fail(std::move(s.error()));
      if (const std::optional<bool> ok = fits_scalar(*s)) {
        if (!*ok) return std::unexpected(data_error(msg::untagged_mismatch(name)));
        return {};
      }
      if (!fits(scalar_content(*s)))
        return std::unexpected(data_error(msg::untagged_mismatch(name)));
      return {};
    }
    auto c = record::read_content(r_);
    if (!c) return fail(std::move(c.error()));
    if (!fits(*c)) return std::unexpected(data_error(msg::untagged_mismatch(name)));
    return {};
  }

 private:
  [[nodiscard]] RecordDecodeError at(std::size_t offset, std::string message,
                                     ErrorClass cls = ErrorClass::data) const {
    return RecordDecodeError(cls, std::move(message), r_.position_of(offset));
  }
  [[nodiscard]] RecordDecodeError syntax_past(std::size_t offset, std::string_view message) const {
    return at(offset + 1, std::string(message), ErrorClass::syntax);
  }
  static DecodeStatus fail(json::ReadError e) {
    return std::unexpected(RecordDecodeError(std::move(e)));
  }
  static DecodeStatus fail(json::ReadError e, PathStep step) {
    RecordDecodeError err(std::move(e));
    err.prepend(std::move(step));
    return std::unexpected(std::move(err));
  }

  // A key that lives in the reader's scratch buffer is copied out, so that it
  // outlasts the reading of its value (and can still name a failure there).
  static std::string_view stable(const json::Text& key, std::string& held) {
    if (key.borrowed) return key.view;
    held.assign(key.view);
    return held;
  }

  DecodeStatus match(std::span<const std::string_view> words, std::string_view word,
                     std::size_t& index) {
    index = word_index(words, word);
    if (index == no_word) return std::unexpected(data_error(unknown_variant_message(word, words)));
    return {};
  }

  // Hands the next value to fn as a scalar, where the reader holds it; a list
  // or object there is a wrong kind, placed just before its bracket.
  template <class Fn>
  DecodeStatus with_scalar(std::string_view wanted, Fn&& fn) {
    auto n = r_.peek();
    if (!n) return fail(std::move(n.error()));
    if (*n == json::Next::array || *n == json::Next::object) return wrong_kind(*n, wanted);
    auto s = r_.read_scalar(*n);
    if (!s) return fail(std::move(s.error()));
    return fn(*s);
  }

  DecodeStatus wrong(const json::Scalar& s, std::string_view wanted) const {
    return std::unexpected(data_error(msg::invalid_type(json::describe(s), wanted)));
  }

  // A value of the wrong kind met by peeking: lists and objects are named
  // without being read; scalars are read first, so the fault sits past them.
  DecodeStatus wrong_kind(json::Next n, std::string_view wanted) {
    if (n == json::Next::array)
      return std::unexpected(data_error(msg::invalid_type(json::kFoundSequence, wanted)));
    if (n == json::Next::object)
      return std::unexpected(data_error(msg::invalid_type(json::kFoundMap, wanted)));
    auto s = r_.read_scalar();
    if (!s) return fail(std::move(s.error()));
    return wrong(*s, wanted);
  }

  template <Integer I>
  static bool fits(const json::Number& n, I& out) {
    if (n.kind == json::NumberKind::u64) {
      if (n.u > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(n.u);
      return true;
    }
    if constexpr (std::is_unsigned_v<I>) {
      return false;
    } else {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return false;
      out = static_cast<I>(n.i);
      return true;
    }
  }

  json::Reader r_;
};

}  // namespace quarn_core::record
