/*
 * Puts together the list of MCP tools and the descriptors of those that plugins lend. Loans from
 * the plugin host become descriptors through lent_descriptor, and the memo keeps the result for as
 * long as the host hands out the same loan list. The catalogue then appends them to the built-in
 * and plugin-management tools. The memo's mutex guards the kept list and its descriptors as a
 * pair.
 */
#include "server/mcp_api/tool_catalog.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "core/json/emitter.hpp"

#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/builtin_tools.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/plugins_api/tool_descriptors.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

namespace {

// Null for a missing key and for a non-string alike; otherwise it points into v.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = arg_value(v, key);
  return m ? m->if_string() : nullptr;
}

json::Value object_member_or(const json::Value& v, std::string_view key, json::Object fallback) {
  const json::Value* m = arg_value(v, key);
  if (m && m->is_object()) return *m;
  return fallback;
}

}  // namespace

// Tool "read" of plugin "p1" becomes plugin__p1__read. Without a title the bare tool name is
// shown, not the prefixed one.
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

std::shared_ptr<const LentDescriptors> LentDescriptorMemo::of(
    quarn_plugins::host::PluginHost* host) {
  // One shared empty result, so the answer is never null and callers may dereference it directly.
  static const auto kNone = std::make_shared<const LentDescriptors>();
  if (!host) return kNone;
  const quarn_plugins::host::ToolLoans loans = host->lender().lent_tools();
  if (loans.empty()) return kNone;
  {
    std::lock_guard lock(mutex_);
    // Compares storage addresses, not contents. The check of made_ covers the first call, when
    // nothing has been built yet.
    if (made_ && made_from_.data() == loans.data()) return made_;
  }
  // Built outside the lock, so other threads are not held up. Two of them may build the same list
  // at once; the later one replaces the earlier, whose holders keep their own copy alive.
  auto fresh = std::make_shared<LentDescriptors>();
  fresh->descriptors.reserve(loans.size());
  for (const auto& lent : loans) {
    json::Value d = lent_descriptor(lent);
    json::Value listed = d;
    // Erased from a copy, because the stored descriptor keeps its category.
    listed.as_object().erase("x_category");
    // A comma goes only between texts, and no brackets are added, so the caller can place the
    // result inside a larger array.
    if (!fresh->listed.empty()) fresh->listed += ',';
    fresh->listed += json::to_compact(listed);
    fresh->descriptors.push_back(std::move(d));
  }
  std::lock_guard lock(mutex_);
  // Both members change under one lock; otherwise a reader could pair the new list with the old
  // descriptors.
  made_from_ = loans;
  made_ = std::move(fresh);
  return made_;
}

// A state without a plugin host passes null, which the memo answers with the empty result.
std::shared_ptr<const LentDescriptors> lent_descriptors(const AppState& state) {
  return state.lent_tools->of(state.plugins.get());
}

// The lent descriptors are copied, since other threads may share them.
std::vector<json::Value> tool_catalog(const LentDescriptors& lent) {
  std::vector<json::Value> out = builtin_tools();
  for (json::Value& d : plugins_api::tool_descriptors()) out.push_back(std::move(d));
  out.insert(out.end(), lent.descriptors.begin(), lent.descriptors.end());
  return out;
}

std::vector<json::Value> tool_catalog(const AppState& state) {
  // The temporary shared pointer lives until the call returns, which keeps the referenced
  // descriptors valid.
  return tool_catalog(*lent_descriptors(state));
}

}  // namespace halvane::mcp_api
