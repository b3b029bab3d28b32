/*
 * Turns status records into JSON and composes the name under which a tool is lent. A plugin's
 * object is built from the inside out: its tool entries and its service status convert themselves,
 * and the results become values of the outer object. Absent optionals turn into null, so the set
 * of keys does not depend on the plugin.
 */
#include "plugins/host/plugin_info.hpp"

#include <utility>

namespace quarn_plugins::host {
namespace {

namespace json = quarn_core::json;

// Only absence becomes null: a retry wait of 0 stays 0, and an empty string stays an empty string.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

// Both parts go in unchanged: id "notes" and tool "find_all" give "plugin__notes__find_all".
std::string lent_name(std::string_view plugin_id, std::string_view tool) {
  std::string out = "plugin__";
  out.append(plugin_id).append("__").append(tool);
  return out;
}

json::Value LentTool::to_json() const {
  return json::Object{{"name", name},
                      {"mcp_name", mcp_name},
                      {"title", title},
                      {"description", description},
                      {"read_only", read_only},
                      {"lent", lent},
                      {"lent_overridden", lent_overridden},
                      {"available", available}};
}

// make_info derives `running` from the presence of `pid`, so in its records a null pid goes with
// running = false.
json::Value ServiceStatus::to_json() const {
  return json::Object{{"command", command}, {"label", label},       {"autostart", autostart},
                      {"running", running}, {"pid", or_null(pid)},  {"restarts", restarts},
                      {"last_error", or_null(last_error)}};
}

// The record is const and its fields are copied, so it can be converted again; only the arrays
// built here are moved into the result.
json::Value PluginInfo::to_json() const {
  json::Array tool_values;
  tool_values.reserve(tools.size());
  for (const auto& t : tools) tool_values.push_back(t.to_json());
  json::Array ask_values;
  ask_values.reserve(ask.size());
  for (const auto& a : ask)
    ask_values.push_back(json::Object{{"title", a.title}, {"sub", a.sub}, {"prompt", a.prompt}});
  // Object keeps its keys in byte order whatever order they are given in.
  return json::Object{
      {"id", id},
      {"name", name},
      {"description", description},
      {"version", version},
      {"icon", or_null(icon)},
      {"author", or_null(author)},
      {"homepage", or_null(homepage)},
      {"tags", texts(tags)},
      {"kind", kind},
      {"extension_points", texts(extension_points)},
      {"enabled", enabled},
      {"state", state_word(state)},
      {"state_label", state_label},
      {"last_error", or_null(last_error)},
      {"warnings", texts(warnings)},
      {"restarts", restarts},
      {"retry_in_sec", or_null(retry_in_sec)},
      {"pid", or_null(pid)},
      {"uptime_sec", or_null(uptime_sec)},
      {"tools", std::move(tool_values)},
      {"skills", texts(skills)},
      {"ask", std::move(ask_values)},
      {"data_access", texts(data_access)},
      {"run_command", or_null(run_command)},
      {"ui_entry", or_null(ui_entry)},
      {"ui_tool", or_null(ui_tool)},
      {"compat", or_null(compat)},
      {"compat_notes", texts(compat_notes)},
      {"service", service ? service->to_json() : json::Value(nullptr)},
      {"prev_version", or_null(prev_version)},
      {"installed_at", installed_at},
      {"source", source},
      {"dir", dir},
  };
}

}  // namespace quarn_plugins::host
