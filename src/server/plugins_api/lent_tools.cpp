#include <fmt/format.h>

#include <string>
#include <utility>

#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/plugins_api/plugin_tools.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::plugins_api {

namespace json = quarn_core::json;

quarn_core::Async<json::Value> lent_tool(const AppState& state, std::string_view name,
                                         json::Value arguments) {
  // "plugin__<id>__<tool>": the id ends at the first "__", so it holds none
  // and may be empty; the tool name keeps every later "__".
  const std::string_view rest = name.substr(std::string_view("plugin__").size());
  const std::size_t cut = rest.find("__");
  if (cut == std::string_view::npos)
    co_return tool_error(fmt::format("插件工具名不对：{}", name));
  const std::string id(rest.substr(0, cut));
  const std::string tool(rest.substr(cut + 2));
  if (!state.plugins->lender().is_lent(id, tool))
    co_return tool_error(fmt::format(
        "插件工具 {} 没有借给 AI（插件没装、已停用、没运行，或用户没在插件页勾选借出）", name));
  auto result = co_await state.plugins->caller().call_tool(id, tool, std::move(arguments));
  if (!result) co_return tool_error(result.error().joined());
  // A plugin that answers in the tool-result form is handed on as it is.
  if (json::Object* object = result->if_object(); object && object->contains("content")) {
    if (!object->contains("isError")) object->insert_or_assign("isError", false);
    co_return std::move(*result);
  }
  co_return tool_result(std::move(*result), false);
}

}  // namespace halvane::plugins_api
