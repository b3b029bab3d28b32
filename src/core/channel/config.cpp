/*
 * Brings a channel record into a consistent form before use and reads the gateway address out of
 * its free-form parameters. Normalizing corrects what it can and fails only for a bad id or a
 * driver channel without a plugin.
 */
#include "core/channel/config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/white_space.hpp"

namespace quarn_core::channel {

namespace {

// 2 to 48 of a-z, 0-9, "_" and "-", starting with a letter.
bool is_valid_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 48) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void trim_in_place(std::string& s) {
  const std::string_view t = text::trim(s);
  // The new string is built before the assignment, since the view points into the old one.
  if (t.size() != s.size()) s = std::string(t);
}

}  // namespace

Result<ChannelConfig> ChannelConfig::normalized() && {
  trim_in_place(id);
  if (!is_valid_id(id))
    return fail(ErrorKind::invalid_input, fmt::format(
        "通道 ID「{}」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线（2–48 字符）", id));
  trim_in_place(name);
  // Relies on the id being trimmed and checked already.
  if (name.empty()) name = id;
  trim_in_place(protocol);
  if (protocol.empty()) {
    if (kind == ChannelKind::sim) protocol = "sim";
    if (kind == ChannelKind::ulto) protocol = "ulto";
  }
  if (kind == ChannelKind::plugin_driver && (!plugin_id || text::trim(*plugin_id).empty()))
    return fail(ErrorKind::invalid_input, fmt::format("驱动插件通道「{}」缺少 plugin_id", id));
  // Out-of-range periods are pulled to the nearest bound instead of refused: 0 becomes 100 and
  // 90000 becomes 60000.
  default_poll_ms = std::clamp<std::uint64_t>(default_poll_ms, 100, 60000);
  timeout_ms = std::clamp<std::uint64_t>(timeout_ms, 500, 30000);
  if (!params.is_object()) params = json::Object{};
  return std::move(*this);
}

Result<ChannelConfig> ChannelConfig::normalized() const& {
  // The temporary copy selects the rvalue overload, leaving this object unchanged.
  return ChannelConfig(*this).normalized();
}

std::string ChannelConfig::ulto_url() const {
  const json::Object* object = params.if_object();
  if (object == nullptr) return {};
  const json::Value* v = object->find("base_url");
  // The second key counts only when the first is absent; a blank or non-string "base_url" still
  // wins.
  if (v == nullptr) v = object->find("ulto_url");
  if (v == nullptr || !v->is_string()) return {};
  return std::string(text::trim(v->as_string()));
}

}  // namespace quarn_core::channel
