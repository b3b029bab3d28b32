#pragma once
// Buffered content: a JSON tree like json::Value, except that objects keep the
// source's key order and repeated keys. Values that must be looked at more than
// once before they are decoded (untagged values, tagged records) are held so.
// Numbers keep their kind: unsigned, negative signed or double.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace quarn_core::record {

class Content {
 public:
  using Kind = json::Kind;
  using Array = std::vector<Content>;
  using Member = std::pair<std::string, Content>;
  using Object = std::vector<Member>;  // source order, repeats kept

  Content() noexcept = default;
  Content(std::nullptr_t) noexcept {}
  explicit Content(bool b) noexcept : v_(b) {}
  explicit Content(std::uint64_t n) noexcept : v_(n) {}
  explicit Content(std::int64_t n) noexcept : v_(n) {}
  explicit Content(double d) noexcept : v_(d) {}
  explicit Content(std::string s) noexcept : v_(std::move(s)) {}
  explicit Content(Array a) noexcept : v_(std::move(a)) {}
  explicit Content(Object o) noexcept : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }

  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_f64() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

  // The same tree as a Value: objects sorted, the last of repeated keys kept.
  [[nodiscard]] json::Value to_value() const;
  // A Value as content (its keys already unique and sorted).
  [[nodiscard]] static Content from_value(const json::Value& v);
  [[nodiscard]] static Content from_value(json::Value&& v);

  friend bool operator==(const Content&, const Content&) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

// A scalar as read, as content.
[[nodiscard]] Content scalar_content(const json::Scalar& s);

// Reads the reader's next value as content. Lists and objects count toward the
// reader's nesting limit from its current depth, so a buffered value inside a
// document is limited as the document is.
[[nodiscard]] json::ReadResult<Content> read_content(json::Reader& reader);

}  // namespace quarn_core::record
