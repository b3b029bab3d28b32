/*
 * Builds the list of descriptors that tells a client which plugin tools there are, what arguments
 * they take and how careful to be with them. Each entry joins a name, a title, the category, a
 * description, an argument schema and hints, using the shared descriptor helpers. Nothing is
 * enforced here: the tool functions read and judge the arguments themselves, so names, word lists,
 * defaults and limits quoted in these texts must be changed together with them.
 */
#include "server/plugins_api/tool_descriptors.hpp"

#include "server/plugins_api/descriptor_parts.hpp"

namespace halvane::plugins_api {

namespace {

using namespace descriptor;

constexpr std::string_view kCategory = "插件开发";
constexpr std::string_view kPathText = "插件开发目录或 .zip 的绝对路径";

// Shared by the tools that change nothing by being called; trying and toggling pass hints of their
// own.
constexpr Hints kReadOnly{};

}  // namespace

std::vector<json::Value> tool_descriptors() {
  std::vector<json::Value> out;
  // Matches the eight entries below, so the vector does not grow while it is filled; it sets no
  // limit.
  out.reserve(8);

  out.push_back(tool(
      "quarn_plugin_spec", "查询插件开发规范", kCategory,
      "返回插件说明书 plugin.json 全部字段、tools / skills / ask / ui "
      "四个扩展点的调用约定（含插件页面怎么经桥调用本插件工具）、运行环境变量、超时与输出上限、"
      "安全红线（不能往设备写值）、订阅源 index.json 格式、推荐开发流程和完整样例。开发插件前先读这个。",
      schema({}, {}, true), kReadOnly));

  out.push_back(tool("quarn_plugin_list", "列出已装插件", kCategory,
                     "已装插件的版本、扩展点、运行状态（运行中 / 已停用 / "
                     "故障）、借出的工具、最近错误、可回退的上一版。",
                     schema({}, {}, true), kReadOnly));

  // Generating counts as read-only because the file contents are only returned. The defaults named
  // in the texts come from ScaffoldReq, which plugin_scaffold_tool leaves untouched for omitted
  // arguments, so the two must agree.
  out.push_back(tool(
      "quarn_plugin_scaffold", "生成插件脚手架", kCategory,
      "按语言（python / node / rust / none=纯声明式）返回一套能直接通过校验的插件文件内容"
      "（说明书、MCP 程序骨架、技能、快捷问，可选插件页面）。只返回文件内容，"
      "由你写到用户本机的开发目录；本体不写文件。",
      schema(
          {
              {"id", prop("string", "插件 id：小写字母开头，小写字母/数字/短横线，2–24 字符")},
              {"name", prop("string", "中文显示名")},
              {"description", prop("string", "一句话说明")},
              {"lang", with_enum(prop("string", "默认 python；现场没有 Python 时建议 rust 或 none"),
                                 {"python", "node", "rust", "none"})},
              {"tool", prop("string", "第一个工具名（可选，默认 <id>_hello）")},
              {"with_skill", prop("boolean", "是否带一项技能，默认 true")},
              {"with_ask", prop("boolean", "是否带一个快捷问场景，默认 true")},
              {"with_ui", prop("boolean",
                               "是否带一个插件页面（web/index.html，在 QUARN "
                               "插件页点「打开」内嵌显示），默认 false")},
              {"data_access",
               json::Object{{"type", "array"},
                            {"items", with_enum(bare("string"), {"history", "alarms", "tags", "oee"})},
                            {"description", "要只读读取的数据范围"}}},
          },
          {"id", "name"}),
      kReadOnly));

  out.push_back(tool(
      "quarn_plugin_validate", "校验插件", kCategory,
      "校验一个插件文件夹或 .zip（服务所在电脑上的绝对路径）：说明书字段、路径安全、禁用的写值工具、"
      "技能格式、外部命令是否找得到，逐条返回问题。",
      schema({{"path", prop("string", kPathText)}}, {"path"}), kReadOnly));

  // Only the path is required. Leaving out the tool means no call is requested, and leaving out
  // the arguments gives the call an empty object.
  out.push_back(tool(
      "quarn_plugin_try", "隔离试跑插件", kCategory,
      "不安装、不进能力清单：在隔离的临时数据目录里拉起插件，跑 initialize、tools/list，"
      "可选再调一次某个工具，返回每步结果、工具清单和标准错误输出。只能在本机访问时用。"
      "会在这台电脑上运行插件程序，调用前先征得用户同意。",
      schema(
          {
              {"path", prop("string", kPathText)},
              {"tool", prop("string", "要试调的工具名（可选）")},
              {"arguments", prop("object", "试调参数")},
          },
          {"path"}),
      // It runs the plugin's program here: a client should ask before calling it.
      {.read_only = false, .idempotent = false}));

  // The 80 and 500 in the text repeat kToolLogLines and kToolMaxLogLines and have to follow them.
  out.push_back(tool("quarn_plugin_logs", "查看插件日志", kCategory,
                     "看某个已装插件最近的日志（插件标准错误输出 + 本体记录的启动、退出、重启）。",
                     schema(
                         {
                             {"id", prop("string", "插件 id")},
                             {"lines", prop("integer", "最近多少行，默认 80，最多 500")},
                         },
                         {"id"}),
                     kReadOnly));

  // Read-only holds despite the name, since the call only proposes a plan.
  out.push_back(tool(
      "quarn_plugin_install", "安装 / 升级插件（生成确认计划）", kCategory,
      "对插件文件夹或 .zip 做完整校验，返回安装计划：要运行的命令、声明的工具、申请的数据范围、"
      "是新装还是升级（上一版会留着可回退）。不会直接安装，也不运行插件程序：把计划讲给用户，"
      "用户确认后用 quarn_apply_plan(plan_id) 执行，执行时先隔离试跑，试跑不过不装。"
      "只能在本机访问时用。",
      schema({{"path", prop("string", kPathText)}}, {"path"}), kReadOnly));

  // The hint covers the whole tool, and enable and disable act at once, so it cannot be read-only
  // even though the other two only return a plan. The four words must match those
  // plugin_toggle_tool compares.
  out.push_back(tool(
      "quarn_plugin_toggle", "启停 / 回退 / 卸载插件", kCategory,
      "op=enable/disable 直接启用或停用（远程也能做）；op=rollback（回退到上一版）和 "
      "op=uninstall（卸载，挪进废纸篓）只返回确认计划，用户确认后用 quarn_apply_plan "
      "执行，且只能在本机访问时做。",
      schema(
          {
              {"id", prop("string", "插件 id")},
              {"op", with_enum(bare("string"), {"enable", "disable", "rollback", "uninstall"})},
          },
          {"id", "op"}),
      {.read_only = false}));

  return out;
}

}  // namespace halvane::plugins_api
