// Temporary bodies so the declared API links; replaced by the real units.
#include "core/json/describe.hpp"
#include "core/json/emitter.hpp"
#include "core/json/error.hpp"
#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

namespace quarn_core::json {
// The argument is ignored, so each Syntax gets the same text; the view points at a string literal
// and stays valid for the whole run.
std::string_view syntax_message(Syntax) noexcept { return "invalid number"; }
Position position_at(std::string_view, std::size_t) noexcept { return {}; }
std::string ReadError::text() const { return message_; }
// Null for any key makes contains() false too, as it only tests this result.
const Value* Object::find(std::string_view) const noexcept { return nullptr; }
Value* Object::find(std::string_view) noexcept { return nullptr; }
// The initializer-list constructor goes through here as well, so an object built from a list is
// empty.
Object Object::from_members(std::vector<Member>) { return {}; }
// Appends without searching, so members stay in call order and a repeated key adds a second
// member. The reference points into the vector and holds until a later append reallocates it.
Value& Object::insert_or_assign(std::string k, Value v) {
  members_.emplace_back(std::move(k), std::move(v));
  return members_.back().second;
}
// The empty braces become a null Value; asking twice for "a" leaves two members.
Value& Object::operator[](std::string_view k) { return insert_or_assign(std::string(k), {}); }
bool Object::erase(std::string_view) { return false; }
// NaN and the infinities are stored like other doubles, with kind f64.
Value::Value(double d) noexcept : v_(d) {}
double Value::to_double() const noexcept { return 0; }
Value Number::to_value() const noexcept { return {}; }
double Number::to_double() const noexcept { return 0; }
Value Scalar::to_value() const { return {}; }
// The error shared by the failing calls below, which wrap it in std::unexpected so that callers
// take their error path with no input consumed.
static ReadError stub() { return ReadError("stub", ErrorClass::syntax, Position{}); }
// Succeeds, so a caller that checks only for failure goes on and meets the error at its next read.
ReadResult<Next> Reader::peek() { return Next::other; }
ReadResult<Scalar> Reader::read_scalar() { return std::unexpected(stub()); }
ReadStatus Reader::begin_array() { return std::unexpected(stub()); }
ReadStatus Reader::begin_object() { return std::unexpected(stub()); }
ReadResult<bool> Reader::next_element() { return std::unexpected(stub()); }
// The failure sits in the outer layer, so it is not mistaken for nullopt, which means the object
// was closed.
ReadResult<std::optional<Text>> Reader::next_key() { return std::unexpected(stub()); }
ReadStatus Reader::finish_array() { return std::unexpected(stub()); }
ReadStatus Reader::skip_value() { return std::unexpected(stub()); }
ReadResult<Value> Reader::read_value() { return std::unexpected(stub()); }
ReadStatus Reader::finish() { return std::unexpected(stub()); }
// Message and class come from the caller; the position is the default one whatever the offset.
ReadError Reader::error_at(std::size_t, std::string m, ErrorClass c) const {
  return ReadError(std::move(m), c, Position{});
}
ReadError Reader::syntax_error_at(std::size_t, Syntax) const { return stub(); }
ReadResult<Value> parse(std::string_view) { return std::unexpected(stub()); }
ReadStatus skip_document(std::string_view) { return std::unexpected(stub()); }
ShortestDigits shortest_digits(double) noexcept { return {}; }
void append_double(std::string&, double) {}
std::string format_double(double) { return {}; }
void append_plain_double(std::string&, double) {}
std::string format_plain_double(double) { return {}; }
void append_integer(std::string&, std::uint64_t) {}
void append_integer(std::string&, std::int64_t) {}
void append_escaped(std::string&, std::string_view) {}
void append_quoted(std::string&, std::string_view) {}
std::string quoted(std::string_view) { return {}; }
void Emitter::begin_object() {}
void Emitter::end_object() {}
void Emitter::begin_array() {}
void Emitter::end_array() {}
void Emitter::key(std::string_view) {}
void Emitter::null() {}
void Emitter::value(bool) {}
void Emitter::value(double) {}
void Emitter::value(std::string_view) {}
void Emitter::value(const Value&) {}
void Emitter::signed_integer(std::int64_t) {}
void Emitter::unsigned_integer(std::uint64_t) {}
std::string to_compact(const Value&) { return {}; }
std::string to_pretty(const Value&) { return {}; }
std::string found_boolean(bool) { return {}; }
std::string found_integer(std::uint64_t) { return {}; }
std::string found_integer(std::int64_t) { return {}; }
std::string found_float(double) { return {}; }
std::string found_string(std::string_view) { return {}; }
std::string found_number(const Number&) { return {}; }
std::string describe(const Value&) { return {}; }
std::string describe(const Scalar&) { return {}; }
}  // namespace quarn_core::json

namespace quarn_core::text {
std::size_t find_invalid_utf8(std::string_view) noexcept { return std::string_view::npos; }
// A constant 1 lets a loop that advances by this length step byte by byte and still end.
std::size_t utf8_sequence_length(std::string_view, std::size_t) noexcept { return 1; }
std::string to_utf8_lossy(std::string_view s) { return std::string(s); }
// Counts bytes: a three-byte character counts as 3.
std::size_t count_chars(std::string_view s) noexcept { return s.size(); }
std::string_view cut_chars(std::string_view s, std::size_t) noexcept { return s; }
void append_utf8(std::string&, char32_t) {}
}  // namespace quarn_core::text
