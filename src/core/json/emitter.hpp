#pragma once
// A JSON writer that emits keys in the order they are given, in compact form
// (no whitespace) or pretty form (two spaces per level, ": " after a key, one
// entry per line, "{}" and "[]" for empty containers, each closing bracket on
// its own line). Record writers drive it field by field; a Value is written
// with its keys in byte order, as it holds them. The pretty text has no final
// line feed: whoever writes a file appends exactly one.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace quarn_core::json {

enum class Style : std::uint8_t { compact, pretty };

class Emitter {
 public:
  explicit Emitter(Style style = Style::compact) : style_(style) {}
  // Appends to `buffer`, which the caller hands over and takes back with
  // take(): one reply or message assembled from several writers in one string.
  Emitter(Style style, std::string buffer) : style_(style), out_(std::move(buffer)) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object entry; its value follows.
  void key(std::string_view k);

  void null();
  void value(std::nullptr_t) { null(); }
  void value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void value(T n) {
    if constexpr (std::is_signed_v<T>)
      signed_integer(static_cast<std::int64_t>(n));
    else
      unsigned_integer(static_cast<std::uint64_t>(n));
  }
  // Non-finite doubles are written as null.
  void value(double d);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const Value& v);
  // One value already written as JSON text, appended as it is, unchecked: a
  // part of a reply prepared once and written many times. In the pretty style
  // it keeps its own layout.
  void fragment(std::string_view json_text);

  // key(k) followed by value(v).
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  [[nodiscard]] const std::string& str() const noexcept { return out_; }
  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  void signed_integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t level);

  Style style_;
  std::string out_;
  std::size_t level_ = 0;
  bool first_ = true;       // no entry yet in the innermost open container
  bool after_key_ = false;  // a key was written and waits for its value
};

[[nodiscard]] std::string to_compact(const Value& v);
[[nodiscard]] std::string to_pretty(const Value& v);

}  // namespace quarn_core::json
