#pragma once
// Reading members of the loosely typed JSON the three model protocols
// exchange: a member of the wrong kind reads as absent, never as an error.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/model/reply_text.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model::detail {

namespace json = quarn_core::json;

inline const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

inline const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

inline std::string text_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s == nullptr ? std::string() : *s;
}

inline json::Value copy_or_null(const json::Value* v) { return v == nullptr ? json::Value() : *v; }

// A token count of a usage object; 0 when it is missing or not a count.
inline std::uint64_t count_of(const json::Value* usage, std::string_view key) {
  if (usage == nullptr) return 0;
  const json::Value* v = member(*usage, key);
  return v != nullptr && v->kind() == json::Kind::u64 ? v->as_u64() : 0;
}

inline std::string content_text_of(const json::Value& message) {
  const json::Value* content = member(message, "content");
  return content == nullptr ? std::string() : content_text(*content);
}

}  // namespace quarn_agent::model::detail
