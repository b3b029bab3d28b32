/*
 * Builds the descriptors that present the built-in tools to an assistant: name, title, category,
 * description, input schema and behaviour hints. Nothing is executed here. Small helpers put size
 * limits into the schemas, and the shared constants are formatted into the descriptions too, so
 * both state the same number. Changes run through two of the tools: quarn_plan_change yields a
 * plan id and quarn_apply_plan takes it.
 */
#include "server/mcp_api/builtin_tools.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "server/mcp_api/tool_limits.hpp"
#include "server/plans/plan_kinds.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plugins_api/descriptor_parts.hpp"

namespace halvane::mcp_api {

namespace {

using namespace plugins_api::descriptor;

// The four categories; every descriptor below names one of them.
constexpr std::string_view kReference = "规范与资产";
constexpr std::string_view kQuery = "工程与运行态查询";
constexpr std::string_view kDesign = "画面设计与自动绑点";
constexpr std::string_view kPlan = "影响范围与计划确认";

// Hints describe a tool as a whole, not a single call, so a tool that writes only under some
// arguments still carries a writing hint.
constexpr Hints kReadOnly{};
constexpr Hints kWrites{.read_only = false};
// For tools where repeating the same call is not the same as calling once, such as applying
// operations or using up a plan.
constexpr Hints kWritesOnce{.read_only = false, .idempotent = false};

// The limits a property's schema declares; its description says them too.
json::Value at_most_chars(json::Value property, std::size_t chars) {
  // insert_or_assign replaces a limit that is already there, so the last one set holds.
  property.as_object().insert_or_assign("maxLength", static_cast<std::uint64_t>(chars));
  return property;
}

json::Value at_most_items(json::Value property, std::size_t items) {
  property.as_object().insert_or_assign("maxItems", static_cast<std::uint64_t>(items));
  return property;
}

// A string of at most `chars` characters; the note in brackets after the head.
json::Value short_text(std::string_view head, std::string_view note, std::size_t chars) {
  // The limit goes into both the text and maxLength. A head "X", a note "Y" and 10 characters give
  // "X（Y，最长 10 个字符）" with maxLength 10.
  return at_most_chars(prop("string", fmt::format("{}（{}，最长 {} 个字符）", head, note, chars)),
                       chars);
}

// An array of at most `items` tag names, each of at most kMaxTagNameChars.
json::Value tag_names(std::string_view description) {
  // Two limits apply: maxItems bounds the array here, and maxLength bounds each name below.
  json::Value property = at_most_items(
      list_of("string", fmt::format("{}（最多 {} 个，每个最长 {} 个字符）", description,
                                    kMaxTagsPerCall, kMaxTagNameChars)),
      kMaxTagsPerCall);
  // Relies on list_of having put an "items" schema into the property; the result of find is
  // dereferenced unchecked. The reference is taken after maxItems was added, and the outer object
  // gains no key while it is in use.
  json::Value& items = *property.as_object().find("items");
  // The element schema is moved out, given its limit and assigned back to the same place.
  items = at_most_chars(std::move(items), kMaxTagNameChars);
  return property;
}

// An array of at most `items` objects; a note goes into the same brackets.
json::Value object_list(std::string_view head, std::size_t items, std::string_view note = {}) {
  // With head "X", 5 items and no note the text is "X（最多 5 个）"; with note "Y" it is "X（Y，最多 5 个）".
  const std::string text = note.empty() ? fmt::format("{}（最多 {} 个）", head, items)
                                        : fmt::format("{}（{}，最多 {} 个）", head, note, items);
  return at_most_items(list_of("object", text), items);
}

// quarn_plan_change tells assistants how long a plan id lasts.
static_assert(plans::kPlanLifetimeMs == 24 * 3'600'000, "say the plan lifetime in its description");

}  // namespace

std::vector<json::Value> builtin_tools() {
  std::vector<json::Value> out;
  // Matches the number of descriptors below. It only saves reallocations, so a tool more or less
  // does not break anything.
  out.reserve(19);

  // The counts in this text are plain literals. The 22 device kinds recur in quarn_gallery and the
  // 37 unit classes in quarn_check, so a change has to reach those texts as well.
  out.push_back(tool(
      "quarn_reference", "查询工业组态规范", kReference,
      "返回 Halvane 完整建模规范：8 种画法、22 种设备类型、11 种介质、4 类状态词、37 "
      "类跨行业工程单位量纲、18 行业标准工艺参考模式、HMI 原则、T1–T8 拓扑规则及推荐工作流。",
      schema({}, {}, true), kReadOnly));

  // No property is required, so a call without arguments fits the schema.
  out.push_back(tool(
      "quarn_gallery", "查询 75 种自绘设备图库", kReference,
      "查询 75 种内置自绘 2.5D 设备符号（支持按名称/类别关键词筛选）以及近期未命中记录，"
      "便于选图和补图统计。",
      schema({
          {"query", prop("string", "按符号名或匹配关键词模糊筛选（可选）")},
          {"kind", prop("string", "按 22 种设备类别精确筛选（可选）")},
          {"include_misses", prop("boolean", "是否附带未命中记录统计，默认 true")},
      }),
      kReadOnly));

  out.push_back(tool("quarn_list_screens", "列出所有工程画面", kQuery,
                     "列出工程中全部已保存画面摘要（含画法、设备数、测点数、主题及拓扑健康分）。",
                     schema({}, {}, true), kReadOnly));

  // The second argument of schema lists the required properties; a name there has to match a key
  // of the first exactly.
  out.push_back(tool(
      "quarn_get_screen", "读取画面模型与运行态", kQuery,
      "读取指定画面的完整 screen.json、8 条拓扑体检、几何碰撞体检、设备符号匹配结果与实时快照"
      "（含质量码与报警）。",
      schema({{"id", prop("string", "画面 ID，如 ulto-booster-pump")}}, {"id"}), kReadOnly));

  // Either `id` or `screen` is expected, but the schema requires neither; the choice is stated
  // only in the two descriptions.
  out.push_back(tool(
      "quarn_check", "执行 8 条拓扑与几何体检", kQuery,
      "对指定画面 ID 或草稿 screen JSON 执行结构校验、T1–T8 工业工艺拓扑体检（含 37 "
      "类跨行业量纲校验与设备只读保护检查）和布局碰撞检查。",
      schema({
          {"id", prop("string", "已保存画面的 ID（与 screen 二选一）")},
          {"screen", prop("object", "待检查的草稿 screen.json 对象（与 id 二选一）")},
      }),
      kReadOnly));

  // The default of 100 is description text, as are the other defaults in this list; the schemas
  // built here hold no default value, so text and behaviour have to be kept in step by hand.
  out.push_back(tool(
      "quarn_ulto_tags", "只读探活 ULTO 点表", kQuery,
      "只读探活指定或当前配置的 ULTO 服务并列出可用点位清单（严格只读，绝不发送写值请求）。",
      schema({
          {"ulto_url", prop("string", "可选，覆盖当前配置的 ULTO 地址，如 http://192.168.10.20:8080")},
          {"keyword", prop("string", "可选，按点名/设备/描述筛选")},
          {"limit", prop("integer", "最大返回条数，默认 100")},
      }),
      kReadOnly));

  // `kind` is a closed set of three words, while `used` has three states: true, false, and left
  // out for no filtering.
  out.push_back(tool(
      "quarn_tags_list", "查询点表与实时质量引用", kQuery,
      "列出工程全局点表变量、当前实时值与质量码、计算点公式及全站引用（画面/计算点/报警/历史/OEE）。",
      schema({
          {"keyword", prop("string", "按变量名、描述或分组筛选（可选）")},
          {"kind", with_enum(prop("string", "按变量类型筛选（可选）"), {"io", "internal", "calc"})},
          {"used", prop("boolean", "true 仅已用，false 仅未用（可选）")},
          {"limit", prop("integer", "最大返回条数，默认 120")},
      }),
      kReadOnly));

  out.push_back(tool(
      "quarn_alarms_summary", "查询实时与历史报警摘要", kQuery,
      "只读查询当前活动报警（含确认状态与触发快照）、生效中的定时屏蔽、最近历史报警及规则统计。",
      schema({
          {"history_limit", prop("integer", "附带最近历史报警条数，默认 20")},
          {"include_rules", prop("boolean", "是否附带全部报警规则列表，默认 false")},
      }),
      kReadOnly));

  // The description passes through fmt::format, so a literal brace added to it would have to be
  // doubled. The limit named here is the one tag_names sets as maxItems.
  out.push_back(tool(
      "quarn_history_query", "查询多天历史趋势统计", kQuery,
      fmt::format("查询指定变量列表在最近 N 小时/天（支持 7 天及以上）的历史趋势采样点"
                  "（自动左边界补点与降采样）及统计摘要，单次最多 {} 个变量。",
                  kMaxTagsPerCall),
      schema(
          {
              {"tags", tag_names("要查询的变量名数组")},
              {"hours",
               prop("number", "回看小时数（如 24 或 168 表示 7 天），当未传 start_ms 时生效，默认 24")},
              {"start_ms", prop("integer", "起始毫秒时间戳（可选）")},
              {"end_ms", prop("integer", "结束毫秒时间戳（可选，默认当前）")},
              {"max_points", prop("integer", "每条曲线最大返回点数，默认 120")},
          },
          {"tags"}),
      kReadOnly));

  // These strings have an upper length only, which leaves the empty string valid; the descriptions
  // give it a meaning of its own.
  out.push_back(tool(
      "quarn_oee_summary", "查询班次 OEE 与设备统计", kQuery,
      "查询指定日期、班次及可选画面的设备运行/停机/报警时长、产量、达成率、"
      "时间利用率×性能利用率×合格率=OEE 及近 7 日走势。",
      schema({
          {"date", short_text("查询日期 YYYY-MM-DD", "留空默认当天", kMaxDateChars)},
          {"shift_id", short_text("班次 ID", "如 day/night/all，留空默认全天", kMaxIdChars)},
          {"screen_id", short_text("可选画面 ID", "留空或 all 表示全部画面汇总", kMaxIdChars)},
      }),
      kReadOnly));

  // The text tells the assistant to call this before creating channels or points in bulk; that
  // order is advice and the schema cannot enforce it.
  out.push_back(tool(
      "quarn_driver_reference", "查询采集协议规范与地址规则", kReference,
      "只读查询内置（仿真/ULTO）与全部已安装驱动插件的声明式协议元数据（连接参数、字节序枚举、"
      "数据区域、地址格式校验规则、数据类型批量步长）以及允许采集周期和自动采集策略规则。"
      "建通道或批量建点前应先调用此工具。",
      schema({{"protocol", prop("string", "可选：只查询某个协议标识（如 modbus-tcp / ulto / sim）")}}),
      kReadOnly));

  out.push_back(tool(
      "quarn_channels", "查询通信通道配置与健康诊断", kQuery,
      "只读查询全部通信通道（仿真/ULTO/驱动插件）的连接配置、在线状态、最近/平均采集耗时(ms)、"
      "连续失败次数、最近报错及各通道常采/按页采/按需点数统计，供现场排障。",
      schema({}), kReadOnly));

  // Shares tag_names with quarn_history_query, so both tools accept the same number of tags and
  // the same name length.
  out.push_back(tool(
      "quarn_read_ondemand", "按需单次只读直采指定点位", kQuery,
      fmt::format("严格只读：对指定点位（尤其 collect_mode=on_demand 点）发起一次即时直采，返回原始值、"
                  "工程值、质量码、通道与耗时；若质量为 Good 会同步刷新实时缓存。单次最多 {} 个点位。",
                  kMaxTagsPerCall),
      schema({{"tags", tag_names("要即时只读采样的变量名列表")}}, {"tags"}), kReadOnly));

  // Marked as a write because of its default mode, although dry_run=true only previews. Sending
  // the same complete screen again leads to the same screen, hence kWrites and not kWritesOnce.
  out.push_back(tool(
      "quarn_save_screen", "校验并保存监控画面", kDesign,
      "校验结构、执行 T1–T8 拓扑与几何体检后保存画面（覆盖已有画面前自动备份）。"
      "支持 dry_run=true 先返回影响范围与 plan_id 供确认。",
      schema(
          {
              {"screen", prop("object", "完整 screen.json 对象（schema='halvane/screen-v1'）")},
              {"sync_tags", prop("boolean", "是否自动将画面中新测点同步加入全局点表，默认 true")},
              {"dry_run", prop("boolean", "true 则只做影响范围预检并生成 plan_id，不落盘；默认 false")},
              {"allow_topology_errors", prop("boolean", "默认 false（拓扑有 fail 错误时拒绝保存）")},
          },
          {"screen"}),
      kWrites));

  // Takes a list of operations instead of a whole screen, and repeating them may act on an already
  // changed screen, hence kWritesOnce. kMaxPatchOps also bounds `ops` in quarn_plan_change.
  out.push_back(tool(
      "quarn_patch_screen", "局部增量修改已有画面", kDesign,
      "对已有画面执行非破坏性局部修改（保留原连线与未改设备）：支持 set_meta、upsert_unit、"
      "remove_unit、upsert_group、remove_group、upsert_link、remove_link、set_zones、set_panels、"
      "bind_tags。",
      schema(
          {
              {"id", prop("string", "目标画面 ID")},
              {"ops", object_list("增量修改操作数组", kMaxPatchOps)},
              {"sync_tags", prop("boolean", "是否同步新绑点到全局点表，默认 false")},
              {"dry_run", prop("boolean", "true 则只返回差异与 plan_id，不立即保存")},
          },
          {"id", "ops"}),
      kWritesOnce));

  // By its description the default call only previews, but apply=true writes, so the tool as a
  // whole is marked as writing.
  out.push_back(tool(
      "quarn_auto_bind", "智能自动绑点与歧义澄清", kDesign,
      "结合全局点表与 ULTO 只读点位为画面设备测点及运行状态点做智能匹配。高置信度归入 matched，"
      "相近候选归入 ambiguous 并生成澄清问题；默认 apply=false 只预览建议。",
      schema(
          {
              {"id", prop("string", "目标画面 ID")},
              {"apply",
               prop("boolean", "是否直接将高置信度 matched 写入画面并备份保存，默认 false（仅预览）")},
              {"overwrite", prop("boolean", "是否覆盖已有绑点，默认 false")},
              {"min_score", prop("integer", "高置信度阈值（40-95），默认 60")},
              {"include_ulto", prop("boolean", "是否同时探活 ULTO 读取外部候选点，默认 false")},
              {"ulto_url", prop("string", "可选，自定义 ULTO 地址")},
          },
          {"id"}),
      kWrites));

  // Read-only with regard to the project: the description promises an image of the screen and no
  // change to it.
  out.push_back(tool(
      "quarn_snapshot", "无头浏览器画面截图自查", kDesign,
      "使用本机无头 Chrome 截取指定画面（支持 3d / visual / 2d 视图），直接返回标准 MCP PNG "
      "图片块供 AI 目视核查遮挡与布局。",
      schema(
          {
              {"id", prop("string", "画面 ID")},
              {"view", with_enum(prop("string", "视图模式，默认 3d"), {"3d", "visual", "2d"})},
              {"width", prop("integer", "视口宽度，默认 1600")},
              {"height", prop("integer", "视口高度，默认 900")},
          },
          {"id"}),
      kReadOnly));

  // Read-only even though its actions name changes: it returns a plan id, and the change itself is
  // left to quarn_apply_plan. Only `action` is required; which other properties belong to which
  // action is told in their descriptions alone. The action words come from plans::kPlanToolWords,
  // so the enum follows that list. The 24 hours in the text are held to kPlanLifetimeMs,
  // 86,400,000 ms, by the static_assert above.
  out.push_back(tool(
      "quarn_plan_change", "变更影响范围预检（生成确认计划）", kPlan,
      "对点表批量写入(upsert_tags)、改名(rename_tag)、删点(delete_tag)、通信通道增改(upsert_channel)、"
      "删通道(delete_channel)、报警规则变更(upsert_alarm_rule)、画面保存(save_screen)、"
      "局部修改(patch_screen)、删除画面(delete_screen)、自动绑点(auto_bind)，以及插件安装/回退/卸载、"
      "把本机工程下发到另一台 QUARN(push_project，对方先预检、自动备份、可撤销)"
      "做只读影响范围预检与协议硬校验，返回一次性 plan_id（24 小时有效）。",
      schema(
          {
              {"action", with_enum(prop("string", "变更动作类型"), plans::kPlanToolWords)},
              {"screen", prop("object", "action=save_screen 时传完整画面对象")},
              {"id", prop("string",
                          "action=patch_screen/delete_screen/auto_bind 时的画面 ID；delete_channel "
                          "时的通道 ID；rollback_plugin/uninstall_plugin 时的插件 id")},
              {"cleanup_related",
               prop("boolean",
                    "action=delete_screen 时是否同步清理该画面关联的报警规则、OEE "
                    "设备统计与失效下钻链接（默认 false，始终保留点表与历史库）")},
              {"channel", prop("object",
                               "action=upsert_channel 时的通道配置对象（含 "
                               "id/name/kind/plugin_id/protocol/params 等）")},
              {"force", prop("boolean",
                             "action=delete_channel 时若通道下仍有绑定变量是否允许强制删除并退回默认通道")},
              {"tags", object_list("action=upsert_tags 时的变量定义数组", kMaxUpsertTags,
                                   "按所属通道协议校验地址与数据类型")},
              {"path", prop("string", "action=install_plugin 时插件文件夹或 .zip 的绝对路径")},
              {"ops", object_list("action=patch_screen 时的增量操作", kMaxPatchOps)},
              {"sync_tags", prop("boolean", "保存画面后是否同步新测点到点表")},
              {"min_score", prop("integer", "action=auto_bind 时的置信度阈值")},
              {"overwrite", prop("boolean", "action=auto_bind 时是否覆盖已有绑点")},
              {"include_ulto", prop("boolean", "action=auto_bind 时是否同时读 ULTO 候选点")},
              {"ulto_url", prop("string", "action=auto_bind 时的可选 ULTO 地址")},
              {"from", prop("string", "action=rename_tag 时的原变量名")},
              {"to", prop("string", "action=rename_tag 时的新变量名")},
              {"name", prop("string", "action=delete_tag 时要删除的变量名")},
              {"rule", prop("object", "action=upsert_alarm_rule 时的完整报警规则对象")},
              {"target", prop("string",
                              "action=push_project 时的下发目标：名称、地址或地址尾巴（如 "
                              ".18），先要在设置页添加过（需要对方的接收口令）")},
              {"keep_comm", prop("boolean",
                                 "action=push_project "
                                 "时是否保留对方自己的通信设置（通道、ULTO 地址、采集周期），默认 true")},
          },
          {"action"}),
      kReadOnly));

  // The plan id is the whole input, so the change cannot be altered between confirmation and
  // execution. The description calls a plan single-use, which is why the hint is kWritesOnce.
  out.push_back(tool(
      "quarn_apply_plan", "确认执行已预检的变更计划", kPlan,
      "用户确认影响范围后，凭 quarn_plan_change（或 dry_run）返回的 plan_id "
      "原子执行工程变更并刷新采集；执行前再次防漂移校验，一次性消费。",
      schema({{"plan_id", prop("string", "待执行的计划 ID，如 plan-153012-0001")}}, {"plan_id"}),
      kWritesOnce));

  return out;
}

}  // namespace halvane::mcp_api
