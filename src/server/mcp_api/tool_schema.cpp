/*
 * Finds a tool's input schema by name and checks call arguments against a schema, stopping at the
 * first mismatch. The lookup tries the table of fixed tools first and then the descriptors lent by
 * plugins. The check walks schema and value together by recursion, and each step down extends a
 * text path that the error message shows. The two halves are independent: a caller fetches the
 * schema and passes it in with the arguments.
 */
#include "server/mcp_api/tool_schema.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/mcp_api/builtin_tools.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/plugins_api/tool_descriptors.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;
using quarn_core::ErrorKind;

namespace {

// The fixed tools never change while the program runs.
const std::map<std::string, json::Value, std::less<>>& fixed_schemas() {
  // The first call builds the table; the language makes a static's initialisation run once even
  // when threads arrive together.
  static const auto schemas = [] {
    std::map<std::string, json::Value, std::less<>> out;
    // Takes the list by value, so the schemas can be moved out of descriptors that are thrown away
    // afterwards.
    auto add = [&out](std::vector<json::Value> tools) {
      for (json::Value& d : tools) {
        const json::Value* name = arg_value(d, "name");
        json::Value* schema = d.as_object().find("inputSchema");
        // A descriptor without a text name or a schema is left out. emplace keeps the entry
        // already there, so for a name in both lists the built-in tool's schema wins.
        if (name && name->is_string() && schema) out.emplace(name->as_string(), std::move(*schema));
      }
    };
    add(builtin_tools());
    add(plugins_api::tool_descriptors());
    return out;
  }();
  return schemas;
}

bool is_type(const json::Value& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_bool();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // The stored kind decides, not the number: a value held as f64 fails here even when its fraction
  // is zero.
  if (type == "integer")
    return value.kind() == json::Kind::u64 || value.kind() == json::Kind::i64;
  return true;  // a word this check does not know
}

// The schema's type words joined with " 或 "; empty when the schema names none.
std::string type_text(const json::Value& type) {
  if (type.is_string()) return type.as_string();
  std::string out;
  // For example ["string", "null"] gives "string 或 null"; entries that are not strings are left
  // out.
  if (const json::Array* list = type.if_array()) {
    for (const json::Value& t : *list) {
      if (!t.is_string()) continue;
      if (!out.empty()) out += " 或 ";
      out += t.as_string();
    }
  }
  return out;
}

// One matching word is enough. A type that is neither a string nor a list refuses nothing.
bool matches_type(const json::Value& value, const json::Value& type) {
  if (type.is_string()) return is_type(value, type.as_string());
  const json::Array* list = type.if_array();
  if (!list) return true;
  bool named = false;
  for (const json::Value& t : *list) {
    if (!t.is_string()) continue;
    named = true;
    if (is_type(value, t.as_string())) return true;
  }
  // A list that names no type, such as [], accepts the value; ["string", 5] names one, so the
  // number 3 is refused.
  return !named;
}

// An empty path stands for the whole arguments value, which has no name of its own in a message.
std::string at(std::string_view path) { return path.empty() ? "arguments" : std::string(path); }

// A limit keyword of the schema when it is a count.
std::optional<std::uint64_t> limit_of(const json::Value& schema, std::string_view key) {
  const json::Value* v = arg_value(schema, key);
  // Any other kind, such as a negative number or a string, means no limit rather than an error.
  if (!v || v->kind() != json::Kind::u64) return std::nullopt;
  return v->as_u64();
}

// Code points of valid UTF-8, as maxLength counts them: every byte that does
// not continue a sequence starts one.
std::uint64_t chars_of(std::string_view text) {
  // For example "a变" has 4 bytes, two of them continuation bytes, so the count is 2.
  return static_cast<std::uint64_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

quarn_core::Status check_value(const json::Value& schema, const json::Value& value,
                               const std::string& path) {
  // A schema that is not an object sets no conditions, so the value passes.
  if (!schema.is_object()) return {};
  if (const json::Value* type = arg_value(schema, "type"); type && !matches_type(value, *type)) {
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("参数 {} 应为 {}，收到的是 {}", at(path), type_text(*type),
                                        json_type_word(value)));
  }
  // Checked before the members and items: what passes a bound costs little
  // to walk, and what does not is refused at once.
  if (const std::string* text = value.if_string()) {
    // A text never has more characters than bytes, so counting is needed only when the byte size
    // is over the limit. With maxLength 4, "变更" has 6 bytes and is counted, then passes with 2
    // characters.
    if (const auto most = limit_of(schema, "maxLength"); most && text->size() > *most) {
      if (const std::uint64_t chars = chars_of(*text); chars > *most)
        return quarn_core::fail(ErrorKind::invalid_input,
                                fmt::format("参数 {} 最长 {} 个字符，收到的是 {} 个字符", at(path),
                                            *most, chars));
    }
  }
  if (const json::Array* list = value.if_array()) {
    if (const auto most = limit_of(schema, "maxItems"); most && list->size() > *most)
      return quarn_core::fail(ErrorKind::invalid_input,
                              fmt::format("参数 {} 最多 {} 项，收到的是 {} 项", at(path), *most,
                                          list->size()));
  }
  if (const json::Object* object = value.if_object()) {
    const json::Value* properties_value = arg_value(schema, "properties");
    const json::Object* properties = properties_value ? properties_value->if_object() : nullptr;
    if (const json::Value* required = arg_value(schema, "required");
        required && required->is_array()) {
      // Reports the first missing key in the schema's order. Only presence counts here: a key
      // given as null is not missing, and its declared type judges it below.
      for (const json::Value& key : required->as_array()) {
        if (!key.is_string() || object->contains(key.as_string())) continue;
        const json::Value* declared = properties ? properties->find(key.as_string()) : nullptr;
        const json::Value* type = declared ? arg_value(*declared, "type") : nullptr;
        // Inside an array item the path already holds the index, so key "id" under "ops[2]"
        // becomes "ops[2].id".
        const std::string name = path.empty() ? key.as_string() : path + "." + key.as_string();
        return quarn_core::fail(
            ErrorKind::invalid_input,
            type ? fmt::format("缺少必填参数 {}（应为 {}）", name, type_text(*type))
                 : fmt::format("缺少必填参数 {}", name));
      }
    }
    for (const auto& [key, item] : *object) {
      const std::string name = path.empty() ? key : path + "." + key;
      // Undeclared arguments are the tool's to ignore.
      const json::Value* declared = properties ? properties->find(key) : nullptr;
      if (!declared) continue;
      // The first failing member ends the walk, and its error goes up unchanged because it already
      // holds the full path.
      if (auto st = check_value(*declared, item, name); !st) return st;
    }
  }
  if (const json::Array* list = value.if_array()) {
    // Only one schema for all items is understood; an items keyword of another shape leaves the
    // items unchecked.
    if (const json::Value* items = arg_value(schema, "items"); items && items->is_object()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        // The fourth item of "tags" is "tags[3]", while an item of a top-level array starts from
        // "arguments".
        if (auto st = check_value(*items, (*list)[i], fmt::format("{}[{}]", at(path), i)); !st)
          return st;
      }
    }
  }
  return {};
}

}  // namespace

