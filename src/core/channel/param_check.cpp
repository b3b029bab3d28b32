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

bool is_missing(const ProtocolParamSpec& spec, const json::Value* v) {
  if (v == nullptr || v->is_null()) return true;
  return spec.required && v->is_string() && text::trim(v->as_string()).empty();
}

void check_value(const ProtocolParamSpec& spec, const json::Value& v,
                 std::vector<std::string>& out) {
  const std::string& label = spec.label;
  const std::string& key = spec.key;
  switch (spec.type) {
    case ParamKind::string:
      if (!v.is_string()) out.push_back(fmt::format("参数「{}」({}) 应为字符串", label, key));
      return;
    case ParamKind::int_: {
      const auto n = as_int(v);
      if (!n) {
        out.push_back(fmt::format("参数「{}」({}) 应为整数", label, key));
        return;
      }
      if (spec.min && *n < *spec.min)
        out.push_back(fmt::format("参数「{}」({}) 不能小于 {}", label, key, *spec.min));
      if (spec.max && *n > *spec.max)
        out.push_back(fmt::format("参数「{}」({}) 不能大于 {}", label, key, *spec.max));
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
      if (!spec.values.empty() && std::ranges::find(spec.values, s) == spec.values.end())
        out.push_back(fmt::format("参数「{}」({}) 值「{}」无效，允许：{}", label, key, s,
                                  option_list(spec.values)));
      return;
    }
  }
}

}  // namespace

std::vector<std::string> validate_channel_params(const ProtocolMeta& meta,
                                                 const json::Value& params) {
  std::vector<std::string> out;
  for (const auto& spec : meta.conn_params) {
    const json::Object* object = params.if_object();
    const json::Value* v = object != nullptr ? object->find(spec.key) : nullptr;
    if (is_missing(spec, v)) {
      if (spec.required)
        out.push_back(fmt::format("缺少必填连接参数「{}」({})", spec.label, spec.key));
      continue;
    }
    check_value(spec, *v, out);
  }
  return out;
}

}  // namespace quarn_core::channel
