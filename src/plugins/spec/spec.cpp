/*
 * Assembles the rules document section by section: spec() calls one helper per section and stores
 * each result under its own key, next to a few plain strings. The helpers take no input, share no
 * mutable state and return fresh values, so they can be called in any order. Nothing here enforces
 * a rule. Some limits are read from the manifest validator's constants or the two constants below,
 * while others are typed into the Chinese text and have to be edited by hand when the enforced
 * value changes.
 */
#include "plugins/spec/spec.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "plugins/manifest/validate.hpp"

namespace quarn_plugins::spec {

namespace {

using quarn_core::json::Array;
using quarn_core::json::Object;
using quarn_core::json::Value;
namespace limits = quarn_plugins::manifest;

// What the plugin host enforces on every tool call.
constexpr std::uint64_t kToolTimeoutSec = 10;
// 1048576 is 1024 * 1024. runtime() reports this cap and the timeout as JSON numbers, but the
// limits text in ui_bridge() spells them out as 10 seconds and 1 MB, so changing either constant
// means editing that text as well.
constexpr std::uint64_t kToolOutputCapBytes = 1048576;

// The keys are labels for a reader, not paths to open: the entry-point key joins three
// alternatives with slashes, and others hold placeholders in angle brackets or notes in brackets.
// Code that needs a real path cannot take it from here.
Value layout() {
  return Object{
      {"icon.svg", "图标（可选，svg/png）"},
      {"plugin.json", "说明书（必需）"},
      {"server.py / server.js / bin/<可执行文件>", "程序式插件的入口"},
      {"skills/<技能名>/SKILL.md", "插件自带的实施技能（可选）"},
      {"state/",
       "插件运行时自己的数据目录，由本体创建；安装时开发目录里的 state/ 不会被拷走，升级原样保留"},
      {"web/index.html（及同目录的 js/css/图片）",
       "插件页面（可选，ui 扩展点）；本体只对页面开放这个子目录"},
  };
}

Value manifest_fields() {
  // Only the entries passed through fmt::format double their literal braces: in provides.ask,
  // "[{{title" comes out as "[{title". The run and provides.driver entries are plain strings with
  // single braces, and wrapping one of them in fmt::format would require doubling each literal
  // brace first. The id length, preset count, tool name length and data scope words follow the
  // validator's constants; the 200, 30, 16, 40 and 2000 character limits are literals in the text.
  return Object{
      {"data_access",
       fmt::format(
           "可选。申请只读读本体数据：{}。装前预览里给人确认；运行时本体通过环境变量 "
           "QUARN_API_BASE（本机 REST 根地址，如 http://127.0.0.1:8620/api）和 "
           "QUARN_DATA_ACCESS（批准的范围）把授权交给程序。只许 GET，严禁调用任何改动接口。",
           limits::kDataAccessWordsText)},
      {"description", "必填。一句话说明，≤200 字。"},
      {"icon", "可选。插件里的相对路径，.svg 或 .png。"},
      {"id", fmt::format("必填。小写字母开头，只用小写字母、数字、短横线，2–{} "
                         "字符，不能以 quarn 开头。装好后目录名就是它。",
                         limits::kMaxPluginIdChars)},
      {"min_app_version", "可选。要求的最低本体版本。"},
      {"name", "必填。中文显示名，≤30 字。"},
      {"provides.ask",
       fmt::format("快捷问场景（ask 扩展点），最多 {} 个：[{{title ≤16 字, sub ≤40 字, prompt "
                   "≤2000 字}}]，出现在右上角「快捷问 AI 助手」面板里。",
                   limits::kMaxAskPresets)},
      {"provides.driver",
       "采集驱动扩展点，严格只读（D02）：{protocol, probe, read, browse?, protocol_meta}。"
       "probe/read/browse 必须在 tools 中声明；read 收 {params, tags:[{name,address,data_type}]}，"
       "返回 JSON 文本 {samples:{<name>:{value,quality,updated_at?}}}；probe 收 {params}，返回 "
       "{online,version?,time?,detail?}；protocol_meta 声明 conn_params / data_types / "
       "address_rule（areas + step_by_type），AI 助手和后端的严格校验共用这一份。"},
      {"requires",
       "可选。程序要用的外部运行时，如 [\"python3\"]，装前给人看。仅提示，真正检查的是 "
       "run.command 在本机找不找得到。"},
      {"run",
       "程序式插件必填：{command, args, env, windows/macos/linux:{command,args}}。command "
       "是插件里的相对路径（如 bin/report）或外部命令名（如 python3），不能写绝对路径、盘符或 "
       "..。工作目录是插件目录。"},
      {"skills",
       "可选。插件自带的技能目录列表（相对路径）。目录名就是技能名（小写字母和短横线，不能以 "
       "halvane 开头）；每个目录里放一份 SKILL.md，开头是 --- 块，其中 name 和目录名一致，并写上 "
       "description。"},
      {"tags / author / homepage", "可选，展示用。"},
      {"tools",
       fmt::format("程序提供的 MCP 工具名列表（tools 扩展点）。小写字母开头，只用小写字母、"
                   "数字、单个下划线，2–{} 字符。程序 tools/list "
                   "报上来但这里没写的工具会被隐藏。",
                   limits::kMaxToolNameChars)},
      {"ui",
       "可选。插件页面，如 {\"entry\": \"web/index.html\"}。entry 必须在插件的子目录里（不能放在"
       "插件根目录，也不能放在 state/ 等安装时不拷的目录），并指向 .html "
       "文件。写了以后插件卡片上出现「打开」按钮，页面嵌在本体里显示。"},
      {"version", "必填。三段数字，如 0.1.0；升级时本体把上一版留着可回退。"},
  };
}

// These five keys are the same five names that the batch string in spec() lists and counts, so
// adding or removing a point means changing both. The entries for ask and skills are marked
// declarative, while tools and driver need a running program.
Value extension_points() {
  return Object{
      {"ask", "声明式。启用后立刻出现在快捷问面板。"},
      {"driver",
       "程序式采集驱动（D02，只读）。插件声明 provides.driver 和 protocol_meta "
       "后，就能在通道配置里接入多通道采集循环，和内置模拟器、ULTO "
       "网关并列，各自独立轮询、独立做健康检查；一个插件崩溃后按退避重启，不会拖垮其他通道。"},
      {"skills",
       "声明式。一键接入 AI "
       "助手时，跟本体内嵌技能一起同步到助手的技能目录；插件停用或卸载后，下次同步会清掉。"},
      {"tools",
       "程序式。插件程序是一个 stdio MCP 服务：每行一条 JSON-RPC 2.0 消息（UTF-8，以换行结尾），"
       "实现 initialize、tools/list、tools/call，对 notifications/initialized 不回复。本体经自己的 "
       "/mcp 把工具转给 AI 助手，名字是 plugin__<id>__<工具名>，分类是「插件：<中文名>」。"},
      {"ui",
       "插件页面。ui.entry 所在目录作为静态文件挂在 /api/plugins/<id>/ui/… "
       "下，嵌在隔离沙箱里：独立来源、不能联网（CSP connect-src 'none'）、碰不到本体的接口和 "
       "cookie。页面只能经桥调用本插件自己的工具拿数据（见 "
       "ui_bridge）；远程打开本体的人只能调只读工具。页面跟随本体的浅色/深色主题（见 ui_bridge 的 "
       "context）。"},
  };
}

// The entries describe one exchange: the page sends ready and gets context back, then each call
// carries a seq that the matching result repeats, which lets a page pair answers with several open
// calls. ok and isError are separate signals: a result with ok:true can still hold a tool failure
// in isError, while ok:false carries an error text and no tool result, so a page has to look at
// both.
Value ui_bridge() {
  return Object{
      {"call",
       "页面 → 本体：window.parent.postMessage({quarn:'call', seq:<数字>, "
       "tool:'<本插件的工具名>', arguments:{…}}, '*')。"},
      {"helper",
       "quarn_plugin_scaffold 传 with_ui:true 会生成 web/index.html，里面带好一个 "
       "quarn.call(tool,args) / quarn.text(tool,args) 小助手，直接用。"},
      {"limits",
       "只能调本插件 tools 里列出的工具；工具仍受 10 秒超时、1 MB 输出上限；页面不能 fetch "
       "任何地址，图片/脚本/样式只能来自 web/ 目录或 data:/blob:。"},
      {"ready",
       "页面加载完发 {quarn:'ready'}；本体回 {quarn:'context', theme:'dark'|'light', "
       "plugin:{id,name,version}, local:<是否在本机打开>}，切主题时会再发一次"},
      {"result",
       "本体 → 页面：{quarn:'result', seq, ok:true, result:<MCP CallToolResult，即 content "
       "文本列表 + isError>}，或 {quarn:'result', seq, ok:false, error:'<原因>'}。"},
  };
}

// The timeout and output cap are emitted as numbers, so a client can use them without parsing
// prose. The two variables tied to data_access are also described in manifest_fields(), and both
// descriptions must agree on when they are set and what they hold.
Value runtime() {
  return Object{
      {"env",
       Object{
           {"QUARN_API_BASE", "仅声明了 data_access 才有：本机 REST 根地址"},
           {"QUARN_APP_VERSION", "本体版本"},
           {"QUARN_DATA_ACCESS", "仅声明了 data_access 才有：逗号分隔的范围"},
           {"QUARN_PLUGIN_DIR", "插件安装目录"},
           {"QUARN_PLUGIN_ID", "插件 id"},
           {"QUARN_PLUGIN_STATE", "插件自己的数据目录（只往这里写文件）"},
       }},
      {"lending",
       "工具 annotations.readOnlyHint=true "
       "的默认借给 AI；其余（推送、发邮件等往外写的）默认不借，要用户在插件页手动勾。"},
      {"output_cap_bytes", kToolOutputCapBytes},
      {"restart",
       "进程退出后按 1、2、4…最多 60 秒退避自动拉起；连续失败 3 "
       "次标「故障」，仍按退避重试；不影响本体采集和报警。"},
      {"stdout",
       "只写协议消息；调试信息一律写标准错误（会进 <数据目录>/logs/plugins/<id>.log，"
       "quarn_plugin_logs 可看）。"},
      {"timeout_sec", kToolTimeoutSec},
  };
}

// Routes are written relative to the root given in QUARN_API_BASE: with a root ending in /api,
// "GET /tags" means a request for /api/tags. Names in braces and the values after the equals signs
// are for the caller to fill in.
Value data_api() {
  return Object{
      {"alarms",
       Array{"GET /alarms/active（当前报警 + 汇总）",
             "GET /alarms/history?start_ms=&end_ms=&limit=&offset=（历史报警，毫秒时间戳）",
             "GET /alarms/rules"}},
      {"history",
       Array{"GET /history/config", "GET /history/query?tags=A,B&start_ms=&end_ms=&max_points="}},
      {"note", "只读。插件里不准出现 POST/PUT/DELETE 调本体接口。"},
      {"oee", Array{"GET /oee/summary?date=YYYY-MM-DD&shift_id="}},
      {"tags", Array{"GET /tags", "GET /tags/{name}/impact"}},
  };
}

Value registry() {
  // A sample index entry whose values also show the expected JSON types: has_ui is a boolean, size
  // a number and tags an array. Its zip_url is relative, as the rules below allow: an index at
  // /store/index.json would lead to /store/alarm-daily/alarm-daily-0.2.0.zip.
  Value entry = Object{
      {"author", "作者"},
      {"description", "一句话"},
      {"has_ui", false},
      {"homepage", "https://…"},
      {"icon_url", "alarm-daily/icon.svg"},
      {"id", "alarm-daily"},
      {"min_app_version", "0.1.0"},
      {"name", "报警日报"},
      {"sha256", "<zip 的 64 位小写十六进制 SHA-256>"},
      {"size", std::uint64_t{12345}},
      {"tags", Array{"报警"}},
      {"version", "0.2.0"},
      {"zip_url", "alarm-daily/alarm-daily-0.2.0.zip"},
  };
  return Object{
      {"index_json", Object{{"name", "源的名字"},
                            {"plugins", Array{std::move(entry)}},
                            {"schema", std::uint64_t{1}},
                            {"updated_at", "2026-12-14T08:00:00Z"}}},
      {"rules",
       Array{"zip_url / icon_url 可以写相对清单地址的路径，最省事的做法是把 index.json 和各插件 "
             "zip 放在同一个静态目录里",
             "zip 解开后根目录（或唯一子目录）要有 plugin.json，且 id、version "
             "必须和清单写的一致，否则拒装",
             "sha256 必填，下载后不一致直接拒装；size 写了就要和实际一致；单个 zip 不超过 100 MB",
             "打包前删掉 state/、target/、.git、__pycache__，别把现场数据和密钥带出去"}},
      {"summary",
       "用户在插件页的「订阅源」里添加一个 index.json "
       "地址（公网地址必须用 https，内网地址可以用 "
       "http）；本体据此列出可安装、可升级的插件。安装前仍然要下载、核对 SHA-256，"
       "并给出安装计划让人确认。"},
  };
}

// An array rather than an object, so the rules keep the order written here instead of being sorted
// by key.
Value safety() {
  return Array{
      "D02：插件不能往设备写值。工具名里出现 write_tag / write_value / set_value / setpoint / "
      "plc_write 等字样直接拒装。",
      "插件只在自己的 state/ 里写文件，不碰插件目录外的东西。",
      "安装、升级、回退、卸载只能在本机做，而且要人确认：quarn_plugin_install / "
      "quarn_plugin_toggle 先出计划，用户点头后 quarn_apply_plan。",
      "本体不替用户 pip install / npm install；外部依赖要么不用（推荐只用标准库），要么在 "
      "requires 写明并让现场先装好。",
      "现场电脑常常没有 Python 或 "
      "Node：要发到现场的插件最好自带可执行文件，或者做成声明式（skills、"
      "快捷问）。",
  };
}

// The order of the steps matters, so this is an array too. The step numbers are part of the
// strings, and inserting a step means renumbering those after it. Step 5 has two halves:
// quarn_plugin_install only produces a plan, and quarn_apply_plan carries it out after the user
// agrees.
Value workflow() {
  return Array{
      "1. 先问清用户要什么：要跑程序（tools）还是只要知识和话术（skills / "
      "ask）；要不要读数据（data_access）。",
      "2. quarn_plugin_scaffold 出一套文件，写到用户本机的开发目录（不要写进 "
      "<数据目录>/plugins）。",
      "3. 改代码；quarn_plugin_validate 校验说明书和目录。",
      // The trial starts the plugin's program on this computer, so it waits
      // for the user's word like any other run of outside code.
      "4. quarn_plugin_try 隔离试跑：握手、列工具、调一次样例。看 stderr_tail "
      "排错。会在这台电脑上运行插件程序，先征得用户同意。",
      "5. quarn_plugin_install 出安装计划（要跑的命令、借出的工具、数据范围、覆盖哪个版本），"
      "把计划讲给用户，用户确认后 quarn_apply_plan。",
      "6. quarn_plugin_list 看状态；工具会以 plugin__<id>__<工具名> "
      "出现在能力列表里（有的助手要重连 "
      "MCP 才看得到）；出问题看 quarn_plugin_logs，必要时用 quarn_plugin_toggle "
      "停用、回退或卸载。",
      "7. 带页面的插件：装好后在插件页点卡片上的「打开」看效果；页面只经 ui_bridge 调本插件工具。",
  };
}

// Authors may copy this as it stands, so it has to keep to the limits in manifest_fields(): the
// ask title has 8 characters against a limit of 16, for instance. The tool name uses underscores
// while the skill folder uses hyphens, because the two naming rules differ. The windows block
// overrides the command, giving python there and python3 elsewhere; requires is only a hint and
// does not affect which command runs.
Value example_manifest() {
  return Object{
      {"data_access", Array{"alarms"}},
      {"description", "读当天报警，出一段给班组长看的日报文字。"},
      {"id", "alarm-daily"},
      {"name", "报警日报"},
      {"provides",
       Object{{"ask",
               Array{Object{
                   {"prompt", "请调用报警日报插件生成今天的报警日报，并告诉我最该先处理哪两件事。"},
                   {"sub", "按设备和级别汇总，挑出要处理的"},
                   {"title", "出今天的报警日报"},
               }}}}},
      {"requires", Array{"python3"}},
      {"run", Object{{"args", Array{"server.py"}},
                     {"command", "python3"},
                     {"windows", Object{{"args", Array{"server.py"}}, {"command", "python"}}}}},
      {"skills", Array{"skills/alarm-daily-report"}},
      {"tools", Array{"alarm_daily_report"}},
      {"version", "0.1.0"},
  };
}

}  // namespace

// app_version is copied into a string, so the returned value does not depend on the caller's
// buffer. It is passed on unchecked, and an empty version appears as an empty string.
Value spec(std::string_view app_version) {
  return Object{
      {"app_version", std::string(app_version)},
      {"batch",
       "现在开放 tools、skills、ask、ui、driver 五个扩展点；symbols / templates 后续开放。"},
      {"data_api", data_api()},
      {"example_manifest", example_manifest()},
      {"extension_points", extension_points()},
      {"layout", layout()},
      {"manifest_fields", manifest_fields()},
      {"registry", registry()},
      {"runtime", runtime()},
      {"safety", safety()},
      {"summary",
       "插件就是一个带 plugin.json 说明书的文件夹；要跑代码的插件在里面放一个本地 stdio MCP "
       "程序，用什么语言写都行。本体只认说明书和 MCP "
       "协议，不认识具体哪个插件。说明书多写、写错字段一律拒装。"},
      {"ui_bridge", ui_bridge()},
      {"workflow", workflow()},
  };
}

}  // namespace quarn_plugins::spec
