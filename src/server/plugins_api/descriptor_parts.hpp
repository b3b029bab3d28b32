#pragma once
// Builders for the literal tool descriptors: property schemas, the input
// schema and the descriptor itself. Keys come out in byte order whatever the
// order they are given in; `required` and `enum` keep theirs.

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace halvane::plugins_api::descriptor {

namespace json = quarn_core::json;

struct Hints {
  bool read_only = true;
  bool destructive = false;
  bool idempotent = true;
};

[[nodiscard]] inline json::Value prop(std::string_view type, std::string_view description) {
  return json::Object{{"type", type}, {"description", description}};
}

// A property without a description (an enum that explains itself).
[[nodiscard]] inline json::Value bare(std::string_view type) { return json::Object{{"type", type}}; }

[[nodiscard]] inline json::Array words(std::span<const std::string_view> list) {
  json::Array out;
  for (std::string_view w : list) out.emplace_back(w);
  return out;
}

[[nodiscard]] inline json::Value with_enum(json::Value property,
                                           std::span<const std::string_view> list) {
  property.as_object().insert_or_assign("enum", words(list));
  return property;
}
[[nodiscard]] inline json::Value with_enum(json::Value property,
                                           std::initializer_list<std::string_view> list) {
  return with_enum(std::move(property), std::span(list.begin(), list.size()));
}

// An array property whose items are all of `item_type`.
[[nodiscard]] inline json::Value list_of(std::string_view item_type, std::string_view description) {
  return json::Object{{"type", "array"},
                      {"items", json::Object{{"type", item_type}}},
                      {"description", description}};
}

// `required` only when something is; `additionalProperties` false only when closed.
[[nodiscard]] inline json::Value schema(json::Object properties,
                                        std::initializer_list<std::string_view> required = {},
                                        bool closed = false) {
  json::Object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() != 0) s.insert_or_assign("required", words(required));
  if (closed) s.insert_or_assign("additionalProperties", false);
  return s;
}

[[nodiscard]] inline json::Value tool(std::string_view name, std::string_view title,
                                      std::string_view category, std::string_view description,
                                      json::Value input_schema, Hints hints) {
  return json::Object{{"name", name},
                      {"title", title},
                      {"description", description},
                      {"inputSchema", std::move(input_schema)},
                      {"annotations", json::Object{{"readOnlyHint", hints.read_only},
                                                   {"destructiveHint", hints.destructive},
                                                   {"idempotentHint", hints.idempotent}}},
                      {"x_category", category}};
}

}  // namespace halvane::plugins_api::descriptor
