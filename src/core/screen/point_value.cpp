/*
 * Converts JSON values, buffered record content and streamed scalars to PointValue, and PointValue
 * back to JSON. Values and content go through one shared template that picks the form by kind;
 * scalars have their own switch, which must keep the same rules. The function table at the end
 * hands these conversions to the record layer, so a field table can hold a PointValue directly.
 */
#include "core/screen/point_value.hpp"

#include "core/json/reader.hpp"
#include "core/record/content.hpp"

namespace quarn_core::screen {

namespace {

// Value and Content share the scalar accessors.
template <class Node>
std::optional<PointValue> fit(const Node& n) {
  switch (n.kind()) {
    case json::Kind::boolean:
      return PointValue(n.as_bool());
    case json::Kind::u64:
      // A double holds whole numbers exactly up to 2^53; beyond that the nearest double is taken,
      // so 9007199254740993 becomes 9007199254740992.
      return PointValue(static_cast<double>(n.as_u64()));
    case json::Kind::i64:
      return PointValue(static_cast<double>(n.as_i64()));
    case json::Kind::f64:
      return PointValue(n.as_f64());
    case json::Kind::string:
      return PointValue(n.as_string());
    case json::Kind::null:
      return PointValue();
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  return std::nullopt;
}

std::optional<PointValue> from_content(const record::Content& c) { return fit(c); }

// Every scalar has its form: the same rules as fit, without buffering.
std::optional<PointValue> from_scalar(const json::Scalar& s) {
  switch (s.kind) {
    case json::Next::boolean:
      return PointValue(s.boolean);
    case json::Next::number:
      return PointValue(s.number.to_double());
    case json::Next::string:
      return PointValue(s.text.view);
    // Any other kind, null among them, gives the Null form, so unlike fit this function has no
    // empty result.
    default:
      return PointValue();
  }
}
json::Value write_one(const PointValue& v) { return to_json(v); }

}  // namespace

std::optional<PointValue> point_value_of(const json::Value& v) { return fit(v); }
std::optional<PointValue> point_value_of(const record::Content& c) { return fit(c); }

json::Value to_json(const PointValue& v) {
  switch (v.form()) {
    case PointValue::Form::Bool:
      return json::Value(v.as_bool());
    case PointValue::Form::Number:
      return json::Value(v.as_number());  // not finite: null
    case PointValue::Form::Text:
      return json::Value(v.as_text());
    case PointValue::Form::Null:
      break;
  }
  return json::Value();
}

json::Value to_json(const std::optional<PointValue>& v) { return v ? to_json(*v) : json::Value(); }

const record::UntaggedTable<PointValue>& untagged_table(std::type_identity<PointValue>) {
  // Static storage keeps the returned reference valid after the call.
  static constexpr record::UntaggedTable<PointValue> table{"PointValue", &from_content, &write_one,
                                                           &from_scalar};
  return table;
}

}  // namespace quarn_core::screen
