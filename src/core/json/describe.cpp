/*
 * Names a decoded value in the words an error message uses for what it met. The two describe
 * overloads choose by kind, one for a whole Value and one for a Scalar, and both pass the payload
 * to the same found_ helpers, so a value is named alike from either source. The helpers keep no
 * state and build each phrase with the shared number and escape writers.
 */
#include "core/json/describe.hpp"

#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"
#include "core/text/utf8.hpp"

namespace quarn_core::json {

std::string found_boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_integer(std::uint64_t n) {
  std::string s = "integer `";
  append_integer(s, n);
  s += '`';
  return s;
}

std::string found_integer(std::int64_t n) {
  std::string s = "integer `";
  append_integer(s, n);
  s += '`';
  return s;
}

std::string found_float(double d) {
  std::string s = "floating point `";
  // A whole double keeps its fraction here: 2.0 shows as `2.0`, while the integer 2 shows as `2`.
  append_double(s, d);
  s += '`';
  return s;
}

std::string found_string(std::string_view text) {
  std::string s = "string ";
  // append_quoted copies bytes from 0x20 up unchanged and expects valid UTF-8, so bad text is
  // repaired first.
  if (text::is_valid_utf8(text))
    append_quoted(s, text);
  else
    append_quoted(s, text::to_utf8_lossy(text));
  return s;
}

std::string found_number(const Number& n) {
  switch (n.kind) {
    case NumberKind::u64:
      return found_integer(n.u);
    case NumberKind::i64:
      return found_integer(n.i);
    case NumberKind::f64:
      return found_float(n.d);
  }
  return {};
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return std::string(kFoundNull);
    case Kind::boolean:
      return found_boolean(v.as_bool());
    case Kind::u64:
      return found_integer(v.as_u64());
    case Kind::i64:
      return found_integer(v.as_i64());
    case Kind::f64:
      return found_float(v.as_f64());
    case Kind::string:
      return found_string(v.as_string());
    case Kind::array:
      return std::string(kFoundSequence);
    case Kind::object:
      return std::string(kFoundMap);
  }
  return {};
}

std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Next::null:
      return std::string(kFoundNull);
    case Next::boolean:
      return found_boolean(s.boolean);
    case Next::number:
      return found_number(s.number);
    case Next::string:
      return found_string(s.text.view);
    case Next::array:
      return std::string(kFoundSequence);
    case Next::object:
      return std::string(kFoundMap);
    // Any other Next names no value and gives an empty phrase.
    default:
      return {};
  }
}

}  // namespace quarn_core::json
