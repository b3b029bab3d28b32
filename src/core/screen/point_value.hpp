#pragma once
// The live value of a point, written in JSON without a type tag: a boolean, a
// number, a text or null. Tags (their initial value), alarm snapshots, the
// realtime store and screen points all read and write it by the rules here.
//
// Reading tries the forms in order: Bool, Number, Text, Null. A number is
// always held as a double, integers converted; a text is never parsed. Where
// the value is optional (std::optional<PointValue> in a field table), JSON null
// means no value rather than the Null form; both are written as null, so a
// Null read back through an optional key comes back as no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/value.hpp"
#include "core/record/types.hpp"

namespace quarn_core::record {
class Content;
}

namespace quarn_core::screen {

class PointValue {
 public:
  enum class Form : std::uint8_t { Bool, Number, Text, Null };

  PointValue() noexcept = default;  // the Null form
  PointValue(std::nullptr_t) noexcept {}
  PointValue(bool b) noexcept : v_(b) {}
  PointValue(double d) noexcept : v_(d) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      PointValue(I n)
  noexcept : v_(static_cast<double>(n)) {}
  PointValue(std::string s) noexcept : v_(std::move(s)) {}
  PointValue(std::string_view s) : v_(std::string(s)) {}
  PointValue(const char* s) : v_(std::string(s)) {}

  [[nodiscard]] Form form() const noexcept { return static_cast<Form>(v_.index()); }
  [[nodiscard]] bool is_bool() const noexcept { return form() == Form::Bool; }
  [[nodiscard]] bool is_number() const noexcept { return form() == Form::Number; }
  [[nodiscard]] bool is_text() const noexcept { return form() == Form::Text; }
  [[nodiscard]] bool is_null() const noexcept { return form() == Form::Null; }

  // Accessors for a value known to be of that form (checked by std::get).
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] double as_number() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_text() const { return std::get<std::string>(v_); }

  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  [[nodiscard]] const double* if_number() const noexcept { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* if_text() const noexcept {
    return std::get_if<std::string>(&v_);
  }

  // Same form and same contents; a NaN number equals nothing.
  friend bool operator==(const PointValue&, const PointValue&) = default;

 private:
  std::variant<bool, double, std::string, std::nullptr_t> v_{nullptr};
};

// The first form that fits, or none for a list or an object. Null fits only
// null, so callers that hold the value as optional test for null first.
[[nodiscard]] std::optional<PointValue> point_value_of(const json::Value& v);
[[nodiscard]] std::optional<PointValue> point_value_of(const record::Content& c);

// The written form: true/false, a double (null when not finite), a string or null.
[[nodiscard]] json::Value to_json(const PointValue& v);
// No value is written as null, like the Null form.
[[nodiscard]] json::Value to_json(const std::optional<PointValue>& v);

// Declares PointValue to the record readers and writers, so that a field table
// may hold it (std::optional<PointValue> for the optional keys). Misfits fail
// with "data did not match any variant of untagged enum PointValue".
const record::UntaggedTable<PointValue>& untagged_table(std::type_identity<PointValue>);

}  // namespace quarn_core::screen
