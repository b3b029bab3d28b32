/*
 * Describes the two drawing tools to the model and runs them. tool_specs gives their names, texts
 * and argument schemas, and execute_tool answers a call by name, either with the drawing rules or
 * by saving a page through save_in. Failures on both paths come back as a result with ok false and
 * a message. The argument keys are written out both in the schemas and in execute_tool, so they
 * have to change together.
 */
#include "agent/widget/widget_tools.hpp"

#include <string>

#include <fmt/format.h>

#include "agent/widget/guidelines.hpp"
#include "agent/widget/pages.hpp"
#include "core/json/emitter.hpp"

namespace quarn_agent::widget {

namespace json = quarn_core::json;

namespace {

json::Value string_property(std::string_view description) {
  return json::Object{{"type", "string"}, {"description", description}};
}

}  // namespace

std::vector<harness::ToolSpec> tool_specs() {
  json::Array modules;
  // These names become the enum of the array's items, so the schema offers the model just these
  // five words.
  for (const char* m : {"diagram", "art", "mockup", "chart", "interactive"}) modules.push_back(m);
  json::Value guidelines_schema = json::Object{
      {"type", "object"},
      {"properties",
       json::Object{
           {"modules",
            json::Object{{"type", "array"},
                         {"items", json::Object{{"type", "string"}, {"enum", std::move(modules)}}},
                         {"description",
                          "要读的模块：diagram 流程图/架构图/示意图；chart Chart.js "
                          "统计图；interactive 交互小部件；art 插画；mockup 界面原型"}}}}},
      {"required", json::Array{"modules"}}};
  json::Value show_schema = json::Object{
      {"type", "object"},
      {"properties",
       json::Object{
           {"title", string_property("图的短名字，比如「近7日OEE对比」「冷冻站工艺架构」")},
           {"widget_code", string_property("一段 SVG（viewBox=\"0 0 680 H\"），或一段 HTML 片段"
                                           "（不要写 <html>、<head>、<body>）")}}},
      {"required", json::Array{"title", "widget_code"}}};
  return {
      {std::string(kGuidelinesTool), "读取画图规范",
       "先读画图规范：在对话里直接画示意图之前调用（工艺或系统流程图、架构图、用 Chart.js 画的 "
       "OEE、报警或趋势统计图、带滑块和按钮的交互分析小部件、示意插画或界面原型），"
       "取得画法、配色和现成的 CSS 类；只要需要的模块，节省上下文。新建或修改正式监控画面请走 "
       "quarn_reference 和 quarn_plan_change，不用本工具。",
       std::move(guidelines_schema)},
      {std::string(kShowWidgetTool), "在对话中画图",
       "把一张图直接嵌在 AI 助手当前回答的下方（先调用 widget_guidelines）。widget_code 是一段 "
       "SVG（viewBox=\"0 0 680 H\"）或一段 HTML 片段（可含 <style> 和 <script>，内置 Chart.js "
       "4，离线可用）；完全离线，禁止任何外部链接；讲解写在回复文字里，图里只放图。",
       std::move(show_schema)},
  };
}

// execute_tool treats an accepted name that is not the guidelines tool as show_widget, so a name
// added here needs its own branch there.
bool is_widget_tool(std::string_view name) {
  return name == kGuidelinesTool || name == kShowWidgetTool;
}

std::optional<harness::ToolCallResult> execute_tool(const std::filesystem::path& widget_dir,
                                                    std::string_view name,
                                                    const json::Value& arguments,
                                                    const quarn_core::Clock& clock) {
  // An empty optional means the name belongs to someone else, which differs from a tool of this
  // file that ran and failed.
  if (!is_widget_tool(name)) return std::nullopt;
  // Null when the arguments are not a JSON object; both branches then carry on as if no key had
  // been given.
  const json::Object* args = arguments.if_object();
  if (name == kGuidelinesTool) {
    const json::Value* modules = args ? args->find("modules") : nullptr;
    // A missing "modules" key becomes an empty list, and guidelines decides how to answer it.
    auto text = guidelines(modules ? modules_from(*modules) : std::vector<std::string>{});
    if (!text) return harness::ToolCallResult{false, text.error().message()};
    return harness::ToolCallResult{true, std::move(*text)};
  }
  // A missing or non-string value reads as empty text, so {"title": 5} reaches save_in as an empty
  // title and the checks there judge it.
  const auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* v = args ? args->find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto saved = save_in(widget_dir, text_of("title"), text_of("widget_code"), clock);
  if (!saved) return harness::ToolCallResult{false, saved.error().message()};
  // The title is the trimmed and shortened one from save_in, and widget_id is the page's file name
  // without ".html", the form read_in takes.
  const json::Value shown = json::Object{{"note", kShownNote},
                                         {"ok", true},
                                         {"summary", fmt::format("已绘制「{}」", saved->title)},
                                         {"title", saved->title},
                                         {"widget_id", saved->id}};
  return harness::ToolCallResult{true, json::to_compact(shown)};
}

}  // namespace quarn_agent::widget
