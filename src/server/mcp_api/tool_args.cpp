/*
 * Reads single members out of a tool's JSON arguments without ever reporting an error. The typed
 * readers look the key up through arg_value, check the JSON type and return an empty result when
 * it does not fit, leaving defaults and refusals to the caller. Two small functions at the end
 * turn errors into message text.
 */
#include "server/mcp_api/tool_args.hpp"

#include <limits>

#include "core/text/white_space.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

// The pointer leads into args, so it must not be used after args is gone or changed.
const json::Value* arg_value(const json::Value& args, std::string_view key) {
  const json::Object* o = args.if_object();
  return o ? o->find(key) : nullptr;
}

std::optional<std::string> arg_text(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A blank string gives an empty string, not an absent value; callers that treat both alike add
// value_or("") and test for empty.
std::optional<std::string> arg_trimmed(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(quarn_core::text::trim(v->as_string()));
}

std::optional<bool> arg_bool(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// An absent optional compares unequal to false, so a missing key, null or the string "false" all
// give true.
bool arg_unless_false(const json::Value& args, std::string_view key) {
  return arg_bool(args, key) != false;
}

std::optional<std::uint64_t> arg_count(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v || v->kind() != json::Kind::u64) return std::nullopt;
  return v->as_u64();
}

std::optional<std::int64_t> arg_time_ms(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::i64) return v->as_i64();
  // The parser's unsigned kind is accepted up to 9223372036854775807; one more would not fit the
  // signed result and is absent.
  if (v->kind() == json::Kind::u64 &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

std::optional<double> arg_number(const json::Value& args, std::string_view key) {
  const json::Value* v = arg_value(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_double();
}

// Order and duplicates are kept: [" a ", "", 3, "a"] gives "a" twice.
std::vector<std::string> arg_names(const json::Value& args, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = arg_value(args, key);
  if (!v || !v->is_array()) return out;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) continue;
    const std::string_view name = quarn_core::text::trim(e.as_string());
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::string long_error(const quarn_core::Error& error) { return error.joined(); }

std::string reader_message(const quarn_core::record::RecordDecodeError& error) {
  return error.message();
}

}  // namespace halvane::mcp_api
