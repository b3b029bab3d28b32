#include "server/mcp_api/tool_catalog.hpp"

#include <string>
#include <utility>

#include "plugins/host/plugin_host.hpp"
#include "server/mcp_api/builtin_tools.hpp"
#include "server/plugins_api/tool_descriptors.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

json::Value object_member_or(const json::Value& v, std::string_view key, json::Object fallback) {
  const json::Value* m = member(v, key);
  if (m && m->is_object()) return *m;
  return fallback;
}

}  // namespace

json::Value lent_descriptor(const quarn_plugins::host::ToolLoan& lent) {
  const std::string* name = text_member(lent.tool, "name");
  const std::string tool_name = name ? *name : std::string();
  const std::string* title = text_member(lent.tool, "title");
  std::string description = "【插件：" + lent.plugin_name + "】";
  if (const std::string* d = text_member(lent.tool, "description")) description += *d;
  return json::Object{
      {"name", "plugin__" + lent.plugin_id + "__" + tool_name},
      {"title", title ? *title : tool_name},
      {"description", std::move(description)},
      {"inputSchema", object_member_or(lent.tool, "inputSchema", json::Object{{"type", "object"}})},
      {"annotations", object_member_or(lent.tool, "annotations", json::Object{})},
      {"x_category", "插件：" + lent.plugin_name},
  };
}

std::vector<json::Value> tool_catalog(const quarn_plugins::host::PluginHost* host) {
  std::vector<json::Value> out = builtin_tools();
  for (json::Value& d : plugins_api::tool_descriptors()) out.push_back(std::move(d));
  if (host) {
    for (const auto& lent : host->lent_tools()) out.push_back(lent_descriptor(lent));
  }
  return out;
}

}  // namespace halvane::mcp_api
