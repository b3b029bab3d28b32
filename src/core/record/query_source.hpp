#pragma once
// The query source of the record descent: the decoded key/value pairs of a URL
// query string read as one object whose every value is text. Number, boolean
// and word keys parse the text; lists, maps and nested records cannot be
// given. Errors carry no position.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/record/content.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/descent.hpp"
#include "core/record/tree_source.hpp"

namespace quarn_core::record {

struct QueryPair {
  std::string key;
  std::string value;
};

namespace query_text {

enum class IntFault { none, empty, invalid_digit, too_large, too_small };

// Decimal digits after an optional sign ("+" always, "-" only when signed),
// read left to right so that the first fault met is the one reported.
// `max` bounds the positive values, `min_magnitude` the negative ones.
struct ParsedInt {
  IntFault fault = IntFault::none;
  bool negative = false;
  std::uint64_t magnitude = 0;
};
[[nodiscard]] ParsedInt parse_int(std::string_view s, bool is_signed, std::uint64_t max,
                                  std::uint64_t min_magnitude) noexcept;
[[nodiscard]] std::string_view int_message(IntFault f) noexcept;

// A decimal number: sign, digits with an optional fraction, optional exponent.
// None when the text is no such number or its value is beyond the double range.
[[nodiscard]] std::optional<double> parse_f64(std::string_view s) noexcept;

inline constexpr std::string_view kInvalidFloat = "invalid float literal";
inline constexpr std::string_view kNotBool = "provided string was not `true` or `false`";

}  // namespace query_text

class QuerySource {
 public:
  explicit QuerySource(std::span<QueryPair> pairs) noexcept : pairs_(pairs) {}

  [[nodiscard]] RecordDecodeError data_error(std::string message) const {
    return RecordDecodeError(ErrorClass::data, std::move(message));
  }

  // A query holds no null: an optional key given is present, an empty value too.
  DecodeResult<bool> at_null() { return false; }
  DecodeStatus read_null() { return {}; }

  DecodeStatus read_string(std::string& out) {
    if (!cur_) return wrong(want::kString);
    out = std::move(*cur_);
    return {};
  }

  DecodeStatus read_bool(bool& out) {
    if (!cur_) return wrong(want::kBoolean);
    if (*cur_ == "true") {
      out = true;
    } else if (*cur_ == "false") {
      out = false;
    } else {
      return fail(query_text::kNotBool);
    }
    return {};
  }

  template <Integer I>
  DecodeStatus read_integer(I& out, std::string_view width = width_name<I>()) {
    if (!cur_) return wrong(width);
    using U = std::make_unsigned_t<I>;
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    std::uint64_t min_magnitude = 0;
    if constexpr (std::is_signed_v<I>) min_magnitude = static_cast<std::uint64_t>(max) + 1;
    const auto p = query_text::parse_int(*cur_, std::is_signed_v<I>, max, min_magnitude);
    if (p.fault != query_text::IntFault::none) return fail(query_text::int_message(p.fault));
    out = p.negative ? static_cast<I>(static_cast<U>(0) - static_cast<U>(p.magnitude))
                     : static_cast<I>(p.magnitude);
    return {};
  }

  DecodeStatus read_f64(double& out) {
    if (!cur_) return wrong(want::kF64);
    const auto d = query_text::parse_f64(*cur_);
    if (!d) return fail(query_text::kInvalidFloat);
    out = *d;
    return {};
  }

  DecodeStatus read_value(json::Value& out) {
    if (!cur_) return wrong("any value");
    out = json::Value(std::move(*cur_));
    return {};
  }

  DecodeStatus read_content(Content& out) {
    if (!cur_) return wrong("any value");
    out = Content(std::move(*cur_));
    return {};
  }

  DecodeStatus skip() { return {}; }

  // The query itself is the one object; a key's text is never a record.
  template <class OnKey, class OnIndex, class OnEnd>
  DecodeStatus read_struct(const Shape& shape, OnKey&& on_key, OnIndex&&, OnEnd&& on_end) {
    if (cur_) return wrong(shape.expected());
    for (auto& pair : pairs_) {
      cur_ = &pair.value;
      auto st = on_key(std::string_view(pair.key));
      cur_ = nullptr;
      if (!st) return st;
    }
    return on_end(false, 0);
  }

  template <class OnElement, class OnCount>
  DecodeStatus read_list(OnElement&&, OnCount&&) {
    return wrong(want::kSequence);
  }

  template <class OnEntry>
  DecodeStatus read_map(OnEntry&& on_entry) {
    if (cur_) return wrong(want::kMap);
    for (auto& pair : pairs_) {
      cur_ = &pair.value;
      auto st = on_entry(std::string_view(pair.key));
      cur_ = nullptr;
      if (!st) return st;
    }
    return {};
  }

  DecodeStatus read_word(std::span<const std::string_view> words, std::size_t& index) {
    if (!cur_) return wrong(want::kWord);
    return match(words, index);
  }

  DecodeStatus read_identifier(std::span<const std::string_view> words, std::size_t& index) {
    if (!cur_) return wrong(want::kIdentifier);
    return match(words, index);
  }

  template <class Fits, class FitsScalar>
  DecodeStatus read_untagged(std::string_view name, Fits&& fits, FitsScalar&&) {
    if (cur_ && fits(Content(*cur_))) return {};
    return fail(msg::untagged_mismatch(name));
  }

  template <class Fn>
  DecodeStatus read_buffered(Content& content, Fn&& fn) {
    TreeSource<Content> inner(content);
    return fn(inner);
  }

 private:
  DecodeStatus fail(std::string_view message) const {
    return std::unexpected(data_error(std::string(message)));
  }
  // A key's text, or the whole query (a map), where something else was wanted.
  DecodeStatus wrong(std::string_view wanted) const {
    if (!cur_) return fail(msg::invalid_type(json::kFoundMap, wanted));
    return fail(msg::invalid_type(json::found_string(*cur_), wanted));
  }
  DecodeStatus match(std::span<const std::string_view> words, std::size_t& index) const {
    index = word_index(words, *cur_);
    if (index == no_word) return fail(unknown_variant_message(*cur_, words));
    return {};
  }

  std::span<QueryPair> pairs_;
  std::string* cur_ = nullptr;  // the value under the current key; none at the top
};

// The query reader: pairs in the order given, already split and decoded.
template <class T>
[[nodiscard]] DecodeResult<T> from_query(std::span<QueryPair> pairs) {
  QuerySource src(pairs);
  T out{};
  if (auto st = read(src, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace quarn_core::record
