/*
 * Checks a channel's connection parameters against the list its protocol declares and collects a
 * message for each problem found. validate_channel_params walks the declared parameters in order,
 * looks each up by key, lets is_missing decide whether there is a value, and passes a present one
 * to check_value. Keys the protocol does not declare are not looked at. An empty result means
 * nothing was refused.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/channel/checks.hpp"
#include "core/json/escape.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::channel {

namespace {

// A JSON integer literal that fits i64; a number with a fraction or exponent
// does not count, however whole its value.
std::optional<std::int64_t> as_int(const json::Value& v) {
  if (v.kind() == json::Kind::i64) return v.as_i64();
  // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
  // would turn negative and so falls through to nullopt.
  if (v.kind() == json::Kind::u64 &&
      v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_u64());
  return std::nullopt;
}

// ["big", "little"]: each option quoted with JSON string escapes.
std::string option_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    json::append_quoted(out, values[i]);
  }
  out += "]";
  return out;
}

// Null counts as absent for any parameter, a blank string just for a required one. An optional
// enum given "" therefore goes on to check_value and is refused unless "" is listed.
bool is_missing(const ProtocolParamSpec& param, const json::Value* v) {
  if (v == nullptr || v->is_null()) return true;
  return param.required && v->is_string() && text::trim(v->as_string()).empty();
}

void check_value(const ProtocolParamSpec& param, const json::Value& v,
                 std::vector<std::string>& out) {
  const std::string& label = param.label;
  const std::string& key = param.key;
  switch (param.type) {
    case ParamKind::string:
      if (!v.is_string()) out.push_back(fmt::format("参数「{}」({}) 应为字符串", label, key));
      return;
    case ParamKind::int_: {
      const auto n = as_int(v);
      if (!n) {
        out.push_back(fmt::format("参数「{}」({}) 应为整数", label, key));
        return;
      }
      // Both limits are inclusive: with min 1 and max 10, 0 is refused and 10 passes.
      if (param.min && *n < *param.min)
        out.push_back(fmt::format("参数「{}」({}) 不能小于 {}", label, key, *param.min));
      if (param.max && *n > *param.max)
        out.push_back(fmt::format("参数「{}」({}) 不能大于 {}", label, key, *param.max));
      return;
    }
    case ParamKind::bool_:
      if (!v.is_bool()) out.push_back(fmt::format("参数「{}」({}) 应为布尔值", label, key));
      return;
    case ParamKind::enum_: {
      if (!v.is_string()) {
        out.push_back(fmt::format("参数「{}」({}) 应为字符串选项", label, key));
        return;
      }
      const std::string_view s = v.as_string();
      if (!param.values.empty() && std::ranges::find(param.values, s) == param.values.end())
        out.push_back(fmt::format("参数「{}」({}) 值「{}」无效，允许：{}", label, key, s,
                                  option_list(param.values)));
      return;
    }
  }
}

}  // namespace

std::vector<std::string> validate_channel_params(const ProtocolMeta& meta,
                                                 const json::Value& params) {
  std::vector<std::string> out;
  for (const auto& param : meta.conn_params) {
    // When params is not an object, the lookup gives null for each parameter, so required ones are
    // reported and optional ones pass.
    const json::Object* object = params.if_object();
    const json::Value* v = object != nullptr ? object->find(param.key) : nullptr;
    if (is_missing(param, v)) {
      if (param.required)
        out.push_back(fmt::format("缺少必填连接参数「{}」({})", param.label, param.key));
      continue;
    }
    // v is not null here, since is_missing answers true for a null pointer.
    check_value(param, *v, out);
  }
  return out;
}

}  // namespace quarn_core::channel