std::string_view json_type_word(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean";
    case json::Kind::u64:
    case json::Kind::i64: return "integer";
    case json::Kind::f64: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  // Reached only for a kind outside the cases above.
  return "null";
}

quarn_core::Result<json::Value> tool_input_schema(const AppState& state, std::string_view name) {
  const auto& fixed = fixed_schemas();
  // Fixed names are tried first, so a lent tool cannot replace one of them. The caller gets a copy
  // and the shared table stays as it is.
  if (auto it = fixed.find(name); it != fixed.end()) return it->second;
  if (name.starts_with("plugin__")) {
    // The descriptors the catalogue prepared for the current loans.
    for (const json::Value& d : lent_descriptors(state)->descriptors) {
      const json::Value* lent_name = arg_value(d, "name");
      // A descriptor with the right name but no schema does not end the search; if no other fits,
      // the name is answered as unknown.
      if (lent_name && lent_name->is_string() && lent_name->as_string() == name)
        if (const json::Value* schema = arg_value(d, "inputSchema")) return *schema;
    }
  }
  return quarn_core::fail(ErrorKind::not_found, fmt::format("未知的 MCP 工具：{}", name));
}

// The empty path makes top-level members appear under their bare names.
quarn_core::Status check_arguments(const json::Value& schema, const json::Value& arguments) {
  return check_value(schema, arguments, "");
}

}  // namespace halvane::mcp_api
